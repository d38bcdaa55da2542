/*
 * Makes text readable inside quotes by escaping backslashes, the caller's quote characters and
 * whatever would not show. The input is repaired to valid UTF-8 first, then walked one code point
 * at a time.
 */
#include <nuv_core/text/escape.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace nuv_core::text {

bool is_printable(char32_t code_point) {
  // Must come before the switch, which refuses space separators: the plain space stays, while
  // U+00A0 is escaped.
  if (code_point == ' ') return true;
  const auto c = static_cast<UChar32>(code_point);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      // A combining mark such as U+0301 would merge with the character before it, so it counts as
      // not printable.
      return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

std::string escape(std::string_view raw, std::string_view quotes) {
  const std::string text = lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // The repaired text always yields a length above zero here, which is what moves the loop
    // forward.
    const std::string_view sequence(text.data() + pos, valid_sequence_length(std::string_view(text).substr(pos)));
    const char32_t c = decode_sequence(sequence);
    pos += sequence.size();
    // The 0x80 bound keeps the cast to char from cutting U+0122 down to a double quote.
    if (c == '\\' || (c < 0x80 && c != 0 && quotes.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_printable(c)) {
          out += sequence;
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  return out;
}

}  // namespace nuv_core::text
