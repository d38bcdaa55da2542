/*
 * Builds message text in which backticks mark code names. plain() strips control characters and
 * backticks from the words it adds, while code() adds the pair of backticks itself around names
 * that is_code accepts, so parts() can find the names again by splitting on that one character.
 */
#include <nuv_core/failure/text.hpp>

#include <nuv_core/failure/code.hpp>
#include <nuv_core/text/utf8.hpp>

namespace nuv_core::failure {
namespace {

// Appends `text` (valid UTF-8) without control characters, and without backticks when asked.
void append_clean(std::string& out, std::string_view text, bool drop_backticks) {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x20 || byte == 0x7F || (drop_backticks && byte == '`')) continue;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (byte == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      // Together with the loop's own increment this drops both bytes; leaving the second would
      // make the output invalid UTF-8.
      ++pos;
      continue;
    }
    out.push_back(text[pos]);
  }
}

}  // namespace

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_clean(out, text::is_valid_utf8(text) ? std::string(text) : text::lossy_utf8(text), false);
  return out;
}

Text& Text::plain(std::string_view words) {
  if (text::is_valid_utf8(words)) {
    append_clean(text_, words, true);
  } else {
    append_clean(text_, text::lossy_utf8(words), true);
  }
  return *this;
}

Text& Text::code(std::string_view name) {
  if (is_code(name)) {
    text_.push_back('`');
    text_ += name;
    text_.push_back('`');
  } else {
    text_ += k_name_hidden;
  }
  return *this;
}

Text& Text::append(const Text& other) {
  text_ += other.text_;
  return *this;
}

std::vector<TextPart> Text::parts() const {
  std::vector<TextPart> pieces;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start <= text_.size()) {
    std::size_t end = text_.find('`', start);
    if (end == std::string::npos) end = text_.size();
    // Pieces alternate between words and code, so odd ones are code: "a `b` c" gives "a " (0), "b"
    // (1) and " c" (2). Empty pieces are left out but still counted, which keeps the parity right
    // when the text starts with a code name.
    if (end > start) pieces.push_back(TextPart{text_.substr(start, end - start), number % 2 == 1});
    ++number;
    start = end + 1;
  }
  return pieces;
}

}  // namespace nuv_core::failure
