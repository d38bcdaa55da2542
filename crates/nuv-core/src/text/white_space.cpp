/*
 * Recognises Unicode white space in UTF-8 text and trims it from both ends without copying. The
 * trimmed result is a view into the caller's buffer, so it must not outlive it.
 */
#include <nuv_core/text/white_space.hpp>

#include <nuv_core/text/utf8.hpp>

namespace nuv_core::text {

bool is_white_space(char32_t code_point) {
  return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 || code_point == 0xA0 ||
         code_point == 0x1680 || (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
         code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F || code_point == 0x3000;
}

// Returns 0 when the text doesn't start with white space, which ends the first loop in
// trim_white_space.
std::size_t white_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const std::size_t length = valid_sequence_length(text);
  if (length == 0 || !is_white_space(decode_sequence(text.substr(0, length)))) return 0;
  return length;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t length = white_space_prefix(text)) text.remove_prefix(length);
  while (!text.empty()) {
    // Step back to the lead byte of the last sequence (at most three continuation bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = text.substr(start);
    // One white-space sequence must fill the whole suffix. A space followed by a stray
    // continuation byte doesn't, so trimming stops there.
    if (white_space_prefix(last) != last.size()) break;
    text.remove_suffix(last.size());
  }
  return text;
}

}  // namespace nuv_core::text
