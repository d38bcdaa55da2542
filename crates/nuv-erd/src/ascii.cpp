/*
 * Both functions use one per-byte mapping, so matching through folded copies and comparing
 * directly agree on which names are equal; the direct comparison builds no copies.
 */
#include "ascii.hpp"

namespace nuv_erd {
namespace {

char folded(char letter) { return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter; }

}  // namespace

std::string fold(std::string_view text) {
  std::string out(text);
  for (char& letter : out) letter = folded(letter);
  return out;
}

bool equal_folded(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t at = 0; at < left.size(); ++at) {
    if (folded(left[at]) != folded(right[at])) return false;
  }
  return true;
}

}  // namespace nuv_erd
