/*
 * Cuts Unicode white space from both ends of a UTF-8 text without copying: the result is a view
 * into the caller's bytes. Both loops rely on one check, which measures the sequence at an offset,
 * decodes it and answers with its byte length, or 0 to stop. Bytes that form no valid sequence
 * count as text, so trimming halts at them.
 */
#include <nuv_provider_dbt/trim.hpp>

#include <nuv_core/text/utf8.hpp>

#include <cstddef>

namespace nuv_provider_dbt {

namespace {

bool is_white_space(char32_t code_point) {
  switch (code_point) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

// The caller has already validated the sequence; E3 80 80 gives 3, then 0xC0, then 0x3000.
char32_t decode(std::string_view bytes, std::size_t length) {
  const unsigned char lead = static_cast<unsigned char>(bytes[0]);
  if (length == 1) return lead;
  char32_t code_point = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t index = 1; index < length; ++index) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[index]) & 0x3F);
  }
  return code_point;
}

// Length of the white-space character starting at `at`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const std::size_t length = nuv_core::text::valid_sequence_length(text.substr(at));
  if (length == 0) return 0;
  return is_white_space(decode(text.substr(at), length)) ? length : 0;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = white_space_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    // The character must end exactly at `end`: in a space followed by a stray 0x80 the length 1
    // falls short, so nothing is cut.
    const std::size_t length = white_space_at(text, start);
    if (length == 0 || start + length != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace nuv_provider_dbt
