#pragma once
// Golden files of the shell's tests: expected outputs kept under tests/golden/, read through
// NUV_SOURCE_DIR.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace nuv_cli::testing {

// The golden file's text, or none (with a failure recorded) when it cannot be read.
inline std::optional<std::string> read_golden(std::string_view name) {
  const char* source_dir = std::getenv("NUV_SOURCE_DIR");
  if (source_dir == nullptr) return std::nullopt;
  const std::string path = std::string(source_dir) + "/crates/nuv-cli/tests/golden/" + std::string(name);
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
  const char* source_dir = std::getenv("NUV_SOURCE_DIR");
  if (source_dir == nullptr) return;
  if (std::getenv("NUV_UPDATE_GOLDEN") != nullptr) {
    const std::string path = std::string(source_dir) + "/crates/nuv-cli/tests/golden/" + std::string(name);
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  const auto golden = read_golden(name);
  if (golden) {
    EXPECT_EQ(actual, *golden) << "golden file " << name;
  }
}

}  // namespace nuv_cli::testing
