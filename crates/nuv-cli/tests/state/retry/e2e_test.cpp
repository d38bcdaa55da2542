// Failures, the retry record, `state retry` and `state test` end to end: the built program on a
// temporary copy of the example project, built once, with the stand-in dbt first on PATH and
// every dbt call logged (STANDIN_DBT_CALLS).

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::call_argv;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::standin_calls;
using nuv_testing::write_file;

constexpr std::string_view k_vars = "{order_history_days: 3650}";

class StateRetryE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
    const Outcome built = run("$NUV state build --dbt-output capture");
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    fs::remove(calls_file());
  }

  // `nuv {args}` with dbt's calls logged; the status is checked.
  Outcome nuv(const std::string& args, int expected_status, const std::string& env = "") {
    Outcome outcome = run("$NUV " + args, calls_env() + " " + env);
    EXPECT_EQ(outcome.status, expected_status) << args << "\n" << outcome.out << outcome.err;
    return outcome;
  }
  Value json_of(const std::string& args, int expected_status, const std::string& env = "") {
    const Outcome outcome = nuv("--json " + args, expected_status, env);
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out << outcome.err;
    return parsed ? std::move(*parsed) : Value();
  }

  std::string calls_env() const { return "STANDIN_DBT_CALLS=" + calls_file().string(); }
  fs::path calls_file() const { return dir_ / "calls.jsonl"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path state_db() const { return work() / ".nuv/state.db"; }
  fs::path record() const { return work() / ".nuv/state.db.last-run.json"; }

  void edit(const std::string& file, std::string_view from, std::string_view to) const {
    std::string text = read_file(work() / file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << file << " lacks " << from;
    text.replace(at, from.size(), to);
    write_file(work() / file, text);
  }
  // New rows in the orders source (its `_loaded_at` moves `hours` ahead), so that the next build
  // builds stg_orders again without an edit.
  void new_orders(int hours) {
    write_file(dir_ / "new_orders.sh",
               "sqlite3 \"$SHOP_DB\" \"update raw_orders set _loaded_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+$1 "
               "hours')\"\n");
    ASSERT_EQ(run("sh ../new_orders.sh " + std::to_string(hours)).status, 0);
  }
  void break_fct_orders() const {
    edit("models/marts/fct_orders.sql", "coalesce(payments.payment_count, 0)", "coalesce(payments.no_such_column, 0)");
  }

  // The dbt calls of one sub-command ("build", "test", ...).
  std::vector<std::vector<std::string>> calls_of(std::string_view command) const {
    std::vector<std::vector<std::string>> found;
    for (const Value& call : standin_calls(calls_file())) {
      std::vector<std::string> argv = call_argv(call);
      if (!argv.empty() && argv.front() == command) found.push_back(std::move(argv));
    }
    return found;
  }

  // The models, seeds and snapshots a dbt call selects, as the stand-in itself resolves them.
  std::set<std::string> selected_by(const std::vector<std::string>& argv) {
    std::string selectors;
    const auto select = std::find(argv.begin(), argv.end(), "--select");
    for (auto word = select == argv.end() ? argv.end() : select + 1; word != argv.end() && !word->starts_with("--");
         ++word) {
      selectors += " " + *word;
    }
    const Outcome listed = run("dbt ls --quiet --resource-type model --resource-type seed --resource-type snapshot "
                               "--select" + selectors);
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < listed.out.size()) {
      const std::size_t end = listed.out.find('\n', start);
      const std::string line = listed.out.substr(start, end - start);
      if (!line.empty()) names.insert(line.substr(line.rfind('.') + 1));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return names;
  }

  std::string db_bytes() const { return read_file(state_db()); }

  // How many snapshots the state database holds (the example has one scope).
  std::optional<std::uint64_t> snapshot_count() {
    const Outcome counted = run(
        "python3 -c \"import sqlite3; print(sqlite3.connect(\\\".nuv/state.db\\\").execute(\\\"select count(*) from "
        "snapshots\\\").fetchone()[0])\"");
    EXPECT_EQ(counted.status, 0) << counted.err;
    return std::stoull(counted.out);
  }
};

const Value& member(const Value& value, std::string_view key) {
  static const Value none;
  const Value* found = value.find(key);
  return found != nullptr ? *found : none;
}
std::string text_of(const Value& value) { return value.as_string() != nullptr ? value.as_string()->str() : "(absent)"; }
std::vector<std::string> texts_of(const Value& value) {
  std::vector<std::string> texts;
  if (value.as_array() == nullptr) return texts;
  for (const Value& item : *value.as_array()) texts.push_back(text_of(item));
  return texts;
}

// "{action} {code}: {message}" of the node's plan entry in a run or plan report's result.
std::string planned(const Value& result, std::string_view node) {
  const Value& entries = member(member(result, "plan"), "entries");
  if (entries.as_array() == nullptr) return "(no plan)";
  for (const Value& entry : *entries.as_array()) {
    if (text_of(member(entry, "node")) != node) continue;
    const Value& first = (*member(entry, "reasons").as_array())[0];
    return text_of(member(entry, "action")) + " " + text_of(member(first, "code")) + ": " +
           text_of(member(first, "message"));
  }
  return "(not planned)";
}

TEST_F(StateRetryE2e, AMissingRefFailsBeforeRunningAndLeavesNothingToRetry) {
  edit("models/marts/fct_orders.sql", "ref('stg_orders')", "ref('no_such_model')");
  const Value envelope = json_of("state build --dbt-output capture", 1);
  EXPECT_EQ(text_of(member(envelope, "command")), "state.run");
  const Value& result = member(envelope, "result");
  EXPECT_EQ(text_of(member(result, "outcome")), "failed_before_running");
  const Value& failures = member(result, "failures");
  ASSERT_NE(failures.as_array(), nullptr);
  ASSERT_EQ(failures.as_array()->size(), 1u);
  EXPECT_EQ(text_of(member((*failures.as_array())[0], "symptom")), "missing_ref");
  const Value& diagnostics = member(envelope, "diagnostics");
  ASSERT_NE(diagnostics.as_array(), nullptr);
  EXPECT_EQ(text_of(member((*diagnostics.as_array())[0], "code")), "NUV-E0404");
  EXPECT_TRUE(calls_of("build").empty());

  const Outcome retried = nuv("state retry --failed", 1);
  EXPECT_EQ(retried.err,
            "error[NUV-E0403]: nothing is recorded to retry from the last run, `nuv state build --dbt-output capture`: "
            "it was kept by an older NUV, or stopped before dbt finished\n"
            "  hint: `nuv state retry` without --failed runs it again, planned afresh\n");
}

TEST_F(StateRetryE2e, ASqlErrorIsExplainedWithWhatItBlocks) {
  break_fct_orders();
  const Value envelope = json_of("state build --dbt-output capture", 1);
  const Value& failures = member(member(envelope, "result"), "failures");
  ASSERT_NE(failures.as_array(), nullptr);
  ASSERT_EQ(failures.as_array()->size(), 1u);
  const Value& failure = (*failures.as_array())[0];
  EXPECT_EQ(member(member(failure, "schema_version"), "minor").as_uint(), 3u);
  EXPECT_EQ(text_of(member(failure, "node")), "model.shop.fct_orders");
  EXPECT_EQ(text_of(member(failure, "category")), "database");
  EXPECT_EQ(texts_of(member(member(failure, "impact"), "blocked")),
            (std::vector<std::string>{"model.shop.customer_orders_wide", "model.shop.dim_customers"}));
  std::vector<std::string> commands;
  for (const Value& suggestion : *member(failure, "suggestions").as_array()) {
    for (const std::string& command : texts_of(member(suggestion, "commands"))) commands.push_back(command);
  }
  EXPECT_NE(std::find(commands.begin(), commands.end(), "nuv state retry --failed"), commands.end());

  const Outcome shown = nuv("state build --dbt-output capture", 1);
  for (const std::string_view line : {"\nWhy it failed\n", "\nfailed: fct_orders\n", "\nkind: database error\n",
                                      "    $ nuv state retry --failed\n"}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
  }
}

TEST_F(StateRetryE2e, RetryingWhatFailedWithTheVarsGivenAgain) {
  break_fct_orders();
  nuv("state build --dbt-output capture --vars \"" + std::string(k_vars) + "\"", 1);
  struct stat info {};
  ASSERT_EQ(::stat(record().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = read_file(record());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("3650"), std::string::npos);
  EXPECT_EQ(text.find("order_history_days"), std::string::npos);
  auto kept = nuv_core::json::parse(text);
  ASSERT_TRUE(kept);
  EXPECT_EQ(texts_of(member(*kept, "args")), (std::vector<std::string>{"--dbt-output", "capture"}));
  EXPECT_EQ(texts_of(member(*kept, "withheld")), std::vector<std::string>{"vars"});
  EXPECT_EQ(texts_of(member(member(*kept, "outcome"), "failed")), std::vector<std::string>{"model.shop.fct_orders"});
  EXPECT_EQ(texts_of(member(member(*kept, "outcome"), "skipped")),
            (std::vector<std::string>{"model.shop.customer_orders_wide", "model.shop.dim_customers"}));

  // Fixed with code other than the recorded one, so fct_orders is built again.
  edit("models/marts/fct_orders.sql", "coalesce(payments.no_such_column, 0)", "coalesce(payments.payment_count, 0) + 0");
  edit("snapshots/customers_snapshot.sql", "select * from", "select *, 1 as edited from");
  const Outcome missing = nuv("state retry --failed", 2);
  EXPECT_EQ(missing.err,
            "error[NUV-E0403]: the last run, `nuv state build --dbt-output capture --vars '<not kept>'`, had values "
            "that aren't kept, as they may hold a secret: --vars <value>\n"
            "  hint: give them again, as the last run had them: `nuv state retry --failed --vars <value>`\n");
  // Times are kept to the second: a retry measuring its sources in the second the failed run was
  // recorded can't tell their data is newer, and would build what reads them too.
  ASSERT_EQ(run("sleep 1").status, 0);
  fs::remove(calls_file());

  const Outcome retried = nuv("--json state retry --failed --vars \"" + std::string(k_vars) + "\"", 0);
  EXPECT_NE(retried.err.find("nuv \u25b8 retrying what failed in `nuv state build --dbt-output capture --vars "
                             "'<not kept>'`\n"),
            std::string::npos)
      << retried.err;
  const std::vector<std::vector<std::string>> builds = calls_of("build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(selected_by(builds[0]), (std::set<std::string>{"customer_orders_wide", "dim_customers", "fct_orders"}));
  auto report = nuv_core::json::parse(retried.out);
  ASSERT_TRUE(report);
  const Value& retry = member(member(*report, "result"), "retry");
  EXPECT_EQ(text_of(member(retry, "of")), "nuv state build --dbt-output capture --vars '<not kept>'");
  std::vector<std::string> changed;
  for (const Value& note : *member(retry, "changed_since").as_array()) changed.push_back(text_of(member(note, "node")));
  EXPECT_EQ(changed, std::vector<std::string>{"snapshot.shop.customers_snapshot"});
  EXPECT_EQ(retried.out.find("3650"), std::string::npos);

  const Outcome again = nuv("state retry --failed --vars \"" + std::string(k_vars) + "\"", 1);
  EXPECT_NE(again.err.find("succeeded: nothing failed, so there is nothing to retry"), std::string::npos) << again.err;
}

TEST_F(StateRetryE2e, ARecordNamingAnotherCommandIsRefused) {
  for (const std::string_view command : {"reset", "retry"}) {
    SCOPED_TRACE(command);
    write_file(record(), R"({"schema_version":{"major":1,"minor":3},"command":")" + std::string(command) +
                             R"(","args":["--yes"],"recorded_at":"2026-03-01T09:30:00Z","outcome":{"failed":["model.shop.fct_orders"]}})");
    const std::string before = db_bytes();
    for (const std::string_view flags : {"", " --failed"}) {
      const Value envelope = json_of("state retry" + std::string(flags), 2);
      const Value& diagnostic = (*member(envelope, "diagnostics").as_array())[0];
      EXPECT_EQ(text_of(member(diagnostic, "code")), "NUV-E0403");
      EXPECT_EQ(text_of(member(diagnostic, "hint")), "run the command you want yourself; retry will then use it");
    }
    EXPECT_EQ(db_bytes(), before);
    EXPECT_TRUE(fs::exists(state_db()));
    EXPECT_FALSE(fs::exists(calls_file()));
  }
  // With the options its sub-command has, `reset` parses: refused all the same, never run.
  write_file(record(), R"({"schema_version":{"major":1,"minor":3},"command":"reset","args":["--yes"],"recorded_at":"2026-03-01T09:30:00Z"})");
  const Outcome refused = nuv("state retry", 2);
  EXPECT_EQ(refused.err,
            "error[NUV-E0403]: the last run, `nuv state reset --yes`, isn't one retry runs: only what `nuv state run`, "
            "`seed`, `snapshot`, `build` and `test` kept is run again\n"
            "  hint: run the command you want yourself; retry will then use it\n");
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(work() / ".nuv")) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // The run lock stays beside the database once a run made it.
  EXPECT_EQ(left, (std::vector<std::string>{"state.db", "state.db.last-run.json", "state.db.lock", "state.db.runs"}));
}

// A FIFO or a link to a device put where the record belongs is refused by name, at once; the
// next command that keeps its line replaces it with the record.
TEST_F(StateRetryE2e, ARecordThatIsntAFileIsRefusedByName) {
  struct Case {
    std::string make;
    std::string kind;
  };
  for (const Case& c : {Case{"mkfifo", "a FIFO"}, Case{"ln -s /dev/zero", "a character device"}}) {
    SCOPED_TRACE(c.make);
    ASSERT_EQ(run("rm -f .nuv/state.db.last-run.json && " + c.make + " .nuv/state.db.last-run.json").status, 0);
    for (const std::string flags : {"", " --failed"}) {
      const Outcome refused = run("timeout 300 $NUV state retry" + flags, calls_env());
      EXPECT_EQ(refused.status, 1) << refused.err;
      EXPECT_EQ(refused.err, "error[NUV-E0403]: can't read `.nuv/state.db.last-run.json`: it is " + c.kind +
                                 ", not a regular file\n");
    }
    EXPECT_FALSE(fs::exists(calls_file()));
  }
  nuv("state build --dbt-output capture", 0);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record())));
  nuv("state retry --dry-run", 0);
}

TEST_F(StateRetryE2e, ANodeThatFailsItsTestsIsBuiltAndTestedAgain) {
  const std::string failing = "STANDIN_DBT_FAIL=unique_stg_orders_order_id";
  // An edit builds stg_orders again, and its unique test fails there: it keeps its last
  // successful state, and dbt skips what reads it.
  ASSERT_EQ(run("sleep 1").status, 0);
  edit("models/staging/stg_orders.sql", "    id as order_id,", "    cast(id as integer) as order_id,");
  const Value failed = json_of("state build --dbt-output capture", 1, failing);
  const Value& record = member(member(failed, "result"), "record");
  EXPECT_EQ(text_of(member(member(record, "kept"), "model.shop.stg_orders")),
            "failed its tests; its last successful state is kept");
  const std::vector<std::string> advanced = texts_of(member(record, "advanced"));
  EXPECT_EQ(std::find(advanced.begin(), advanced.end(), "model.shop.stg_orders"), advanced.end());

  // Nothing changed since: the retry plans it again, with why, and builds and tests it with what
  // reads it; the sources' tests, planned to be skipped, aren't named as changed.
  ASSERT_EQ(run("sleep 1").status, 0);
  fs::remove(calls_file());
  const Outcome retried = nuv("--json state retry --failed", 1, failing);
  auto report = nuv_core::json::parse(retried.out);
  ASSERT_TRUE(report) << retried.out;
  const Value& result = member(*report, "result");
  std::string reason;
  for (const Value& entry : *member(member(result, "plan"), "entries").as_array()) {
    if (text_of(member(entry, "node")) != "model.shop.stg_orders") continue;
    EXPECT_EQ(text_of(member(entry, "action")), "build");
    const Value& first = (*member(entry, "reasons").as_array())[0];
    EXPECT_EQ(text_of(member(first, "code")), "checks_failed");
    reason = text_of(member(first, "message"));
  }
  EXPECT_TRUE(reason.starts_with("its tests failed in run ") && reason.ends_with(": built and tested again")) << reason;
  const Value& retry = member(result, "retry");
  const std::vector<std::string> retried_ids = texts_of(member(retry, "retried"));
  EXPECT_NE(std::find(retried_ids.begin(), retried_ids.end(), "model.shop.stg_orders"), retried_ids.end());
  EXPECT_EQ(member(retry, "source_tests_changed_since").kind(), nuv_core::json::Kind::Null) << retried.out;
  const std::vector<std::vector<std::string>> builds = calls_of("build");
  ASSERT_EQ(builds.size(), 1u);
  const std::set<std::string> built = selected_by(builds[0]);
  EXPECT_TRUE(built.contains("stg_orders") && built.contains("fct_orders")) << retried.err;
  EXPECT_NE(retried.err.find("nuv \u25b8 fct_orders skipped\n"), std::string::npos) << retried.err;

  // Still failing, still kept; once the test passes, the next build records it.
  ASSERT_EQ(run("sleep 1").status, 0);
  const Value fixed = json_of("state build --dbt-output capture", 0);
  const std::vector<std::string> now = texts_of(member(member(member(fixed, "result"), "record"), "advanced"));
  EXPECT_NE(std::find(now.begin(), now.end(), "model.shop.stg_orders"), now.end());
}

// A run without tests builds a node whose tests failed, but can't vouch for it: its state records
// the build and keeps the mark, and the next build builds it and runs its tests again.
TEST_F(StateRetryE2e, ARunWithoutTestsLeavesAFailedNodeToTheNextBuild) {
  const std::string failing = "STANDIN_DBT_FAIL=unique_stg_orders_order_id";
  ASSERT_EQ(run("sleep 1").status, 0);
  edit("models/staging/stg_orders.sql", "    id as order_id,", "    cast(id as integer) as order_id,");
  const Value failed = json_of("state build --dbt-output capture", 1, failing);
  const std::string failed_in = text_of(member(member(member(failed, "result"), "execution"), "run_id"));
  ASSERT_FALSE(failed_in.empty());

  ASSERT_EQ(run("sleep 1").status, 0);
  const Value ran = json_of("state run --dbt-output capture", 0);
  const Value& result = member(ran, "result");
  EXPECT_EQ(
      planned(result, "model.shop.stg_orders"),
      "build checks_failed: its tests failed in run " + failed_in +
          ": built again but not tested (this run runs no tests), so the next run with tests builds and tests it");
  EXPECT_EQ(text_of(member(member(member(result, "record"), "kept"), "model.shop.stg_orders")),
            "built untested: its tests failed in run " + failed_in +
                " and haven't passed since, so it stays marked to be built and tested again");

  // The next build builds it and tests it; the test still fails, so it stays kept.
  ASSERT_EQ(run("sleep 1").status, 0);
  fs::remove(calls_file());
  const Value again = json_of("state build --dbt-output capture", 1, failing);
  EXPECT_EQ(planned(member(again, "result"), "model.shop.stg_orders"),
            "build checks_failed: its tests failed in run " + failed_in + ": built and tested again");
  const std::vector<std::vector<std::string>> builds = calls_of("build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(selected_by(builds[0]).contains("stg_orders"));
  EXPECT_EQ(text_of(member(member(member(member(again, "result"), "record"), "kept"), "model.shop.stg_orders")),
            "failed its tests; its last successful state is kept");
}

// Tests that pass again clear the mark, from `state test` as from a build; `state record` of a
// `dbt build` whose test failed marks the node as `state build` does.
TEST_F(StateRetryE2e, TheMarkFollowsTheTestsWhereverTheyRan) {
  const std::string failing = "STANDIN_DBT_FAIL=unique_stg_orders_order_id";
  // Whether the head's document marks a node.
  write_file(dir_ / "marked.py", R"py(import sqlite3
row = sqlite3.connect(".nuv/state.db").execute(
    "select instr(document, 'checks_failed_in') > 0 from snapshots order by id desc limit 1").fetchone()
print(row[0])
)py");
  const auto marked = [&] {
    const Outcome found = run("python3 ../marked.py");
    EXPECT_EQ(found.status, 0) << found.err;
    return found.out == "1\n";
  };
  // New data builds it again, and its test fails there.
  ASSERT_EQ(run("sleep 1").status, 0);
  new_orders(1);
  json_of("state build --dbt-output capture", 1, failing);
  EXPECT_EQ(planned(member(json_of("state plan", 0), "result"), "model.shop.stg_orders").substr(0, 20),
            "build checks_failed:");
  EXPECT_TRUE(marked());

  // Its test passes now: the node is tested, and no longer built for failing it.
  const Value tested = json_of("state test --dbt-output capture", 0);
  const std::vector<std::string> passed = texts_of(member(member(member(tested, "result"), "record"), "passed"));
  EXPECT_NE(std::find(passed.begin(), passed.end(), "model.shop.stg_orders"), passed.end()) << passed.size();
  EXPECT_FALSE(marked());
  const std::string after_test = planned(member(json_of("state plan", 0), "result"), "model.shop.stg_orders");
  EXPECT_EQ(after_test.find("checks_failed"), std::string::npos) << after_test;

  // dbt run outside nuv, then recorded: the failed test marks the node it tests.
  ASSERT_EQ(run("sleep 1").status, 0);
  const Outcome dbt = run("dbt build --select stg_orders", failing);
  ASSERT_EQ(dbt.status, 1) << dbt.out << dbt.err;
  const Value recorded = json_of("state record", 0);
  EXPECT_EQ(text_of(member(member(member(recorded, "result"), "kept"), "model.shop.stg_orders")),
            "failed its tests; its last successful state is kept");
  EXPECT_EQ(planned(member(json_of("state plan", 0), "result"), "model.shop.stg_orders").substr(0, 20),
            "build checks_failed:");

  // A `dbt build` whose tests of it all pass, recorded: it advances, and the mark is gone.
  ASSERT_EQ(run("sleep 1").status, 0);
  const Outcome passing = run("dbt build --select stg_orders");
  ASSERT_EQ(passing.status, 0) << passing.out << passing.err;
  const Value cleared = member(json_of("state record", 0), "result");
  const std::vector<std::string> advanced = texts_of(member(cleared, "advanced"));
  EXPECT_NE(std::find(advanced.begin(), advanced.end(), "model.shop.stg_orders"), advanced.end())
      << text_of(member(member(cleared, "kept"), "model.shop.stg_orders"));
  EXPECT_FALSE(marked());
  const std::string after_record = planned(member(json_of("state plan", 0), "result"), "model.shop.stg_orders");
  EXPECT_EQ(after_record.find("checks_failed"), std::string::npos) << after_record;
}

// A snapshot that marks a node is written as schema version 1.3, which the versions before the
// mark (major 1, minor below 3) refuse to read, rather than reuse over the failing data; every
// other snapshot stays 1.2, which they read. This version reads both.
TEST_F(StateRetryE2e, OnlyASnapshotThatMarksANodeIsOutOfReachOfOlderReaders) {
  ASSERT_EQ(run("sleep 1").status, 0);
  new_orders(1);
  json_of("state build --dbt-output capture", 1, "STANDIN_DBT_FAIL=unique_stg_orders_order_id");
  ASSERT_EQ(run("sleep 1").status, 0);
  json_of("state build --dbt-output capture", 0);
  write_file(dir_ / "rows.py", R"py(import json, sqlite3
rows = sqlite3.connect(".nuv/state.db").execute(
    "select id, schema_major, schema_minor, document from snapshots order by id")
for id, major, minor, document in rows:
    doc = json.loads(document)
    version = doc["schema_version"]
    marked = any("checks_failed_in" in node for node in doc["nodes"].values())
    print(id, f"{major}.{minor}", f"{version['major']}.{version['minor']}", "marked" if marked else "unmarked")
)py");
  const Outcome rows = run("python3 ../rows.py");
  ASSERT_EQ(rows.status, 0) << rows.err;
  EXPECT_EQ(rows.out, "1 1.2 1.2 unmarked\n2 1.3 1.3 marked\n3 1.2 1.2 unmarked\n");
  // The older rule, applied to what this version wrote: every marked snapshot is refused.
  for (const std::string& line : nuv_testing::lines_of(rows.out)) {
    SCOPED_TRACE(line);
    const std::size_t version = line.find(' ') + 1;
    const bool old_reader_reads = line.compare(version, 2, "1.") == 0 && std::stoi(line.substr(version + 2)) < 3;
    EXPECT_EQ(old_reader_reads, line.ends_with(" unmarked"));
  }
}

TEST_F(StateRetryE2e, TestingWhatWasBuiltUntested) {
  // Into the second after the first build, so the next build can trust the sources it measures
  // and builds only the edit and what reads it.
  ASSERT_EQ(run("sleep 1").status, 0);
  edit("models/staging/stg_payments.sql", "from source", "from source where 1 = 1");
  nuv("state build --exclude-resource-type test --dbt-output capture", 0);
  fs::remove(calls_file());

  const Value tested = json_of("state test --dbt-output capture", 0);
  const Value& result = member(tested, "result");
  EXPECT_EQ(text_of(member(tested, "command")), "state.test");
  EXPECT_EQ(text_of(member(result, "outcome")), "passed");
  EXPECT_EQ(member(result, "requested").as_uint(), 3u);
  const std::vector<std::string> three = {"model.shop.dim_customers", "model.shop.fct_orders", "model.shop.stg_payments"};
  EXPECT_EQ(texts_of(member(member(result, "record"), "passed")), three);
  std::vector<std::string> ran;
  for (const Value& node : *member(member(result, "execution"), "nodes").as_array()) ran.push_back(text_of(member(node, "node")));
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, three);
  EXPECT_EQ(calls_of("test").size(), 1u);
  const auto snapshot = member(member(result, "record"), "snapshot").as_uint();

  fs::remove(calls_file());
  const Value again = json_of("state test --dbt-output capture", 0);
  EXPECT_EQ(text_of(member(member(again, "result"), "outcome")), "nothing_to_test");
  EXPECT_EQ(member(member(again, "result"), "record").as_object(), nullptr);
  EXPECT_EQ(member(member(again, "result"), "execution").as_object(), nullptr);
  EXPECT_TRUE(calls_of("test").empty());
  EXPECT_EQ(snapshot_count(), snapshot);

  const Outcome failing = nuv("state test --all --dbt-output capture", 1, "STANDIN_DBT_FAIL=unique_stg_orders_order_id");
  EXPECT_EQ(failing.err.substr(failing.err.rfind("error[")),
            "error[NUV-E0404]: tests failed on 1 node\n"
            "  hint: they are marked as failing: fix the data, the model or the tests, and `nuv state build` builds "
            "and tests them again\n");
  EXPECT_NE(failing.out.find("\nfailed test: unique on stg_orders.order_id\n"), std::string::npos) << failing.out;

  const Outcome retried = nuv("state retry --failed", 2);
  EXPECT_EQ(retried.err,
            "error[NUV-E0403]: the last run, `nuv state test --dbt-output capture --all`, only ran tests: --failed "
            "retries builds\n"
            "  hint: `nuv state test` already runs only the tests that haven't passed; `nuv state retry` runs it again\n");
}

// The reused nodes a run report says it runs the tests of, each as "{name} {code}".
std::vector<std::string> reused_tests_of(const Value& result) {
  std::vector<std::string> found;
  const Value& listed = member(result, "reused_tests");
  if (listed.as_array() == nullptr) return found;
  for (const Value& item : *listed.as_array()) {
    found.push_back(text_of(member(item, "name")) + " " + text_of(member(member(item, "reason"), "code")));
  }
  return found;
}

// A test run's failure marks the node: the next build builds it and runs the test again, and goes
// on failing while it fails; once it passes the mark is gone and nothing is left to build. Its
// history and its explanation show the failure and the builds made while it stood.
TEST_F(StateRetryE2e, AFailedTestRunIsBuiltAndTestedAgainUntilItPasses) {
  const std::string failing = "STANDIN_DBT_FAIL=unique_stg_orders_order_id";
  ASSERT_EQ(run("sleep 1").status, 0);
  const Value tested = json_of("state test --all --dbt-output capture", 1, failing);
  const std::string failed_in = text_of(member(member(member(tested, "result"), "execution"), "run_id"));
  EXPECT_EQ(texts_of(member(member(member(tested, "result"), "record"), "failed")),
            std::vector<std::string>{"model.shop.stg_orders"});

  const Value explained = member(json_of("state explain stg_orders", 0), "result");
  EXPECT_EQ(text_of(member(member(explained, "last_build"), "checks_failed_in")), failed_in);
  const Value history = member(json_of("state history stg_orders", 0), "result");
  const Value& newest = (*member(history, "events").as_array())[0];
  EXPECT_EQ(text_of(member(newest, "event")), "tests_failed");
  EXPECT_EQ(text_of(member(newest, "run_id")), failed_in);
  const Outcome shown = nuv("state history stg_orders", 0);
  EXPECT_NE(shown.out.find("\ttests failed\t"), std::string::npos) << shown.out;

  // Still failing: built and tested again, and the run fails.
  fs::remove(calls_file());
  const Value again = json_of("state build --dbt-output capture", 1, failing);
  const Value& result = member(again, "result");
  EXPECT_EQ(planned(result, "model.shop.stg_orders"),
            "build checks_failed: its tests failed in run " + failed_in + ": built and tested again");
  EXPECT_EQ(text_of(member(result, "outcome")), "failed");
  const std::vector<std::vector<std::string>> builds = calls_of("build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(selected_by(builds[0]).contains("stg_orders"));
  EXPECT_EQ(text_of(member(member(member(result, "record"), "kept"), "model.shop.stg_orders")),
            "failed its tests; its last successful state is kept");

  // Fixed: the build passes, and the next one has nothing left to do.
  ASSERT_EQ(run("sleep 1").status, 0);
  const Value fixed = json_of("state build --dbt-output capture", 0);
  const std::vector<std::string> advanced = texts_of(member(member(member(fixed, "result"), "record"), "advanced"));
  EXPECT_NE(std::find(advanced.begin(), advanced.end(), "model.shop.stg_orders"), advanced.end());
  const Value explained_after = json_of("state explain stg_orders", 0);
  EXPECT_EQ(member(member(member(explained_after, "result"), "last_build"), "checks_failed_in").kind(),
            nuv_core::json::Kind::Null);
  EXPECT_EQ(text_of(member(member(json_of("state build --dbt-output capture", 0), "result"), "outcome")),
            "nothing_to_build");
}

// A build without tests leaves its builds untested: the next build reuses them and runs only
// their tests, through dbt's build, which skips their readers when one fails. A failure there
// fails the run and marks the node, which the build after builds and tests again.
TEST_F(StateRetryE2e, TheTestsOfUntestedBuildsRunWithTheNextBuild) {
  ASSERT_EQ(run("sleep 1").status, 0);
  edit("models/staging/stg_payments.sql", "from source", "from source where 1 = 1");
  nuv("state run --dbt-output capture", 0);
  const Value built = member(member(json_of("state history stg_payments", 0), "result"), "events");
  EXPECT_EQ(text_of(member((*built.as_array())[0], "event")), "built");

  fs::remove(calls_file());
  const std::string failing = "STANDIN_DBT_FAIL=unique_stg_payments_payment_id";
  const Value ran = json_of("state build --dbt-output capture", 1, failing);
  const Value& result = member(ran, "result");
  EXPECT_EQ(reused_tests_of(result), (std::vector<std::string>{"stg_payments not_tested", "fct_orders not_tested",
                                                                 "dim_customers not_tested"}));
  EXPECT_EQ(planned(result, "model.shop.stg_payments").substr(0, 6), "reuse ");
  const std::vector<std::vector<std::string>> builds = calls_of("build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(selected_by(builds[0]).empty()) << "only tests are selected";
  const std::string words = fmt::format("{}", fmt::join(builds[0], " "));
  EXPECT_NE(words.find("unique_stg_payments_payment_id"), std::string::npos) << words;
  EXPECT_EQ(texts_of(member(member(member(result, "record"), "reused_tests"), "failed")),
            std::vector<std::string>{"model.shop.stg_payments"});

  // Its readers were built over the data that failed: they are built again with it.
  ASSERT_EQ(run("sleep 1").status, 0);
  const Value next = json_of("state build --dbt-output capture", 0);
  EXPECT_EQ(planned(member(next, "result"), "model.shop.stg_payments").substr(0, 20), "build checks_failed:");
  EXPECT_EQ(planned(member(next, "result"), "model.shop.fct_orders").substr(0, 6), "build ");
  EXPECT_EQ(text_of(member(member(json_of("state build --dbt-output capture", 0), "result"), "outcome")),
            "nothing_to_build");
  EXPECT_EQ(text_of(member(member(json_of("state test --dbt-output capture", 0), "result"), "outcome")),
            "nothing_to_test");
}

// A test made stricter is a test of the build that hasn't run: the next build runs it.
TEST_F(StateRetryE2e, AStricterTestRunsWithTheNextBuild) {
  ASSERT_EQ(run("sleep 1").status, 0);
  edit("models/staging/staging.yml", "values: ['placed', 'shipped', 'completed', 'returned']",
       "values: ['placed', 'shipped', 'completed']");
  const Outcome planned_only = nuv("state build --dry-run --dbt-output capture", 0);
  EXPECT_NE(planned_only.err.find("  tests of reused nodes to run: stg_orders (its tests changed)\n"),
            std::string::npos)
      << planned_only.err;
  EXPECT_NE(planned_only.out.find("\ntests of reused nodes\n"), std::string::npos) << planned_only.out;
  fs::remove(calls_file());
  const Value ran = json_of("state build --dbt-output capture", 1);
  const Value& result = member(ran, "result");
  EXPECT_EQ(reused_tests_of(result), std::vector<std::string>{"stg_orders checks_changed"});
  EXPECT_EQ(planned(result, "model.shop.stg_orders").substr(0, 6), "reuse ");
  const std::vector<std::vector<std::string>> builds = calls_of("build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(selected_by(builds[0]).empty()) << "only tests are selected";
  EXPECT_EQ(texts_of(member(member(member(result, "record"), "reused_tests"), "failed")),
            std::vector<std::string>{"model.shop.stg_orders"});
}

}  // namespace
