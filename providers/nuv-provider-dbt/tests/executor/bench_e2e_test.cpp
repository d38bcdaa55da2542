// The executor's runs end to end: the dbt_bench program on a copy of the example project, with the
// stand-in dbt first on PATH, so that dbt really prepares, probes and is stopped.

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::Outcome;

// Runs the dbt_bench program as a user would and judges it by exit status, standard output and
// standard error. Most tests go through bench_json, which expects success and parses the output;
// tests of a failing run call run directly and check the streams themselves.
class DbtBenchE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the set-up
    // would carry on here.
    if (IsSkipped()) return;
    if (!fs::exists(dbt_bench_)) GTEST_SKIP() << "no dbt_bench at " << dbt_bench_;
    use_shop();
  }

  // The JSON that `$DBT_BENCH {args}` printed, expecting it to succeed.
  Value bench_json(const std::string& args, const std::string& env = "") {
    // Kept in the fixture so that a test can still check standard error after it got the parsed
    // output.
    last_ = run("$DBT_BENCH " + args, env);
    EXPECT_EQ(last_.status, 0) << last_.err;
    auto parsed = nuv_core::json::parse(last_.out);
    EXPECT_TRUE(parsed.has_value()) << last_.out;
    return parsed ? std::move(*parsed) : Value();
  }

  // The example's warehouse, built: the sources' tables exist once a build loaded them.
  void build_shop() { ASSERT_EQ(run("dbt build --quiet").status, 0); }

  Outcome last_;
};

std::string text_of(const Value* value) {
  // A missing or non-string value becomes a visible text, so a comparison fails readably instead
  // of dereferencing null.
  return value != nullptr && value->as_string() != nullptr ? *value->as_string() : "(absent)";
}

TEST_F(DbtBenchE2e, PrepareMeasuresFreshnessThenCompiles) {
  struct Case {
    std::string env;
    bool measured;
    std::string warnings;  // compact JSON
  };
  // Missing freshness results are no failure: in the second case prepare still exits with 0 and
  // goes on to compile, but reports sources_measured as false and adds a warning.
  const Case cases[] = {
      {"", true, "[]"},
      {"STANDIN_DBT_NO_ARTIFACTS=1", false,
       R"(["`dbt source freshness` wrote no results: nodes reading sources are built"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    const Value prepared = bench_json("prepare --freshness", c.env);
    EXPECT_EQ(last_.err, "step SourceFreshness\nstep Compile\n");
    EXPECT_EQ(prepared.find("sources_measured")->as_bool(), std::optional<bool>(c.measured));
    // Both sides are compared as parsed JSON, so spacing in the output doesn't matter.
    EXPECT_EQ(*nuv_core::json::parse(c.warnings), *prepared.find("warnings"));
  }
}

TEST_F(DbtBenchE2e, PrepareFailsWithTheCompileCommandAndItsTail) {
  // The unclosed `{{` expression makes dbt's compile fail.
  nuv_testing::write_file(dir_ / "work/models/marts/broken.sql", "select {{ oops( from x\n");
  const Outcome outcome = run("$DBT_BENCH prepare");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  const std::string head = "step Compile\n`dbt compile --target-path " + (dir_ / "work/target").string() +
                           " --write-json --partial-parse-file-diff` failed:\n";
  // The start is matched exactly, as it names the full command. What follows is dbt's own output,
  // so the error is merely searched for in it.
  EXPECT_TRUE(outcome.err.starts_with(head)) << outcome.err;
  EXPECT_NE(outcome.err.find("Compilation Error in model broken (models/marts/broken.sql)\n"), std::string::npos)
      << outcome.err;
}

TEST_F(DbtBenchE2e, ProbeCountsEverySourcesRows) {
  build_shop();
  const Value answers = bench_json("probe --kind table --statement \"select count(*) as n from {relation}\" --column n");
  EXPECT_EQ(last_.err, "step RelationProbe\n");
  ASSERT_NE(answers.as_array(), nullptr);
  ASSERT_EQ(answers.as_array()->size(), 3u) << last_.out;
  for (const Value& answer : *answers.as_array()) {
    const std::string source = text_of(answer.find("source"));
    SCOPED_TRACE(source);
    EXPECT_EQ(text_of(answer.find("answer")), "rows");
    // The table is named after the part behind the last dot, so a source ending in `.orders` would
    // be counted in raw_orders. Without a dot, npos + 1 wraps to 0 and the whole name is used.
    const std::string table = "raw_" + source.substr(source.rfind('.') + 1);
    const Outcome count = run("sqlite3 \"$SHOP_DB\" \"select count(*) from " + table + "\"");
    ASSERT_EQ(count.status, 0) << count.err;
    const Value* rows = answer.find("rows");
    ASSERT_TRUE(rows != nullptr && rows->as_array() != nullptr && rows->as_array()->size() == 1) << last_.out;
    // The probe gives the count as a JSON string, and sqlite3 ends its output with a line feed,
    // hence the one added here.
    EXPECT_EQ(text_of(rows->as_array()->front().find("n")) + "\n", count.out);
  }
}

TEST_F(DbtBenchE2e, ProbeAnswersWhatDoesNotApply) {
  build_shop();
  struct Case {
    std::string args;
    std::string reason;
  };
  // The warehouse holds tables, so asking for views rules out each of the 3 sources. Several kinds
  // are joined with `or` in the reason. In the last case the kind fits and the format is what
  // stays unconfirmed.
  const Case cases[] = {
      {"--kind view", "a table, not a view"},
      {"--kind view materialized_view", "a table, not a view or materialized_view"},
      {"--kind table --format delta", "dbt's adapter doesn't confirm it is stored as delta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Value answers = bench_json("probe " + c.args + " --statement \"select 1 as n from {relation}\" --column n");
    ASSERT_NE(answers.as_array(), nullptr);
    ASSERT_EQ(answers.as_array()->size(), 3u);
    for (const Value& answer : *answers.as_array()) {
      EXPECT_EQ(text_of(answer.find("answer")), "not_applicable");
      EXPECT_EQ(text_of(answer.find("reason")), c.reason);
    }
  }
  // Points dbt at another database path, where build_shop has built nothing, so the relations are
  // absent though the project still declares them.
  const Value missing = bench_json("probe --kind table --statement \"select 1 as n from {relation}\" --column n",
                                   "SHOP_DB=\"$SHOP_DB.empty\"");
  EXPECT_EQ(text_of(missing.as_array()->front().find("reason")), "dbt's adapter has no such relation");
  // A model's id is given where a source's is expected; the command still succeeds and explains
  // this in its answer.
  const Value named = bench_json(
      "probe --kind table --statement \"select 1 as n from {relation}\" --column n --source model.shop.stg_orders");
  EXPECT_EQ(text_of(named.as_array()->front().find("reason")), "dbt didn't probe it: not a source of the project it parsed");
}

TEST_F(DbtBenchE2e, ProbeRefusesAColumnThatIsNotAnIdentifierBeforeDbtRuns) {
  const fs::path calls = dir_ / "calls.jsonl";
  const Outcome outcome =
      run("$DBT_BENCH probe --kind table --statement \"select 1 as n from {relation}\" --column \"n'\\''x\"",
          "STANDIN_DBT_CALLS='" + calls.string() + "'");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "invalid relation probe: column `n'x` isn't a plain identifier (letters, digits and `_`)\n");
  EXPECT_FALSE(fs::exists(calls)) << "dbt never started";
}

TEST_F(DbtBenchE2e, StopEndsDbtAtOnce) {
  // The path appears on dbt's command line and so identifies this run's process. The search
  // pattern swaps the last letter for `[r]`, giving `stop-marke[r]`, so a new name has to end in r
  // too or the bracket has to change with it.
  const fs::path marker = dir_ / "stop-marker";
  // dbt would sleep for an hour before its first node: coming back at all shows the stop ended it.
  const Outcome outcome = run("$DBT_BENCH invoke --stop-after 1 -- compile --target-path " + marker.string(),
                              "STANDIN_DBT_SLEEP=3600");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dbt was stopped\n");
  // The bracket keeps pgrep and its shell, whose command lines hold the pattern, from matching.
  const std::string pattern = marker.string().substr(0, marker.string().size() - 1) + "[r]";
  // pgrep prints nothing and exits with a nonzero status when nothing matches, which is what makes
  // the shell print none.
  EXPECT_EQ(run("pgrep -f \"" + pattern + "\" || echo none").out, "none\n") << "no dbt process is left";
}

TEST_F(DbtBenchE2e, DbtsExitEndsTheWaitWhileItsChildHoldsThePipes) {
  // The child would hold the pipes for an hour: coming back at all shows dbt's exit ended the wait.
  const Value invoked = bench_json("--dbt /bin/sh invoke -- -c \"sleep 3600 & echo \\$!\"");
  EXPECT_EQ(invoked.find("succeeded")->as_bool(), std::optional<bool>(true));
  const std::string child = text_of(invoked.find("tail"));
  // The tail is the sleep's process id. It outlives the run by design, so the test has to kill it
  // or it would linger for an hour.
  ASSERT_FALSE(child.empty());
  ::kill(std::stoi(child), SIGKILL);
}

}  // namespace
