/*
 * Checks how the state of a run is put together from single results. RunSummary lists nodes and
 * checks, and a NodeIndex kept beside it gives a node's position in the list and decides which
 * nodes a finished check can reach. A check adds to the test counts of the nodes it covers, and
 * finish_over merges a node's earlier statistics with its final ones. The summary's JSON and a
 * collector of emitted events are checked last.
 */
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_sdk::contracts::run_events {
namespace {

CheckSummary check_of(std::string name, std::vector<std::string> covers, CheckStatus status) {
  CheckSummary check;
  check.check = std::move(name);
  check.covers = std::move(covers);
  check.status = status;
  return check;
}

// No counts and counts of zero are different values, so tests defaults to none and not to
// TestCounts{}.
NodeRunStats stats_of(NodeRunStatus status, std::optional<TestCounts> tests = std::nullopt) {
  NodeRunStats stats;
  stats.status = status;
  stats.tests = tests;
  return stats;
}

TEST(RunSummaryNode, ReturnsTheSameEntryAndKeepsTheFirstRequested) {
  RunSummary summary;
  NodeIndex index;
  summary.node(index, "model.a", true).stats.status = NodeRunStatus::Running;
  // The second call passes false for requested, yet the flag stays true and the status set through
  // the first call is still there. So an existing entry is handed out as it is and isn't reset.
  NodeSummary& again = summary.node(index, "model.a", false);
  EXPECT_TRUE(again.requested);
  EXPECT_EQ(again.stats.status, NodeRunStatus::Running);
  ASSERT_EQ(summary.nodes.size(), 1u);
  EXPECT_EQ(summary.nodes[0].stats, stats_of(NodeRunStatus::Running));
  EXPECT_EQ(index.find("model.a"), std::optional<std::size_t>(0));
  // get points into the summary's own list and gives null for an unknown name.
  EXPECT_EQ(summary.get("model.a"), &summary.nodes[0]);
  EXPECT_EQ(summary.get("model.b"), nullptr);
}

TEST(RunSummaryCheckFinished, CountsOnlyNodesTheIndexKnows) {
  RunSummary summary;
  NodeIndex index;
  summary.node(index, "A", true);
  // `B` was not put into the index, so the check counts for `A` alone and creates no entry for
  // `B`.
  summary.check_finished(index, check_of("t1", {"A", "B"}, CheckStatus::Passed));
  EXPECT_EQ(summary.nodes.size(), 1u);
  // The four counts are passed, failed, warned and skipped, in that order.
  EXPECT_EQ(summary.nodes[0].stats.tests, (TestCounts{1, 0, 0, 0}));
  EXPECT_EQ(summary.get("B"), nullptr);
}

TEST(RunSummaryCheckFinished, ACheckFinishingTwiceCountsOnceWithItsLastStatus) {
  RunSummary summary;
  NodeIndex index;
  summary.node(index, "A", true);
  summary.check_finished(index, check_of("t1", {"A"}, CheckStatus::Failed));
  summary.check_finished(index, check_of("t2", {"A"}, CheckStatus::Unknown));
  // The new result for `t1` takes back the old one before it is counted: {0, 1, 0, 1} becomes {1,
  // 0, 0, 1}. The last 1 belongs to `t2`, whose unknown status counts as skipped.
  summary.check_finished(index, check_of("t1", {"A"}, CheckStatus::Passed));
  EXPECT_EQ(summary.nodes[0].stats.tests, (TestCounts{1, 0, 0, 1}));
  ASSERT_EQ(summary.checks.size(), 2u);
  // The later result replaces the earlier one in place, so `t1` stays ahead of `t2`.
  EXPECT_EQ(summary.checks[0], check_of("t1", {"A"}, CheckStatus::Passed));
  EXPECT_EQ(summary.check("t1"), &summary.checks[0]);
  EXPECT_EQ(summary.check("t3"), nullptr);
}

TEST(RunSummaryCheckFinished, TakingBackStopsAtZero) {
  // The node's own report replaced the counts the first result added: taking it back cannot go
  // below zero.
  RunSummary summary;
  NodeIndex index;
  summary.node(index, "A", true);
  summary.check_finished(index, check_of("t1", {"A"}, CheckStatus::Failed));
  summary.nodes[0].stats.tests = TestCounts{};
  // The list still says that `t1` failed, so one failure is taken back from a count that is now 0.
  // The counts are unsigned, and without the stop this would wrap round to 4294967295.
  summary.check_finished(index, check_of("t1", {"A"}, CheckStatus::Warned));
  EXPECT_EQ(summary.nodes[0].stats.tests, (TestCounts{0, 0, 1, 0}));
}

TEST(RunSummaryCheck, FindsChecksACallerAppendedWithoutTheIndex) {
  RunSummary summary;
  summary.checks.push_back(check_of("t1", {}, CheckStatus::Passed));
  ASSERT_NE(summary.check("t1"), nullptr);
  // This index is new and knows nothing of `t1`. If the check were looked up only there, it would
  // be appended a second time.
  NodeIndex index;
  summary.check_finished(index, check_of("t1", {}, CheckStatus::Failed));
  ASSERT_EQ(summary.checks.size(), 1u);
  EXPECT_EQ(summary.checks[0].status, CheckStatus::Failed);
}

TEST(FinishOver, AddsTestsOnlyOverAnUnfinishedEarlierEntry) {
  const NodeRunStats later = stats_of(NodeRunStatus::Success, TestCounts{0, 1, 0, 0});
  // Running is unfinished, so the counts add up: {2, 0, 0, 0} and {0, 1, 0, 0} give {2, 1, 0, 0}.
  // Over a finished Success the later counts replace the earlier ones.
  EXPECT_EQ(finish_over(stats_of(NodeRunStatus::Running, TestCounts{2, 0, 0, 0}), later).tests, (TestCounts{2, 1, 0, 0}));
  EXPECT_EQ(finish_over(stats_of(NodeRunStatus::Success, TestCounts{2, 0, 0, 0}), later).tests, (TestCounts{0, 1, 0, 0}));
  // When the later entry has no counts the earlier ones stay, whether that entry was unfinished,
  // as here, or finished, as with Error below.
  EXPECT_EQ(finish_over(stats_of(NodeRunStatus::Queued, TestCounts{2, 0, 0, 0}), stats_of(NodeRunStatus::Success)).tests,
            (TestCounts{2, 0, 0, 0}));
  EXPECT_EQ(finish_over(stats_of(NodeRunStatus::Error, TestCounts{2, 0, 0, 0}), stats_of(NodeRunStatus::Success)).tests,
            (TestCounts{2, 0, 0, 0}));
  // With no counts on either side the result is none, not four zeros.
  EXPECT_EQ(finish_over(stats_of(NodeRunStatus::Running), stats_of(NodeRunStatus::Success)).tests, std::nullopt);
  const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  // The sum stops at the largest 32-bit value; 5 more would otherwise wrap round to 4.
  EXPECT_EQ(finish_over(stats_of(NodeRunStatus::Running, TestCounts{most, 0, 0, 0}),
                        stats_of(NodeRunStatus::Success, TestCounts{5, 0, 0, 0}))
                .tests,
            (TestCounts{most, 0, 0, 0}));
}

TEST(FinishOver, TakesBlockersAndErrorOnlyForTheMatchingStatus) {
  NodeRunStats earlier = stats_of(NodeRunStatus::Running);
  // The earlier entry has both a blocker and an error, so each later status shows which it lets
  // through: Skipped the blocker, Error the error, Success neither.
  earlier.blocked_by = {"model.up"};
  earlier.error = ErrorSummary{};
  earlier.error->message = "boom";
  EXPECT_EQ(finish_over(earlier, stats_of(NodeRunStatus::Skipped)).blocked_by, earlier.blocked_by);
  EXPECT_TRUE(finish_over(earlier, stats_of(NodeRunStatus::Success)).blocked_by.empty());
  EXPECT_EQ(finish_over(earlier, stats_of(NodeRunStatus::Error)).error, earlier.error);
  EXPECT_EQ(finish_over(earlier, stats_of(NodeRunStatus::Success)).error, std::nullopt);
}

TEST(FinishOver, FillsAbsentFieldsFromEarlierAndKeepsPresentOnes) {
  NodeRunStats earlier = stats_of(NodeRunStatus::Running);
  earlier.started_at = TimestampMs::from_millis(1000).value();
  earlier.finished_at = TimestampMs::from_millis(2000).value();
  earlier.duration_ms = 1;
  earlier.compile_ms = 2;
  earlier.execute_ms = 3;
  earlier.rows_affected = 4;
  earlier.thread = "Thread-1";
  earlier.adapter = {{"a", "1"}};
  NodeRunStats later = stats_of(NodeRunStatus::Success);
  // execute_ms and adapter are set on both sides, to show that the later value wins.
  later.execute_ms = 30;
  later.adapter = {{"b", "2"}};
  NodeRunStats merged = finish_over(earlier, later);
  EXPECT_EQ(merged.status, NodeRunStatus::Success);
  EXPECT_EQ(merged.started_at, earlier.started_at);
  EXPECT_EQ(merged.finished_at, earlier.finished_at);
  EXPECT_EQ(merged.duration_ms, 1u);
  EXPECT_EQ(merged.compile_ms, 2u);
  EXPECT_EQ(merged.execute_ms, 30u);
  EXPECT_EQ(merged.rows_affected, 4u);
  EXPECT_EQ(merged.thread, "Thread-1");
  // The maps aren't merged key by key: `b` replaces the whole earlier map and `a` is gone. An
  // empty later map counts as absent, so the earlier one stays.
  EXPECT_EQ(merged.adapter, later.adapter);
  EXPECT_EQ(finish_over(earlier, stats_of(NodeRunStatus::Success)).adapter, earlier.adapter);
}

TEST(RunTotals, CountOfAnAbsentStatusIsZero) {
  RunTotals totals;
  totals.by_status[NodeRunStatus::Success] = 3;
  EXPECT_EQ(totals.count(NodeRunStatus::Success), 3u);
  EXPECT_EQ(totals.count(NodeRunStatus::Error), 0u);
}

TEST(RunSummaryJson, WritesTheFixedKeysAndLeavesChecksOut) {
  RunSummary summary;
  NodeIndex index;
  summary.node(index, "m", true);
  summary.check_finished(index, check_of("t", {"m"}, CheckStatus::Passed));
  // These totals are set by hand and needn't agree with the one node. They are given with unknown
  // first but written with queued first, so the output order doesn't depend on the order of
  // insertion.
  summary.totals.by_status = {{NodeRunStatus::Unknown, 1}, {NodeRunStatus::Queued, 2}};
  nuv_core::json::Writer out;
  write_json(out, summary);
  // The check `t` shows only as the passed count of `m`. The node was given no status and is
  // written as queued.
  EXPECT_EQ(out.text(),
            R"({"run_id":null,"scope":null,"mode":null,"live":false,"started_at":null,"finished_at":null,"outcome":null,)"
            R"("nodes":[{"node":"m","requested":true,"stats":{"status":"queued","started_at":null,"finished_at":null,)"
            R"("duration_ms":null,"compile_ms":null,"execute_ms":null,"rows_affected":null,"thread":null,"error":null,)"
            R"("tests":{"passed":1,"failed":0,"warned":0,"skipped":0}}}],)"
            R"("totals":{"duration_ms":null,"by_status":{"queued":2,"unknown":1},"rows_affected":0,"rows_unreported":0,"rows_at_least":false}})");
}

TEST(CollectedEvents, KeepsEventsInOrderAndHandsOutCopies) {
  CollectedEvents collected;
  EXPECT_TRUE(collected.events().empty());
  for (const char* node : {"a", "b", "c"}) {
    RunEvent event;
    event.run_id = "r";
    event.kind.value = NodeQueued{node};
    collected.emit(std::move(event));
  }
  std::vector<RunEvent> first = collected.events();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(std::get<NodeQueued>(first[2].kind.value).node, "c");
  // A second call must give the same list, so reading takes nothing out of the collector.
  EXPECT_EQ(collected.events(), first);
}

}  // namespace
}  // namespace nuv_sdk::contracts::run_events
