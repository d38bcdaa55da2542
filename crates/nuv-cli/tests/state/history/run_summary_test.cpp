/*
 * Feeds event sequences built in memory to `run_summary` and checks the folded result, with no
 * journal file involved. `RunScript` collects the events through chained calls and stamps them one
 * second apart, so expected times follow from an event's position in the chain. The tests pin down
 * how node states change, in what order nodes are listed, how repeated checks are merged and how
 * the totals treat missing or huge values.
 */
#include <nuv_cli/commands/state/history/run_summary.hpp>

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_cli::commands::state_plan {
namespace {

namespace events = nuv_sdk::contracts::run_events;
using events::CheckStatus;
using events::NodeRunStats;
using events::NodeRunStatus;
using events::RunEvent;
using events::RunEventKind;
using events::RunSummary;
using events::TestCounts;
using nuv_sdk::contracts::executor::ExecutionMode;

// Events of one run, each one second after the last.
class RunScript {
 public:
  // The time comes from the number of events already held, so it must be worked out before the
  // push: the first event is at 1000 ms, the eighth at 8000 ms. Returning the script itself is
  // what lets calls be chained.
  RunScript& add(RunEventKind kind, std::optional<std::string> scope = "shop/dev") {
    RunEvent event;
    event.run_id = "run-1";
    event.scope = std::move(scope);
    event.at = nuv_core::state::TimestampMs::from_millis(1'000 * static_cast<std::int64_t>(events_.size() + 1)).value();
    event.kind = std::move(kind);
    events_.push_back(std::move(event));
    return *this;
  }
  RunScript& started(std::vector<std::string> nodes) { return add({events::RunStarted{std::move(nodes), ExecutionMode::Build, true}}); }
  RunScript& queued(std::string node) { return add({events::NodeQueued{std::move(node)}}); }
  RunScript& running(std::string node, std::optional<std::string> thread = std::nullopt) {
    return add({events::NodeStarted{std::move(node), std::move(thread)}});
  }
  RunScript& finished(std::string node, NodeRunStats stats) { return add({events::NodeFinished{std::move(node), std::move(stats)}}); }
  RunScript& check(std::string name, std::vector<std::string> covers, CheckStatus status) {
    return add({events::CheckFinished{std::move(name), std::move(covers), status, std::nullopt, std::nullopt}});
  }
  RunScript& ended(events::RunOutcome outcome) { return add({events::RunFinished{outcome}}); }

  // Folding leaves the script as it is, so a test can fold, add more events and fold again from
  // the beginning.
  [[nodiscard]] RunSummary fold() const { return run_summary(events_); }
  // Mutable access lets a test change what `add` fills in the same way for each event, such as the
  // run id.
  std::vector<RunEvent>& events() { return events_; }

 private:
  std::vector<RunEvent> events_;
};

// Leaving `rows` out means the node did not report a count, which the totals treat differently
// from a reported 0.
NodeRunStats stats_of(NodeRunStatus status, std::optional<std::uint64_t> rows = std::nullopt) {
  NodeRunStats stats;
  stats.status = status;
  stats.rows_affected = rows;
  return stats;
}

// `get` gives null for a node the summary doesn't hold, so `node` must be one that the script has
// mentioned.
NodeRunStatus status_of(const RunSummary& summary, std::string_view node) { return summary.get(node)->stats.status; }

TEST(RunSummaryFold, NoEventsGiveTheEmptySummary) {
  const RunSummary summary = run_summary({});
  EXPECT_EQ(summary, RunSummary{});
  EXPECT_FALSE(summary.totals.rows_at_least);
  EXPECT_EQ(summary.totals.duration_ms, std::nullopt);
}

TEST(RunSummaryFold, FoldsAWholeRun) {
  NodeRunStats orders = stats_of(NodeRunStatus::Success, 10);
  orders.duration_ms = 900;
  RunScript script;
  // The eight events fall at 1 to 8 seconds, so the run lasts 8000 - 1000 = 7000 ms.
  // `model.orders` takes its start time of 4 seconds from the running event, and keeps it and the
  // thread although the finished stats carry neither. `model.items` failed without a row count,
  // which makes one unreported node and turns the total of 10 into a lower bound.
  script.started({"model.orders", "model.items"})
      .queued("model.orders")
      .queued("model.items")
      .running("model.orders", "Thread-1")
      .check("test.orders_id", {"model.orders"}, CheckStatus::Passed)
      .finished("model.orders", orders)
      .finished("model.items", stats_of(NodeRunStatus::Error))
      .ended(events::RunOutcome::Failed);
  const RunSummary summary = script.fold();

  nuv_core::json::Writer out;
  write_json(out, summary);
  EXPECT_EQ(out.text(),
            R"({"run_id":"run-1","scope":"shop/dev","mode":"build","live":true,"started_at":"1970-01-01T00:00:01.000Z",)"
            R"("finished_at":"1970-01-01T00:00:08.000Z","outcome":"failed","nodes":[)"
            R"({"node":"model.orders","requested":true,"stats":{"status":"success","started_at":"1970-01-01T00:00:04.000Z",)"
            R"("finished_at":null,"duration_ms":900,"compile_ms":null,"execute_ms":null,"rows_affected":10,"thread":"Thread-1",)"
            R"("error":null,"tests":{"passed":1,"failed":0,"warned":0,"skipped":0}}},)"
            R"({"node":"model.items","requested":true,"stats":{"status":"error","started_at":null,"finished_at":null,)"
            R"("duration_ms":null,"compile_ms":null,"execute_ms":null,"rows_affected":null,"thread":null,"error":null,"tests":null}}],)"
            R"("totals":{"duration_ms":7000,"by_status":{"success":1,"error":1},"rows_affected":10,"rows_unreported":1,"rows_at_least":true}})");
  // Checks are not part of the JSON compared above, so they are looked at in the summary itself.
  ASSERT_EQ(summary.checks.size(), 1u);
  EXPECT_EQ(summary.checks[0].check, "test.orders_id");
}

TEST(RunSummaryFold, AKilledRunKeepsItsUnfinishedNodes) {
  RunScript script;
  script.started({"a", "b"}).running("a");
  const RunSummary summary = script.fold();
  EXPECT_EQ(summary.outcome, std::nullopt);
  EXPECT_EQ(summary.finished_at, std::nullopt);
  EXPECT_EQ(summary.totals.duration_ms, std::nullopt);
  EXPECT_EQ(status_of(summary, "a"), NodeRunStatus::Running);
  EXPECT_EQ(status_of(summary, "b"), NodeRunStatus::Queued);
  // Running counts as unreported rows, queued does not.
  EXPECT_EQ(summary.totals.rows_unreported, 1u);
}

TEST(RunSummaryFold, RunFinishedMakesUnfinishedNodesUnknown) {
  RunScript script;
  // `a` was running and `b` still queued when the run ended, so both become unknown and both count
  // as unreported rows. `c` had already finished as skipped, so it keeps its status and adds
  // nothing to that count.
  script.started({"a", "b", "c"}).running("a").finished("c", stats_of(NodeRunStatus::Skipped)).ended(events::RunOutcome::Unknown);
  const RunSummary summary = script.fold();
  EXPECT_EQ(status_of(summary, "a"), NodeRunStatus::Unknown);
  EXPECT_EQ(status_of(summary, "b"), NodeRunStatus::Unknown);
  EXPECT_EQ(status_of(summary, "c"), NodeRunStatus::Skipped);
  EXPECT_EQ(summary.totals.count(NodeRunStatus::Unknown), 2u);
  EXPECT_EQ(summary.totals.rows_unreported, 2u);
}

TEST(RunSummaryFold, ALateQueuedEventDoesNotResetAFinishedNode) {
  RunScript script;
  // A queued event does move a running node back to queued. Only once a node has finished is its
  // status kept against a later queued event, which the second half checks.
  script.started({"a"}).running("a").queued("a");
  EXPECT_EQ(status_of(script.fold(), "a"), NodeRunStatus::Queued);
  script.finished("a", stats_of(NodeRunStatus::Success)).queued("a");
  EXPECT_EQ(status_of(script.fold(), "a"), NodeRunStatus::Success);
}

TEST(RunSummaryFold, UnrequestedNodesComeAfterTheRequestedOnes) {
  RunScript script;
  // Nodes are listed in the order they are first mentioned: `early`, `a`, `extra`, `b`. The second
  // `run_started` adds `b` at the end and leaves the place of `a` alone. It is the fourth event,
  // hence the start time of 4000 ms.
  script.queued("early").started({"a"}).finished("extra", stats_of(NodeRunStatus::Success)).started({"a", "b"});
  const RunSummary summary = script.fold();
  ASSERT_EQ(summary.nodes.size(), 4u);
  EXPECT_EQ(summary.nodes[0].node, "early");
  EXPECT_FALSE(summary.nodes[0].requested);
  EXPECT_TRUE(summary.nodes[1].requested);
  EXPECT_EQ(summary.nodes[2].node, "extra");
  EXPECT_FALSE(summary.nodes[2].requested);
  EXPECT_EQ(summary.nodes[3].node, "b");
  EXPECT_TRUE(summary.nodes[3].requested);
  // The later run_started set the start time again.
  EXPECT_EQ(summary.started_at->millis(), 4000);
}

TEST(RunSummaryFold, AStartedEventWithoutThreadClearsTheThread) {
  RunScript script;
  script.started({"a"}).running("a", "Thread-1").running("a");
  EXPECT_EQ(script.fold().get("a")->stats.thread, std::nullopt);
}

TEST(RunSummaryFold, ACheckReportedTwiceCountsOnce) {
  RunScript script;
  // The second report of `t` replaces the first, so the counts hold one pass and no failure. A
  // check that covers a node the run hasn't mentioned doesn't create that node.
  script.started({"a"})
      .running("a")
      .check("t", {"a", "nobody"}, CheckStatus::Failed)
      .check("t", {"a", "nobody"}, CheckStatus::Passed);
  const RunSummary summary = script.fold();
  EXPECT_EQ(summary.get("a")->stats.tests, (TestCounts{1, 0, 0, 0}));
  EXPECT_EQ(summary.get("nobody"), nullptr);
  EXPECT_EQ(summary.checks.size(), 1u);
}

TEST(RunSummaryFold, ChecksDuringARunAddToTheNodesOwnReport) {
  NodeRunStats reported = stats_of(NodeRunStatus::Success);
  // The node's own report has one failure and the two checks add two passes, giving {2, 1, 0, 0}.
  // Finishing must therefore merge the counts rather than overwrite those gathered while the node
  // ran.
  reported.tests = TestCounts{0, 1, 0, 0};
  RunScript script;
  script.started({"a"}).running("a").check("t1", {"a"}, CheckStatus::Passed).check("t2", {"a"}, CheckStatus::Passed).finished("a", reported);
  EXPECT_EQ(script.fold().get("a")->stats.tests, (TestCounts{2, 1, 0, 0}));
}

TEST(RunSummaryFold, DurationNeedsAnOrderedPairOfTimes) {
  RunScript script;
  // The end is at 1 second and the start at 2, so subtracting would give a negative duration; it
  // is left empty instead. The later `run_started` does not clear the outcome.
  script.ended(events::RunOutcome::Succeeded).started({});
  const RunSummary backwards = script.fold();
  EXPECT_EQ(backwards.totals.duration_ms, std::nullopt);
  EXPECT_EQ(backwards.outcome, events::RunOutcome::Succeeded);
}

TEST(RunSummaryFold, RowsZeroCountsAsReportedAndSkippedNodesAreNotUnreported) {
  RunScript script;
  script.started({"zero", "skipped", "big1", "big2"})
      .finished("zero", stats_of(NodeRunStatus::Success, 0))
      .finished("skipped", stats_of(NodeRunStatus::Skipped))
      .finished("big1", stats_of(NodeRunStatus::Success, std::numeric_limits<std::uint64_t>::max() - 1))
      .finished("big2", stats_of(NodeRunStatus::Success, 5));
  const RunSummary summary = script.fold();
  EXPECT_EQ(summary.totals.rows_unreported, 0u);
  EXPECT_FALSE(summary.totals.rows_at_least);
  EXPECT_EQ(summary.totals.rows_affected, std::numeric_limits<std::uint64_t>::max());
}

TEST(RunSummaryFold, TakesIdentityFromTheFirstEventsThatCarryIt) {
  RunScript script;
  // The first event has no scope, so the scope comes from the second, while the run id comes from
  // the first. The later, differing values are ignored.
  script.add({events::NodeQueued{"a"}}, std::nullopt).add({events::NodeQueued{"b"}}, "shop/prod").add({events::NodeQueued{"c"}}, "shop/dev");
  script.events()[1].run_id = "other";
  const RunSummary summary = script.fold();
  EXPECT_EQ(summary.run_id, "run-1");
  EXPECT_EQ(summary.scope, "shop/prod");
  // Without a `run_started` event there is no mode, and `live` stays at false.
  EXPECT_EQ(summary.mode, std::nullopt);
  EXPECT_FALSE(summary.live);
}

}  // namespace
}  // namespace nuv_cli::commands::state_plan
