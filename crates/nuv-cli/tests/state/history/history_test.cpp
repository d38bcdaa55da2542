// `state history`: which recorded states surround a run, the refusals of `--run`, and the views of
// the snapshot list and of one run read back from its journal.

#include <nuv_cli/present/backend/plain.hpp>

#include "commands/state/history/command.hpp"
#include "state_support.hpp"

#include <gtest/gtest.h>

namespace nuv_cli::commands::state_plan {
namespace {

namespace fs = std::filesystem;
using nuv_core::state::SnapshotId;
using nuv_core::state::Timestamp;
using nuv_core::state::TimestampMs;
using nuv_sdk::contracts::state_store::SnapshotSummary;
using state_support::run_nuv;
using state_support::ScratchDir;
using state_support::write_file;

// Builds a summary with a fixed node count of 3. created_at must be a valid timestamp, because the
// parse result is dereferenced unchecked; without a parent the field keeps its default, which
// marks the first snapshot of a scope.
SnapshotSummary snapshot(std::uint64_t id, std::optional<std::uint64_t> parent, std::string_view created_at,
                         std::string run_id) {
  SnapshotSummary summary;
  summary.id = SnapshotId{id};
  if (parent) summary.parent = SnapshotId{*parent};
  summary.created_at = *Timestamp::parse(created_at);
  summary.run_id = std::move(run_id);
  summary.nodes = 3;
  return summary;
}

TEST(StatesAround, PickedFromTheRunsIdOrItsStartTime) {
  // Newest first, as the store lists them.
  const std::vector<SnapshotSummary> history = {
      snapshot(5, 4, "2026-03-01T12:00:00Z", "later"),
      snapshot(4, 3, "2026-03-01T11:00:00Z", "run-b"),
      snapshot(3, 2, "2026-03-01T10:00:00Z", "same-second"),
      snapshot(2, 1, "2026-03-01T10:00:00Z", "run-b"),
      snapshot(1, std::nullopt, "2026-03-01T09:00:00Z", "first"),
  };
  // Start times carry milliseconds while the snapshots above are given in whole seconds, which is
  // what makes the same-second case below possible.
  const auto at = [](std::string_view text) { return std::optional(*TimestampMs::parse(text)); };
  struct Case {
    std::string_view name;
    std::optional<std::string> run_id;
    std::optional<TimestampMs> started;
    // The first member is the state before the run, the second the state the run recorded; either
    // can be empty.
    StatesAround want;
  };
  // `run-b` recorded snapshots 4 and 2, so the newest, 4, is the state after and its parent, 3,
  // the state before. `failed-run` recorded none, so the start time decides: at 11:30 the newest
  // earlier snapshot is 4, made at 11:00. A start at 10:00:00.900 follows both snapshots of
  // 10:00:00, and the higher id, 3, wins. The last two cases show that a run id and a start time
  // are both required: without a start time, even the recorded `run-b` gives an empty result.
  const Case cases[] = {
      {"recorded: its newest snapshot and that one's parent", "run-b", at("2026-03-01T10:59:00Z"),
       {SnapshotId{3}, SnapshotId{4}}},
      {"recorded as a scope's first snapshot: nothing before", "first", at("2026-03-01T08:59:00Z"),
       {std::nullopt, SnapshotId{1}}},
      {"not recorded: the newest made before it started", "failed-run", at("2026-03-01T11:30:00Z"),
       {SnapshotId{4}, std::nullopt}},
      {"not recorded, started in the second two snapshots were made: the later of them", "failed-run",
       at("2026-03-01T10:00:00.900Z"), {SnapshotId{3}, std::nullopt}},
      {"not recorded, started before any snapshot", "failed-run", at("2026-03-01T08:00:00Z"), {}},
      {"no run id", std::nullopt, at("2026-03-01T11:30:00Z"), {}},
      {"no start time", "run-b", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(states_around(history, c.run_id, c.started), c.want);
  }
}

// Runs the command against a scratch directory where no state database is set up. Journals are
// written by hand, so these tests show what `--run` gets from a journal alone.
class RunHistory : public ::testing::Test {
 protected:
  fs::path state_db() const { return scratch_ / "state.db"; }
  // The journal directory is the full database file name with `.runs` added, so it sits beside the
  // database and not inside a directory named after it.
  fs::path journal(std::string_view run_id) const {
    return scratch_ / "state.db.runs" / (std::string(run_id) + ".jsonl");
  }
  state_support::Run history(std::vector<std::string> words) const {
    // Both paths are given explicitly, so the command works inside the scratch directory instead
    // of on its default locations. The caller's words are appended last, and may include general
    // options such as `--json`.
    std::vector<std::string> args = {"state", "history", "--state-db", state_db().string(), "--target-dir",
                                     (scratch_ / "target").string()};
    args.insert(args.end(), words.begin(), words.end());
    return run_nuv(args);
  }
  // Names the same directory as journal(), in the wording that both refusals of `--run` end with.
  std::string journals_hint() const {
    return fmt::format(
        "  hint: journals are kept beside the state database, in {}.runs, for the 50 most recent runs that ran dbt\n",
        state_db().string());
  }
  ScratchDir scratch_;
};

TEST_F(RunHistory, RunIdsThatCantNameAJournalAreRefusedEscaped) {
  // `run_id` is passed to the command as it is, while `shown` is the escaped form expected in the
  // message.
  struct Case {
    std::string run_id;
    std::string_view shown;
  };
  const Case cases[] = {
      {"a/b", "a/b"},         {"two words", "two words"}, {"..", ".."},
      {"tab\there", "tab\\there"}, {"line\nfeed\r", "line\\nfeed\\r"}, {"quo\"te's\\", "quo\\\"te\\'s\\\\"},
      {"bell\x07", "bell\\u{7}"},  {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const state_support::Run run = history({"--run", c.run_id});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, fmt::format("error[NUV-E0403]: `{}` isn't a run id\n", c.shown) + journals_hint());
  }
  // The id is refused without a state database being created.
  EXPECT_FALSE(fs::exists(state_db()));
}

TEST_F(RunHistory, AnUnknownRunHasNoJournal) {
  // `run-9` is a valid id, so it gets past the check above and fails only because no such journal
  // exists.
  const state_support::Run run = history({"--run", "run-9"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error[NUV-E0403]: run run-9 has no journal\n" + journals_hint());
}

// The journal holds one JSON object per line. The line feed is a separate ordinary literal because
// a raw string would keep the backslash and the n as two characters.
constexpr std::string_view k_started =
    R"({"schema_version":{"major":1,"minor":2},"run_id":"run-1","scope":"shop/dev","at":"2026-03-01T09:30:00.125Z",)"
    R"("kind":"run_started","nodes":["model.shop.stg_orders","model.shop.orders"],"mode":"build","live":true})"
    "\n";
// One node starts and finishes, then a second one, orders, starts without ever finishing and
// without a thread. Together with the missing end of the run, this is the journal of a run that
// stopped midway.
constexpr std::string_view k_stg_orders =
    R"({"schema_version":{"major":1,"minor":2},"run_id":"run-1","scope":"shop/dev","at":"2026-03-01T09:30:01.125Z",)"
    R"("kind":"node_started","node":"model.shop.stg_orders","thread":"Thread-1"})"
    "\n"
    R"({"schema_version":{"major":1,"minor":2},"run_id":"run-1","scope":"shop/dev","at":"2026-03-01T09:30:02.125Z",)"
    R"("kind":"node_finished","node":"model.shop.stg_orders","stats":{"status":"success",)"
    R"("started_at":"2026-03-01T09:30:01.000Z","finished_at":"2026-03-01T09:30:02.200Z","duration_ms":1200,)"
    R"("compile_ms":80,"execute_ms":1100,"rows_affected":1500,"thread":"Thread-1","error":null,"tests":null}})"
    "\n"
    R"({"schema_version":{"major":1,"minor":2},"run_id":"run-1","scope":"shop/dev","at":"2026-03-01T09:30:02.125Z",)"
    R"("kind":"node_started","node":"model.shop.orders","thread":null})"
    "\n";
// The last line, cut short when the run was killed.
constexpr std::string_view k_cut = R"({"schema_version":{"major":1,"minor":2},"run_id":"run-1","sco)";

TEST_F(RunHistory, AKilledRunReadsAsUnfinishedAndCountsItsCutLine) {
  // The cut line has neither its closing brace nor a line feed, so it is the one line counted as
  // unreadable; the complete lines before it still count.
  write_file(journal("run-1"), std::string(k_started) + std::string(k_stg_orders) + std::string(k_cut));
  const state_support::Run run = history({"--output", "plain", "--run", "run-1"});
  EXPECT_EQ(run.status, 0) << run.err;
  // One node finished and one only started, giving 1 built and 1 running. The 1500 rows are a
  // lower bound because orders never reported any, and the total time is a dash because no end was
  // recorded. The node's 1.2s is its duration_ms of 1200, the null thread becomes a dash, and the
  // start time is shown without its milliseconds.
  EXPECT_EQ(run.out, fmt::format("Run\n"
                                 "\n"
                                 "run: run-1\n"
                                 "scope: shop/dev\n"
                                 "started: 2026-03-01T09:30:00Z\n"
                                 "outcome: still running, or stopped without finishing\n"
                                 "totals: time — · 1 built · 1 running\n"
                                 "rows: at least 1500 (1 node didn't report rows)\n"
                                 "stats: reported as it ran\n"
                                 "journal: {}\n"
                                 "\n"
                                 "node\tresult\ttook\trows\tthread\tdetail\n"
                                 "stg_orders\tbuilt\t1.2s\t1500\tThread-1\t\n"
                                 "orders\trunning\t—\t—\t—\t\n"
                                 "\n"
                                 "warning: 1 line(s) of the journal couldn't be read: written by a newer NUV, or cut "
                                 "short when the run stopped\n",
                                 journal("run-1").string()));
  // Only the journal was read: no state database was made.
  EXPECT_FALSE(fs::exists(state_db()));
}

TEST_F(RunHistory, JsonKeysInOrder) {
  // A start followed directly by a successful end, with no node events between them, is enough for
  // a finished run.
  write_file(journal("run-1"), std::string(k_started) +
                                   R"({"schema_version":{"major":1,"minor":2},"run_id":"run-1","scope":"shop/dev",)"
                                   R"("at":"2026-03-01T09:30:05.125Z","kind":"run_finished","outcome":"succeeded"})"
                                   "\n");
  const state_support::Run run = history({"--json", "--run", "run-1"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto document = nuv_core::json::parse(run.out);
  ASSERT_TRUE(document.has_value()) << run.out;
  const nuv_core::json::Value* result = document->find("result");
  ASSERT_NE(result, nullptr);
  std::vector<std::string> keys;
  for (const nuv_core::json::Member& member : *result->as_object()) keys.emplace_back(member.key.view());
  // Comparing the whole list fixes the order of the keys too, and shows that `failures` is present
  // even when there are none.
  EXPECT_EQ(keys, (std::vector<std::string>{"state_db", "journal", "unreadable_lines", "run", "failures"}));
  EXPECT_EQ(*result->find("run")->find("outcome")->as_string(), "succeeded");
  // A run without failures gives an empty array, not null.
  EXPECT_EQ(result->find("failures")->as_array()->size(), 0U);
}

TEST(HistoryReport, ViewAndJson) {
  // The report is filled in by hand, so both renderings are checked without a command, a database
  // or a journal.
  HistoryReport report;
  report.state_db = ".nuv/state.db";
  report.scope = "shop/dev";
  RunStats stats;
  stats.outcome = nuv_sdk::contracts::run_events::RunOutcome::Succeeded;
  // 61,000 ms is one minute and one second, shown as `1m 01s` in the table and as the plain number
  // in the JSON.
  stats.duration_ms = 61'000;
  stats.live = true;
  stats.totals.duration_ms = 61'000;
  stats.totals.rows_affected = 12;
  // The second snapshot has neither a parent nor run stats. In the table the missing parent is a
  // hyphen and the missing stats are long dashes; in the JSON both are null.
  report.snapshots = {{snapshot(2, 1, "2026-03-01T10:00:00Z", "run-b"), stats},
                      {snapshot(1, std::nullopt, "2026-03-01T09:00:00Z", "recorded"), std::nullopt}};
  std::string view;
  present::backend::plain::render(report.view(), view);
  EXPECT_EQ(view,
            "State history of shop/dev\n"
            "\n"
            "snapshot\tafter\trecorded\trun\toutcome\tnodes\ttook\trows\n"
            "2\t1\t2026-03-01T10:00:00Z\trun-b\tsucceeded\t3\t1m 01s\t12\n"
            "1\t-\t2026-03-01T09:00:00Z\trecorded\t—\t3\t—\t—\n");
  nuv_core::json::Writer out(false);
  report.write_json(out);
  // The exact text fixes the key order and the defaults of what was left unset: an empty
  // `by_status`, no unreported rows, and a row count that isn't marked as a lower bound.
  EXPECT_EQ(out.take(),
            R"({"state_db":".nuv/state.db","scope":"shop/dev","snapshots":[)"
            R"({"id":2,"parent":1,"created_at":"2026-03-01T10:00:00Z","run_id":"run-b","nodes":3,)"
            R"("run_stats":{"outcome":"succeeded","duration_ms":61000,"live":true,"totals":{"duration_ms":61000,)"
            R"("by_status":{},"rows_affected":12,"rows_unreported":0,"rows_at_least":false}}},)"
            R"({"id":1,"parent":null,"created_at":"2026-03-01T09:00:00Z","run_id":"recorded","nodes":3,"run_stats":null}]})");
}

// With no snapshots the column headings still appear, so the plain output keeps its shape for
// whoever reads it line by line.
TEST(HistoryReport, AnEmptyListIsAHeadingAndAnEmptyTable) {
  HistoryReport report;
  report.scope = "shop/dev";
  std::string view;
  present::backend::plain::render(report.view(), view);
  EXPECT_EQ(view, "State history of shop/dev\n\nsnapshot\tafter\trecorded\trun\toutcome\tnodes\ttook\trows\n");
}

}  // namespace
}  // namespace nuv_cli::commands::state_plan
