// The building state commands end to end: the built program on a temporary copy of the example
// project with the stand-in dbt first on PATH, every dbt call logged (STANDIN_DBT_CALLS).

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::call_argv;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::standin_calls;

// Every run through `json_of` also logs the dbt calls it causes, so tests can compare the report
// with what dbt was really given.
class StateRunE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip in the base class only returns from its own SetUp, so without this check the shop
    // would still be set up for a skipped test.
    if (IsSkipped()) return;
    use_shop();
  }

  // The envelope `nuv --json {args}` printed, with dbt's calls logged; the status is checked.
  Value json_of(const std::string& args, int expected_status, const std::string& env = "") {
    // The outcome is kept in `last_` because the envelope covers only standard output, and tests
    // also look at the messages on standard error.
    last_ = run("$NUV --json " + args, calls_env() + " " + env);
    EXPECT_EQ(last_.status, expected_status) << last_.out << last_.err;
    auto parsed = nuv_core::json::parse(last_.out);
    EXPECT_TRUE(parsed.has_value()) << last_.out << last_.err;
    return parsed ? std::move(*parsed) : Value();
  }

  // Written as a shell assignment to go in front of the command, with quotes so that a path with
  // spaces stays one value.
  std::string calls_env() const { return "STANDIN_DBT_CALLS='" + calls_file().string() + "'"; }
  fs::path calls_file() const { return dir_ / "calls.jsonl"; }
  fs::path state_db() const { return dir_ / "work/.nuv/state.db"; }

  Outcome last_;
};

// Returns a reference into the envelope, so the caller must keep the envelope in a variable for as
// long as it uses the result. The fallback is static so that its reference stays valid too.
const Value& result_of(const Value& envelope) {
  static const Value none;
  const Value* result = envelope.find("result");
  return result != nullptr ? *result : none;
}

// Gives "(absent)" for a missing key or a value that isn't text, which then shows in the failed
// comparison.
std::string text_at(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_string() != nullptr ? *found->as_string() : "(absent)";
}

// The rows of the report's `dbt` member as "name value (source)".
std::vector<std::string> dbt_rows(const Value& result) {
  std::vector<std::string> rows;
  const Value* dbt = result.find("dbt");
  if (dbt == nullptr || dbt->as_array() == nullptr) return rows;
  for (const Value& row : *dbt->as_array()) {
    rows.push_back(text_at(row, "name") + " " + text_at(row, "value") + " (" + text_at(row, "source") + ")");
  }
  return rows;
}

// Gives the ids in report order, without sorting, so the tests check that order as well. A missing
// list counts as empty.
std::vector<std::string> left_out_ids(const Value& result) {
  std::vector<std::string> ids;
  const Value* left = result.find("left_out");
  if (left == nullptr || left->as_array() == nullptr) return ids;
  for (const Value& node : *left->as_array()) ids.push_back(text_at(node, "node"));
  return ids;
}

// Compile is reported under the command name `state.run`; what tells it apart is the outcome,
// `compiled`.
TEST_F(StateRunE2e, CompilePlansAndCreatesNoStateDatabase) {
  const Value envelope = json_of("state compile", 0);
  EXPECT_EQ(text_at(envelope, "command"), "state.run");
  EXPECT_EQ(text_at(result_of(envelope), "outcome"), "compiled");
  EXPECT_NE(last_.err.find("nuv ▸ compiled: nothing is built or recorded\n"), std::string::npos) << last_.err;
  EXPECT_FALSE(fs::exists(state_db()));
}

TEST_F(StateRunE2e, ADryRunTakesFullRefreshFromItsVariableAndWithholdsTheVars) {
  // The vars hold a recognizable value so that the checks below can search both output streams for
  // it.
  const Value envelope =
      json_of("state run --dry-run --vars \"{password: hunter2}\" --dbt-output capture", 0, "DBT_FULL_REFRESH=true");
  const Value& result = result_of(envelope);
  EXPECT_EQ(text_at(result, "outcome"), "dry_run");
  // Each row ends with where its value came from: a flag, a default or the name of the variable.
  // The value of `vars` is replaced before it is reported.
  EXPECT_EQ(dbt_rows(result), (std::vector<std::string>{"vars [value removed] (flag)", "target_dir target (default)",
                                                        "full_refresh true (DBT_FULL_REFRESH)"}));
  // `state run` builds models only: the seed and the snapshot stay to build.
  EXPECT_EQ(left_out_ids(result),
            (std::vector<std::string>{"seed.shop.country_codes", "snapshot.shop.customers_snapshot"}));
  EXPECT_EQ(last_.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(last_.err.find("hunter2"), std::string::npos) << last_.err;
  EXPECT_NE(last_.err.find("nuv ▸ dry run: nothing is built or recorded\n"), std::string::npos) << last_.err;
  EXPECT_FALSE(fs::exists(state_db()));

  // dbt got the vars and the full refresh as NUV's own flags, never the variable.
  const std::vector<Value> calls = standin_calls(calls_file());
  // Without this, an empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(calls.empty());
  for (const Value& call : calls) {
    // The variable is taken out of dbt's environment even though the run itself was started with
    // it.
    EXPECT_EQ(call.find("env")->find("DBT_FULL_REFRESH"), nullptr);
    const std::vector<std::string> argv = call_argv(call);
    // Only the report hides the vars: dbt gets the full text, as one unsplit argument.
    EXPECT_NE(std::find(argv.begin(), argv.end(), "{password: hunter2}"), argv.end());
  }
}

// One command line that must be turned down, with the shell assignments to run it under. `env` may
// be empty.
struct Refusal {
  std::string_view name;
  std::string_view args;
  std::string_view env;
  std::string_view message;  // the start of standard error
};

// The type cases show two ways to end up with nothing: asking for seeds and excluding seeds, or
// excluding all three types. A bad `DBT_FULL_REFRESH` is reported as a bad value for
// `--full-refresh`, since the variable is parsed as that option.
TEST_F(StateRunE2e, OptionsAndVariablesThatCantWorkAreUsageErrorsBeforeDbtRuns) {
  const Refusal refusals[] = {
      {"compile has no --dry-run", "state compile --dry-run", "", "error: unexpected argument '--dry-run' found"},
      {"snapshot has no --full-refresh", "state snapshot --full-refresh", "",
       "error: unexpected argument '--full-refresh' found"},
      {"the type options are build's", "state run --resource-type model", "",
       "error: unexpected argument '--resource-type' found"},
      {"no type left", "state build --resource-type seed --exclude-resource-type seed", "",
       "error[NUV-E0403]: --resource-type and --exclude-resource-type leave no type to build\n"},
      {"every type excluded",
       "state build --exclude-resource-type model --exclude-resource-type seed "
       "--exclude-resource-type snapshot",
       "", "error[NUV-E0403]: --resource-type and --exclude-resource-type leave no type to build\n"},
      {"a full refresh that is neither true nor false", "state build", "DBT_FULL_REFRESH=1",
       "error: invalid value '1' for '--full-refresh'"},
      {"a sampled build can't be recorded", "state build", "DBT_SAMPLE=1",
       "error[NUV-E0403]: unset DBT_SAMPLE for NUV runs; DBT_SAMPLE: it makes dbt build something other than the real "
       "thing (empty, sampled or one time window), which NUV can't record as a build\n"
       "  hint: these dbt settings change what dbt builds in ways NUV can't record; see `docs/cli.md`\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // Clears the log of the case before, so that a log file found afterwards can only come from
    // this one.
    fs::remove(calls_file());
    // Runs without `--json`, so the refusal is plain text on standard error and can be compared
    // word for word.
    const Outcome outcome = run("$NUV " + std::string(refusal.args), calls_env() + " " + std::string(refusal.env));
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    // Only the start is compared, because some of these messages go on with more text that the
    // table leaves out.
    EXPECT_EQ(outcome.err.substr(0, refusal.message.size()), refusal.message) << outcome.err;
    EXPECT_FALSE(fs::exists(calls_file())) << "dbt never started";
    EXPECT_FALSE(fs::exists(state_db()));
  }
}

}  // namespace
