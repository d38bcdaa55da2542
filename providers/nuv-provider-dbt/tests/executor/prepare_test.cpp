// The preparation run against a scripted dbt: which runs it makes, when the freshness results
// count as new, and how a failed compile is reported.

#include <nuv_provider_dbt/executor/executor.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nuv_provider_dbt::executor {
namespace {

namespace fs = std::filesystem;
namespace contract = nuv_sdk::contracts::executor;

// A dbt that writes sources.json with FAKE_AFTER as its invocation id (none when empty), exits
// FAKE_FRESHNESS_EXIT from `source freshness`, and prints FAKE_COMPILE_OUT then exits
// FAKE_COMPILE_EXIT from `compile`; every call is appended to calls.txt.
constexpr std::string_view k_fake_dbt = R"sh(#!/bin/sh
dir="$(dirname "$0")"
echo "$1" >> "$dir/calls.txt"
target=""; previous=""
for arg in "$@"; do [ "$previous" = "--target-path" ] && target="$arg"; previous="$arg"; done
case "$1" in
  source)
    [ -n "$FAKE_AFTER" ] && printf '{"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/sources/v3.json","invocation_id":"%s"},"results":[]}' "$FAKE_AFTER" > "$target/sources.json"
    exit "${FAKE_FRESHNESS_EXIT:-0}";;
  compile)
    printf '%s' "$FAKE_COMPILE_OUT"
    exit "${FAKE_COMPILE_EXIT:-0}";;
esac
)sh";

class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("nuv-prepare-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory under the same name, and an old
    // calls.txt would be appended to.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "target");
    // The temporary stream closes at the end of the statement, so the script is fully written
    // before anything runs it.
    std::ofstream(dir_ / "dbt") << k_fake_dbt;
    fs::permissions(dir_ / "dbt", fs::perms::owner_all);
  }
  void TearDown() override {
    // The overload taking an error code doesn't throw, so a failed cleanup can't fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The listener captures the fixture and appends to steps_, so the executor must not outlive the
  // test. The variables in env steer the script.
  DbtExecutor dbt(std::map<std::string, std::string> env) {
    DbtExecutor executor(dir_ / "dbt", dir_ / "target", DbtOutput::Capture);
    executor.env = std::move(env);
    return std::move(executor).with_step_listener([this](DbtStep step) { steps_.emplace_back(step_name(step)); });
  }
  // The document has the same shape as the one the script writes, so only the invocation id tells
  // an old result from a new one.
  void write_sources(std::string_view invocation) {
    std::ofstream(dir_ / "target/sources.json")
        << R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/sources/v3.json","invocation_id":")"
        << invocation << R"("},"results":[]})";
  }
  // A missing calls.txt reads as an empty string, which is how a test sees that dbt was never
  // started.
  std::string calls() const {
    std::ifstream in(dir_ / "calls.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::vector<std::string> steps_;
};

// Results count as new when the invocation id in sources.json differs from the one there before
// the run. The exit status alone decides nothing: a failing exit with new results gives a warning
// but still counts, while a successful exit with old results doesn't.
TEST_F(Prepare, FreshnessCountsOnlyWhenThisRunWroteIt) {
  struct Case {
    std::string_view name;
    std::optional<std::string> before;  // sources.json's invocation id before the run
    std::map<std::string, std::string> env;
    contract::Preparation want;
  };
  const std::string stale = "`dbt source freshness` reported stale or unmeasurable sources";
  const std::string none = "`dbt source freshness` wrote no results: nodes reading sources are built";
  // In the third case the id goes from a to b and dbt exits with 1, so the stale warning comes
  // with true. In the fifth the file is rewritten with id a again, which can't be told from an
  // untouched file, so the result is false.
  const Case cases[] = {
      {"new results where there were none", std::nullopt, {{"FAKE_AFTER", "b"}}, {{}, true}},
      {"new results over old ones", "a", {{"FAKE_AFTER", "b"}}, {{}, true}},
      {"new results, failing exit", "a", {{"FAKE_AFTER", "b"}, {"FAKE_FRESHNESS_EXIT", "1"}}, {{stale}, true}},
      {"the old results left as they were", "a", {}, {{none}, false}},
      {"the same id written again", "a", {{"FAKE_AFTER", "a"}}, {{none}, false}},
      {"no results, failing exit", std::nullopt, {{"FAKE_FRESHNESS_EXIT", "1"}}, {{none}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the file left by the previous case must go before this one
    // sets its own starting point.
    fs::remove(dir_ / "target/sources.json");
    if (c.before) write_sources(*c.before);
    // steps_ belongs to the fixture and would otherwise grow from case to case.
    steps_.clear();
    auto prepared = dbt(c.env).prepare({.measure_sources = true});
    ASSERT_TRUE(prepared.has_value()) << nuv_sdk::error::to_string(prepared.error());
    EXPECT_EQ(*prepared, c.want);
    // Compile follows in every case, even when the freshness run failed or wrote nothing.
    EXPECT_EQ(steps_, (std::vector<std::string>{"SourceFreshness", "Compile"}));
  }
}

// A default request doesn't measure sources, so dbt is called once and the result carries neither
// warnings nor new freshness.
TEST_F(Prepare, WithoutFreshnessOnlyCompiles) {
  auto prepared = dbt({}).prepare({});
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(*prepared, contract::Preparation{});
  EXPECT_EQ(calls(), "compile\n");
  EXPECT_EQ(steps_, (std::vector<std::string>{"Compile"}));
}

TEST_F(Prepare, FailedCompileNamesTheWholeCommandWithoutTheVars) {
  // The command is spelled out in full apart from the value of --vars, which is replaced because
  // it can hold passwords.
  const std::string shown = "`" + (dir_ / "dbt").string() + " compile --target-path " + (dir_ / "target").string() +
                            " --vars '[value removed]' --write-json --partial-parse-file-diff` failed";
  struct Case {
    std::string output;
    std::string want;
  };
  // Output of nothing but white space counts as no output and gets the pointer to the text above.
  // Anything else is appended after a colon exactly as printed, indentation and final line feed
  // included.
  const Case cases[] = {
      {"", shown + "; see dbt's output above"},
      {" \n", shown + "; see dbt's output above"},
      {"Compilation Error\n  in model x\n", shown + ":\nCompilation Error\n  in model x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    DbtExecutor executor = dbt({{"FAKE_COMPILE_EXIT", "2"}, {"FAKE_COMPILE_OUT", c.output}});
    // The password must not turn up in the message; comparing the whole text below proves it.
    executor.vars = "{password: hunter2}";
    auto prepared = executor.prepare({});
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(nuv_sdk::error::to_string(prepared.error()), c.want);
  }
}

// The check comes before the freshness run, so neither dbt nor the step listener hears of this
// preparation.
TEST_F(Prepare, RefusedVariableStopsItBeforeDbtRuns) {
  auto prepared = dbt({{"DBT_SAMPLE", "1"}}).prepare({.measure_sources = true});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(nuv_sdk::error::to_string(prepared.error()),
            "unset DBT_SAMPLE for NUV runs; DBT_SAMPLE: it makes dbt build something other than the real thing "
            "(empty, sampled or one time window), which NUV can't record as a build");
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(steps_.empty());
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
