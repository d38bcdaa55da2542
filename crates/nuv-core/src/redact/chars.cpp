#include "redact/chars.hpp"

#include <nuv_core/text/utf8.hpp>

#include <unicode/uchar.h>

namespace nuv_core::redact {

std::u32string decode(std::string_view text) {
  const std::string valid = text::lossy_utf8(text);
  std::u32string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const auto lead = static_cast<unsigned char>(valid[pos]);
    const std::size_t length = lead < 0x80 ? 1 : text::valid_sequence_length(std::string_view(valid).substr(pos));
    char32_t code_point = 0;
    if (length == 1) {
      code_point = lead;
    } else {
      code_point = lead & (0xFF >> (length + 1));
      for (std::size_t index = 1; index < length; ++index) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(valid[pos + index]) & 0x3F);
      }
    }
    out.push_back(code_point);
    pos += length;
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) text::append_code_point(out, c);
  return out;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_whitespace(char32_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c);
  const auto code_point = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(code_point, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_word(char32_t c) {
  return c == '_' || is_alphanumeric(c);
}

std::u32string_view trim_whitespace(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_whitespace(text[begin])) ++begin;
  while (end > begin && is_whitespace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace nuv_core::redact
