// When and how the building state commands refuse or fail, end to end: the built program on a
// temporary copy of the example project with the stand-in dbt, every dbt call logged.

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace refusals_e2e {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::Outcome;

class StateRunRefusalsE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
  }

  std::string calls_env() const { return "STANDIN_DBT_CALLS='" + calls().string() + "'"; }
  fs::path calls() const { return dir_ / "calls.jsonl"; }

  Value json_of(const std::string& args, int status, const std::string& env = "") {
    const Outcome outcome = run("$NUV --json " + args, calls_env() + " " + env);
    EXPECT_EQ(outcome.status, status) << outcome.out << outcome.err;
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out << outcome.err;
    return parsed ? std::move(*parsed) : Value();
  }
};

std::string text_at(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_string() != nullptr ? found->as_string()->str() : "(absent)";
}

TEST_F(StateRunRefusalsE2e, PassThroughOptionsAreRefusedBeforeDbtRunsWhateverThePlan) {
  const std::string refusal = "error[NUV-E0404]: can't pass --select, b to dbt: only options that don't change";
  for (const bool built : {false, true}) {
    SCOPED_TRACE(built ? "with nothing to build" : "with everything to build");
    fs::remove(calls());
    const Outcome refused = run("$NUV state build -- --select a b", calls_env());
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.err.substr(0, refusal.size()), refusal) << refused.err;
    EXPECT_NE(refused.err.find("  hint: nothing was run\n"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(calls())) << "dbt never started";
    if (!built) {
      ASSERT_EQ(run("$NUV state build --dbt-output capture").status, 0);
    }
  }
}

TEST_F(StateRunRefusalsE2e, ABuildStepDbtCantRunKeepsTheWarningsInTheReport) {
  // dbt builds but writes no results, so the step can't be read.
  nuv_testing::write_file(dir_ / "work/no-results-dbt",
                          "#!/bin/sh\n[ \"$1\" = build ] && export STANDIN_DBT_NO_ARTIFACTS=1\nexec dbt \"$@\"\n");
  fs::permissions(dir_ / "work/no-results-dbt", fs::perms::owner_all);
  const Value envelope =
      json_of("state build --dbt \"$PWD/no-results-dbt\" --dbt-output capture", 1, "DBT_DEFER=1");
  EXPECT_EQ(text_at(envelope, "command"), "state.run");
  const Value* result = envelope.find("result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(text_at(*result, "outcome"), "not_recorded");
  const Value* warnings = result->find("warnings");
  ASSERT_TRUE(warnings != nullptr && warnings->as_array() != nullptr);
  EXPECT_EQ(text_at(*envelope.find("diagnostics")->as_array()->begin(), "code"), "NUV-E0404");
  bool found = false;
  for (const Value& warning : *warnings->as_array()) {
    found = found || (warning.as_string() != nullptr &&
             warning.as_string()->str() == "DBT_DEFER is set: NUV passes --no-defer to dbt, so it has no effect on "
                                           "this run");
  }
  EXPECT_TRUE(found);
}

TEST_F(StateRunRefusalsE2e, AFailedCompileIsExplainedWhereverDbtsOutputGoes) {
  const fs::path model = dir_ / "work/models/marts/fct_orders.sql";
  std::string code = nuv_testing::read_file(model);
  code.replace(code.find("ref('stg_orders')"), 17, "ref('no_such_model')");
  nuv_testing::write_file(model, code);
  for (const std::string output : {"stderr", "capture"}) {
    SCOPED_TRACE(output);
    const Value envelope = json_of("state build --dbt-output " + output, 1);
    EXPECT_EQ(text_at(envelope, "command"), "state.run");
    const Value* result = envelope.find("result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(text_at(*result, "outcome"), "failed_before_running");
    const Value* failures = result->find("failures");
    ASSERT_TRUE(failures != nullptr && failures->as_array() != nullptr && !failures->as_array()->empty());
    EXPECT_EQ(text_at(*failures->as_array()->begin(), "symptom"), "missing_ref");
  }
}

TEST_F(StateRunRefusalsE2e, AfterATargetChangeWhatDidntBuildHasNoStateToKeep) {
  ASSERT_EQ(run("$NUV state build --dbt-output capture").status, 0);
  // Another warehouse is another target; dim_customers fails there without the seed it reads.
  const std::string other = "SHOP_DB='" + (dir_ / "other.db").string() + "'";
  const Value envelope = json_of("state run --dbt-output capture", 1, other);
  const Value* kept = envelope.find("result")->find("record")->find("kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(text_at(*kept, "model.shop.dim_customers"), "failed; no successful build of it is recorded here yet");
  const Outcome plain = run("$NUV --output plain state run --dbt-output capture", other);
  EXPECT_EQ(plain.out.find("kept their last successful state"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("no successful build recorded in this target yet"), std::string::npos) << plain.out;
}

// What needs no dbt is refused before dbt runs, leaving the retry record and dbt's target
// directory as they were: a dbt that can't be started, with the way to install it, and a state
// database of a newer schema, under every command that runs dbt and reads it.
TEST_F(StateRunRefusalsE2e, WhatNeedsNoDbtIsRefusedBeforeDbtRuns) {
  ASSERT_EQ(run("$NUV state build --dbt-output capture && mkdir up && cp target/manifest.json up/").status, 0);
  const std::string record = nuv_testing::read_file(dir_ / "work/.nuv/state.db.last-run.json");
  const std::string manifest = nuv_testing::read_file(dir_ / "work/target/manifest.json");
  const std::string commands[] = {"state build", "state run --select stg_orders", "state test",
                                  "state export --dbt-state exported --upstream up"};

  for (const std::string& command : commands) {
    SCOPED_TRACE(command + " without dbt");
    const Outcome refused = run("$NUV " + command, "", false);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.err,
              "error[NUV-E0404]: couldn't start `dbt`: No such file or directory\n"
              "  hint: install dbt-core with your adapter (`pip install dbt-core dbt-<adapter>`), or point NUV at it "
              "with --dbt or the dbt provider's `program` setting\n");
  }
  // Nothing was kept for a command whose dbt never started: retry runs the build that ran.
  EXPECT_EQ(nuv_testing::read_file(dir_ / "work/.nuv/state.db.last-run.json"), record);
  const Outcome retried = run("$NUV state retry --dry-run");
  EXPECT_EQ(retried.status, 0) << retried.err;
  EXPECT_NE(retried.err.find("nuv ▸ retrying `nuv state build --dbt-output capture`\n"), std::string::npos)
      << retried.err;

  nuv_testing::write_file(dir_ / "work/newer.py",
                          "import sqlite3\n"
                          "c = sqlite3.connect('.nuv/state.db')\n"
                          "c.execute(\"INSERT INTO nuv_migrations VALUES (7, 'later')\")\n"
                          "c.commit()\n");
  ASSERT_EQ(run("/usr/bin/python3 newer.py").status, 0);
  const std::string manifest_now = nuv_testing::read_file(dir_ / "work/target/manifest.json");
  for (const std::string& command : commands) {
    SCOPED_TRACE(command + " on a newer schema");
    fs::remove(calls());
    const Outcome refused = run("$NUV " + command, calls_env());
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.err,
              "error[NUV-E0401]: the state database `.nuv/state.db` has schema version 7, but this NUV knows up "
              "to 1; upgrade NUV\n"
              "  hint: check `--state-db .nuv/state.db`\n");
    EXPECT_FALSE(fs::exists(calls())) << "dbt never started";
  }
  EXPECT_EQ(nuv_testing::read_file(dir_ / "work/target/manifest.json"), manifest_now);
  EXPECT_EQ(nuv_testing::read_file(dir_ / "work/.nuv/state.db.last-run.json"), record);
  EXPECT_FALSE(fs::exists(dir_ / "work/exported"));
}

// A disk that fills up while the build's results are committed: the build ran, and the report
// and the error say that it was not recorded and is built again; the next run does build it.
TEST_F(StateRunRefusalsE2e, AFullDiskAtTheCommitSaysTheBuildRanAndIsBuiltAgain) {
  const fs::path shim = nuv_.parent_path().parent_path().parent_path() / "tools/libnuv-test-nospace.so";
  if (!fs::exists(shim)) GTEST_SKIP() << "no " << shim;
  ASSERT_EQ(run("$NUV state build --dbt-output capture").status, 0);
  const fs::path model = dir_ / "work/models/marts/fct_orders.sql";
  std::string code = nuv_testing::read_file(model);
  code.replace(code.find("'shipped')"), 10, "'shipped', 'delivered')");
  nuv_testing::write_file(model, code);
  const std::string full = "LD_PRELOAD='" + shim.string() +
                           "' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 NUV_TEST_NOSPACE_FILE='" +
                           (fs::weakly_canonical(dir_ / "work/.nuv") / "state.db-wal").string() + "'";
  const Outcome failed = run("$NUV state build --dbt-output capture", full);
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.out.find("outcome: dbt ran, but nothing was recorded\n"), std::string::npos) << failed.out;
  const std::string error =
      "error[NUV-E0401]: the build ran but was not recorded: the disk of the state database `.nuv/state.db` is full\n"
      "  hint: the next run builds again what this one built\n";
  ASSERT_GE(failed.err.size(), error.size()) << failed.err;
  EXPECT_EQ(failed.err.substr(failed.err.size() - error.size()), error) << failed.err;

  const Outcome next = run("$NUV state plan");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("fct_orders"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find("code changed"), std::string::npos) << next.out;
}

}  // namespace refusals_e2e
