#include "redact/chars.hpp"

#include <nuv_core/text/white_space.hpp>

#include <unicode/uchar.h>

namespace nuv_core::redact {

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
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
  while (begin < end && text::is_white_space(text[begin])) ++begin;
  while (end > begin && text::is_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace nuv_core::redact
