#pragma once
// End-to-end tests: the built `nuv` program in a scratch directory, with the stand-in dbt first on
// PATH and a temporary copy of the example project, so that dbt is really run.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace e2e {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ShopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary_dir = std::getenv("NUV_BINARY_DIR");
    const char* source_dir = std::getenv("NUV_SOURCE_DIR");
    if (binary_dir == nullptr || source_dir == nullptr) GTEST_SKIP() << "NUV_BINARY_DIR or NUV_SOURCE_DIR is not set";
    nuv_ = fs::path(binary_dir) / "crates/nuv-cli/nuv";
    source_ = source_dir;
    if (!fs::exists(nuv_)) GTEST_SKIP() << "no nuv binary at " << nuv_;
    dir_ = fs::temp_directory_path() / ("nuv-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // A copy of the example project, parsed by the stand-in dbt; later runs happen inside it.
  void use_shop() {
    fs::copy(source_ / "examples/shop", dir_ / "work", fs::copy_options::recursive);
    ASSERT_EQ(run("dbt parse --quiet").status, 0);
  }

  // Runs `script` in the working directory with a clean environment: the stand-in dbt first on
  // PATH, the example's warehouse and dbt's log in the scratch directory.
  Outcome run(const std::string& script, const std::string& env = "", bool with_dbt = true) {
    const std::string path =
        (with_dbt ? (source_ / "tools/standin-dbt").string() + ":" : std::string()) + "/usr/bin:/bin";
    const std::string command = "cd '" + (dir_ / "work").string() + "' && env -i HOME='" + (dir_ / "home").string() +
                                "' PATH='" + path + "' ASAN_OPTIONS=detect_leaks=0 SHOP_DB='" +
                                (dir_ / "shop.db").string() + "' DBT_LOG_PATH='" + (dir_ / "logs").string() +
                                "' NUV='" + nuv_.string() + "' " + env + " /bin/bash -c '" + script + "' >'" +
                                (dir_ / "out.txt").string() + "' 2>'" + (dir_ / "err.txt").string() + "'";
    const int raw = std::system(command.c_str());
    Outcome outcome;
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = read_file(dir_ / "out.txt");
    outcome.err = read_file(dir_ / "err.txt");
    return outcome;
  }

  fs::path nuv_;
  fs::path source_;
  fs::path dir_;
};

}  // namespace e2e
