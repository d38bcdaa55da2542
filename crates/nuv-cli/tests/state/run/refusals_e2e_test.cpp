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

}  // namespace refusals_e2e
