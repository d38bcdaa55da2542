#pragma once
// What of a secret a reader could take for it, for the tests that a secret reaches no output:
// the whole secret, and each run of it between the characters that cut a location.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_testing {

// The secret, then each of its runs between '@', '/', '?', '#', ';', ':', '&' and '%' longer
// than `shortest` characters (a shorter run is too common a text to look for).
inline std::vector<std::string> secret_fragments(std::string_view secret, std::size_t shortest) {
  std::vector<std::string> fragments{std::string(secret)};
  std::string fragment;
  for (const char c : std::string(secret) + "@") {
    if (std::string_view("@/?#;:&%").find(c) == std::string_view::npos) {
      fragment += c;
      continue;
    }
    if (fragment.size() > shortest) fragments.push_back(fragment);
    fragment.clear();
  }
  return fragments;
}

}  // namespace nuv_testing
