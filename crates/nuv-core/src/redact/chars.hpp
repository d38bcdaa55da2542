#pragma once
// Character classes and code-point text for the redaction steps. The steps work on decoded
// code points so that widths and positions count Unicode scalar values, never bytes.

#include <string>
#include <string_view>

namespace nuv_core::redact {

// Inside the redaction steps a value mark stands as this one code point beyond Unicode (decoded
// text never holds it), so that replacing text with a mark never makes the text longer and every
// step can work in place; it counts as the mark's width and is written out as the mark at the end.
inline constexpr char32_t k_value_point = 0x110000;
inline constexpr std::size_t k_value_point_width = 15;  // "[value removed]"

// U+0000–U+001F and U+007F–U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// Tab, line feed, form feed, carriage return and space.
inline bool is_ascii_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// An ASCII letter or digit, or a character with the Unicode Alphabetic or Numeric property (a
// value mark's code point is neither).
inline bool is_alphanumeric(char32_t c);
// The same for a character beyond ASCII, through the Unicode tables.
bool is_alphanumeric_beyond_ascii(char32_t c);
inline bool is_alphanumeric(char32_t c) {
  return c < 0x80 ? is_ascii_letter(c) || is_ascii_digit(c) : is_alphanumeric_beyond_ascii(c);
}
// Alphanumeric or `_`.
inline bool is_word(char32_t c) { return c == '_' || is_alphanumeric(c); }

// `text` without whitespace at either end.
std::u32string_view trim_whitespace(std::u32string_view text);

// Redacted text is read again (the journal reader redacts what it reads), so each step leaves its
// own marks alone. A mark is "[value removed]" or "[SQL removed]"; in a line that may have been
// cut to its width (it has that width and ends in the ellipsis), also the final ellipsis and a
// part of a mark that the cut left before it.
struct Marks {
  bool cut_line = false;

  // The length of the mark that starts at `pos`, or 0 when there is none; a cut one runs to the end.
  // A value mark's code point is a mark of length 1.
  [[nodiscard]] std::size_t at(std::u32string_view text, std::size_t pos) const;
  // Whether what starts at `pos` is a mark that only ends a line: the SQL mark, or what a cut to
  // the width left (a part of a mark and the ellipsis, or the ellipsis alone), running to the end.
  [[nodiscard]] bool closes(std::u32string_view text, std::size_t pos) const;
};

}  // namespace nuv_core::redact
