/*
 * Replaces each quoted section of a text, delimiters included, with the replacement, and copies
 * all other characters through.
 */
#include <nuv_core/redact/quoted.hpp>

#include "redact/chars.hpp"

#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <algorithm>

namespace nuv_core::redact {

std::string quoted(std::string_view text, std::span<const char32_t> delimiters, std::string_view replacement) {
  const std::u32string decoded = text::decode_utf8(text);
  const std::u32string replacement32 = text::decode_utf8(replacement);
  std::u32string out;
  out.reserve(decoded.size());
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    const char32_t c = decoded[pos];
    if (std::find(delimiters.begin(), delimiters.end(), c) == delimiters.end()) {
      out.push_back(c);
      ++pos;
      continue;
    }
    out.append(replacement32);
    std::size_t inner = pos + 1;
    // Only the character that opened the section can close it. Doubled, it counts as content: with
    // `'` as a delimiter, 'it''s' gives one replacement, not two.
    while (inner < decoded.size()) {
      if (decoded[inner] == '\\') {
        // A final backslash moves `inner` past the end, which ends both loops.
        inner += 2;
      } else if (decoded[inner] != c) {
        ++inner;
      } else if (inner + 1 < decoded.size() && decoded[inner + 1] == c) {
        inner += 2;
      } else {
        break;
      }
    }
    pos = inner + 1;  // past the closing delimiter, or past the end when the section never closed
  }
  return text::encode_utf8(out);
}

}  // namespace nuv_core::redact
