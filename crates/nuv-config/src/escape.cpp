#include "escape.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace nuv_config {

namespace {

bool is_printable(char32_t c) {
  // The plain space has to be let through here, because its category, U_SPACE_SEPARATOR, is
  // refused below along with the no-break space.
  if (c == ' ') return true;
  const auto code_point = static_cast<UChar32>(c);
  switch (u_charType(code_point)) {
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
      return !u_hasBinaryProperty(code_point, UCHAR_GRAPHEME_EXTEND);
  }
}

// Needs a complete, valid sequence of `length` bytes. The shift drops the lead byte's length
// marker: for C3 A9, 0xFF >> 3 is 0x1F, which leaves 3, and (3 << 6) | 0x29 gives U+00E9.
char32_t decode_at(std::string_view text, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (length == 1) return lead;
  char32_t code_point = lead & (0xFF >> (length + 1));
  for (std::size_t index = 1; index < length; ++index) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[index]) & 0x3F);
  }
  return code_point;
}

}  // namespace

std::string escape_text(std::string_view raw) {
  const std::string text = nuv_core::text::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = std::string_view(text).substr(pos);
    const std::size_t length = nuv_core::text::valid_sequence_length(rest);
    const char32_t c = decode_at(rest, length);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case 0:
        out += "\\0";
        break;
      default:
        if (is_printable(c)) {
          out.append(rest.substr(0, length));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    pos += length;
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  return "\"" + escape_text(text) + "\"";
}

}  // namespace nuv_config
