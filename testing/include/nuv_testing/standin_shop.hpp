#pragma once
// End-to-end tests against the stand-in dbt: a scratch directory per test holding a copy of the
// example project (never the checkout itself), scripts run there with a clean environment, the
// stand-in first on PATH, the example's warehouse and dbt's log in the scratch directory. The
// scripts find the built programs as $NUV and $DBT_BENCH. NUV_BINARY_DIR and NUV_SOURCE_DIR are
// set by CTest; without them, or without the nuv binary, the test is skipped.

#include <nuv_testing/terminal.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The text's lines, without their line feeds (a last line without one is kept).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The calls the stand-in dbt logged (STANDIN_DBT_CALLS), one JSON object each; none when the file
// is missing (dbt never started).
inline std::vector<nuv_core::json::Value> standin_calls(const std::filesystem::path& file) {
  std::vector<nuv_core::json::Value> calls;
  const std::string text = read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    auto call = nuv_core::json::parse(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(call.has_value());
    if (call) calls.push_back(std::move(*call));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return calls;
}

// The arguments of one logged call (the stand-in logs them without the program's name).
inline std::vector<std::string> call_argv(const nuv_core::json::Value& call) {
  std::vector<std::string> argv;
  for (const nuv_core::json::Value& arg : *call.find("argv")->as_array()) argv.push_back(*arg.as_string());
  return argv;
}

// Shell lines that wait for an event, not for a clock: they try `condition` (a shell command)
// ten times a second until it succeeds, for at most five minutes, so a busy machine only makes
// them slower; when it never succeeds they print "gave up waiting for {what}" to standard error
// and run `otherwise` (by default the script ends with status 124). No single quotes: the lines go
// into scripts that are themselves quoted.
inline std::string wait_until(std::string_view condition, std::string_view what,
                              std::string_view otherwise = "exit 124") {
  std::string lines = "for i in $(seq 3000); do { ";
  lines.append(condition).append("; } && break; sleep 0.1; done; { ").append(condition);
  lines.append("; } || { echo \"gave up waiting for ").append(what).append("\" >&2; ").append(otherwise);
  lines.append("; }\n");
  return lines;
}

// Shell lines that start `nuv --json serve --port 0 {options}` in the background (its pid in
// $pid, its report in serve.json, its standard error in serve-err.txt) and wait until it says where
// it listens ($url, ending in "/"); a server that never says so is stopped and the script ends
// with status 124.
inline std::string serve_in_background(std::string_view options) {
  std::string lines = "$NUV --json serve --port 0 ";
  lines.append(options).append(" >serve.json 2>serve-err.txt &\npid=$!\n");
  lines += wait_until(
      "url=$(/usr/bin/python3 -c \"import json; print(json.load(open(\\\"serve.json\\\"))[\\\"result\\\"][\\\"url\\\"])\" "
      "2>/dev/null)",
      "nuv serve to say where it listens", "cat serve-err.txt >&2; kill -TERM $pid; wait $pid; exit 124");
  return lines;
}

class StandinShop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary_dir = std::getenv("NUV_BINARY_DIR");
    const char* source_dir = std::getenv("NUV_SOURCE_DIR");
    if (binary_dir == nullptr || source_dir == nullptr) GTEST_SKIP() << "NUV_BINARY_DIR or NUV_SOURCE_DIR is not set";
    nuv_ = std::filesystem::path(binary_dir) / "crates/nuv-cli/nuv";
    dbt_bench_ = std::filesystem::path(binary_dir) / "bench/dbt_bench";
    source_ = source_dir;
    if (!std::filesystem::exists(nuv_)) GTEST_SKIP() << "no nuv binary at " << nuv_;
    dir_ = std::filesystem::temp_directory_path() /
           ("nuv-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "work");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // A copy of the example project, parsed by the stand-in dbt; later runs happen inside it.
  void use_shop() {
    std::filesystem::copy(source_ / "examples/shop", dir_ / "work", std::filesystem::copy_options::recursive);
    ASSERT_EQ(run("dbt parse --quiet").status, 0);
  }

  // Runs `script` in the working directory with a clean environment plus `env` (assignments in
  // shell words, expanded by /bin/sh).
  Outcome run(const std::string& script, const std::string& env = "", bool with_dbt = true) {
    const std::string command = shell_command(script, env, with_dbt) + " >'" + (dir_ / "out.txt").string() + "' 2>'" +
                                (dir_ / "err.txt").string() + "'";
    const int raw = std::system(command.c_str());
    Outcome outcome;
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = read_file(dir_ / "out.txt");
    outcome.err = read_file(dir_ / "err.txt");
    return outcome;
  }

  // `run` with standard output on a pseudo-terminal `columns` wide (TERM unset, so nuv draws in
  // colour); `out` is what was drawn there, `err` standard error.
  Outcome run_in_terminal(const std::string& script, unsigned short columns, const std::string& env = "") {
    const TerminalRun drawn = nuv_testing::run_in_terminal(
        shell_command(script, env, true) + " 2>'" + (dir_ / "err.txt").string() + "'", columns);
    EXPECT_EQ(drawn.failure, "") << drawn.drawn;
    return Outcome{drawn.status, drawn.drawn, read_file(dir_ / "err.txt")};
  }

  // What runs the rest of a script as nobody when the tests run as root, who may write anything:
  // `$NUV` and the stand-in dbt on PATH become copies in the test's directory, since the checkout
  // may lie where nobody can't reach (a private temporary directory). Empty for any other user.
  std::string as_nobody() const {
    if (::geteuid() != 0) return "";
    const std::filesystem::path copies = dir_ / "as-nobody";
    std::filesystem::create_directories(copies);
    std::filesystem::copy_file(nuv_, copies / "nuv", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy(source_ / "tools/standin-dbt", copies / "standin-dbt",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    return "NUV=\"" + (copies / "nuv").string() + "\"; PATH=\"" + (copies / "standin-dbt").string() +
           ":/usr/bin:/bin\"; setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }

  // The shell command that runs `script` as `run` does, without redirections.
  std::string shell_command(const std::string& script, const std::string& env, bool with_dbt) const {
    const std::string path =
        (with_dbt ? (source_ / "tools/standin-dbt").string() + ":" : std::string()) + "/usr/bin:/bin";
    return "cd '" + (dir_ / "work").string() + "' && env -i HOME='" + (dir_ / "home").string() + "' PATH='" + path +
           "' ASAN_OPTIONS=detect_leaks=0 SHOP_DB='" + (dir_ / "shop.db").string() + "' DBT_LOG_PATH='" +
           (dir_ / "logs").string() + "' NUV='" + nuv_.string() + "' DBT_BENCH='" + dbt_bench_.string() + "' " + env +
           " /bin/bash -c '" + script + "'";
  }

  std::filesystem::path nuv_;
  std::filesystem::path dbt_bench_;
  std::filesystem::path source_;
  std::filesystem::path dir_;
};

}  // namespace nuv_testing
