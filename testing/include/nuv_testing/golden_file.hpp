#pragma once
// Golden files of a module's tests: expected outputs kept under the module's tests/golden/.
// NUV_MODULE_DIR is set for every test binary by the build.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace nuv_testing {

inline std::string golden_path(std::string_view name) {
  return std::string(NUV_MODULE_DIR) + "/tests/golden/" + std::string(name);
}

// The golden file's text, or none (with a failure recorded) when it cannot be read.
inline std::optional<std::string> read_golden(std::string_view name) {
  const std::string path = golden_path(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read golden file " << path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares `actual` with the golden file. With NUV_UPDATE_GOLDEN set the file is rewritten
// instead, for reviewing the change with `git diff`.
inline void expect_golden(std::string_view name, const std::string& actual) {
  if (std::getenv("NUV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden_path(name), std::ios::binary) << actual;
    return;
  }
  const auto golden = read_golden(name);
  if (golden) {
    EXPECT_EQ(actual, *golden) << "golden file " << name;
  }
}

}  // namespace nuv_testing
