#pragma once
// The shared fixture projects the tests read in place: $NUV_FIXTURES, set by the build when the
// fixtures are beside the checkout.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace nuv_testing {

// Every manifest.json under $NUV_FIXTURES, sorted; none when it is unset or not a directory.
inline std::vector<std::filesystem::path> fixture_manifests() {
  std::vector<std::filesystem::path> paths;
  const char* fixtures = std::getenv("NUV_FIXTURES");
  if (fixtures == nullptr || !std::filesystem::is_directory(fixtures)) return paths;
  for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(fixtures)) {
    if (entry.path().filename() == "manifest.json") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace nuv_testing
