#include <nuv_core/failure/code.hpp>

#include <nuv_core/state/digest.hpp>

#include <algorithm>

namespace nuv_core::failure {

bool is_code(std::string_view text) {
  // Every accepted character is ASCII, so bytes and characters count alike.
  if (text.empty() || text.size() > 200) return false;
  return std::all_of(text.begin(), text.end(), [](char letter) {
    return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z') || (letter >= '0' && letter <= '9') ||
           letter == '-' || letter == '.' || letter == '/' || letter == '_';
  });
}

std::string check_handle(std::string_view text) {
  return "check-" + state::sha256_hex(text).substr(0, 12);
}

}  // namespace nuv_core::failure
