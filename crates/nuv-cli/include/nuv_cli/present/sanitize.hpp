#pragma once
// Display safety for text that comes from outside the program (names, messages, SQL, paths).

#include <string>
#include <string_view>

namespace nuv_cli::present {

// Appends the display-safe form of `text` to `out`: every character from U+0020 upward is kept
// except U+007F to U+009F, and tab, line feed and carriage return are kept; every other character,
// and every byte that is not valid UTF-8, becomes U+FFFD.
void sanitize_into(std::string_view text, std::string& out);

// The display-safe form as a new text.
[[nodiscard]] std::string sanitized(std::string_view text);

}  // namespace nuv_cli::present
