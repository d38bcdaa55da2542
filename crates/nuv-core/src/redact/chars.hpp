#pragma once
// Character classes and code-point text for the redaction steps. The steps work on decoded
// code points so that widths and positions count Unicode scalar values, never bytes.

#include <string>
#include <string_view>

namespace nuv_core::redact {

// U+0000–U+001F and U+007F–U+009F.
bool is_control(char32_t c);
// Tab, line feed, form feed, carriage return and space.
bool is_ascii_whitespace(char32_t c);
bool is_ascii_letter(char32_t c);
bool is_ascii_digit(char32_t c);
// An ASCII letter or digit, or a character with the Unicode Alphabetic or Numeric property.
bool is_alphanumeric(char32_t c);
// Alphanumeric or `_`.
bool is_word(char32_t c);

// `text` without whitespace at either end.
std::u32string_view trim_whitespace(std::u32string_view text);

}  // namespace nuv_core::redact
