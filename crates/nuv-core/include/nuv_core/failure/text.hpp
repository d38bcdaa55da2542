#pragma once
// Explanation text: one string in which code-like names stand between backticks. A backtick only
// ever opens or closes a code part; plain parts never hold backticks or control characters, so
// free text can never pose as code. JSON writes the string as it is.

#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::failure {

// What texts show in place of a name that isn't code-like.
inline constexpr std::string_view k_name_hidden = "[name hidden]";

struct TextPart {
  std::string text;  // never empty
  bool is_code = false;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};

class Text {
 public:
  Text() = default;

  // Appends the words without their control characters and backticks.
  Text& plain(std::string_view words);
  // Appends the name between backticks when it is code-like, else "[name hidden]".
  Text& code(std::string_view name);
  Text& append(const Text& other);

  // The pieces between backticks, empty ones dropped; the odd-numbered pieces are code.
  [[nodiscard]] std::vector<TextPart> parts() const;
  [[nodiscard]] const std::string& str() const { return text_; }
  [[nodiscard]] bool empty() const { return text_.empty(); }

  friend bool operator==(const Text&, const Text&) = default;

 private:
  std::string text_;
};

// Removes control characters (U+0000 to U+001F, U+007F to U+009F); invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string without_controls(std::string_view text);

}  // namespace nuv_core::failure
