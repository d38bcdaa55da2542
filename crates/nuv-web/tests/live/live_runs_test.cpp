// The live runs: which journals count as running at a given wall-clock time, what each row says,
// and the documents of the live runs, a stream's end and the source status.

#include "dashboard/runs_sample.hpp"

#include <nuv_web/live/live_run.hpp>
#include <nuv_web/live/tail.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nuv_web::dashboard {
namespace {

using namespace runs_sample;
using events::ExecutionMode;
using events::NodeRunStatus;

// Checks which journals count as live runs, and the text of the live documents. The tests pass the
// current time in and set each journal's modification time, both measured from this fixed second,
// so results don't hang on the real clock. Events are dated a little before it. The modification
// time decides whether a run is recent and where it stands in the list, while the events inside
// decide whether it is finished, which scope it belongs to and what its row says.
constexpr std::int64_t k_wall = 1'700'000'000;

// The extra milliseconds let a test stand just short of a limit that is given in whole seconds.
std::chrono::system_clock::time_point wall(std::int64_t seconds, std::int64_t millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

// Event times are in milliseconds, hence the factor 1000. Passing `std::nullopt` as the scope
// gives an event without one, whereas leaving the argument out gives the sample's scope.
events::RunEvent started(std::string_view run, std::vector<std::string> nodes, ExecutionMode mode,
                         std::optional<std::string> scope = std::string(k_scope)) {
  return event(run, (k_wall - 100) * 1000, {events::RunStarted{std::move(nodes), mode, true}}, std::move(scope));
}

events::RunEvent node_done(std::string_view run, std::string node, NodeRunStatus status) {
  return event(run, (k_wall - 50) * 1000, {events::NodeFinished{std::move(node), finished(status, 0, 1)}});
}

events::RunEvent ended(std::string_view run) {
  return event(run, (k_wall - 10) * 1000, {events::RunFinished{events::RunOutcome::Succeeded}});
}

class LiveRunsTest : public JournalDir {
 protected:
  // Made anew for each call, so a test can change journals between two calls and see the result.
  [[nodiscard]] Dashboard dashboard() const { return Dashboard("shop", "dev").with_journals(journals()); }

  // Keeps the order of the rows, so the comparisons check the sorting as well as the choice of
  // runs.
  [[nodiscard]] std::vector<std::string> listed(std::chrono::system_clock::time_point now) const {
    std::vector<std::string> out;
    for (const live::LiveRun& run : dashboard().live_runs(now).runs) out.push_back(run.run_id);
    return out;
  }
};

// A dashboard without journals and one whose directory is empty must give the same document. The
// golden file then fixes the text for two runs.
TEST_F(LiveRunsTest, TheDocumentOfTwoRunsAndOfNone) {
  std::string none;
  Dashboard("shop", "dev").live_runs(wall(k_wall)).write(none);
  EXPECT_EQ(none, R"({"schema_version":2,"runs":[]})");
  std::string empty_dir;
  dashboard().live_runs(wall(k_wall)).write(empty_dir);
  EXPECT_EQ(empty_dir, none);

  // Of the four nodes named at the start, a succeeds, c fails, b is started but not finished, and
  // d isn't mentioned again. Node e is skipped without having been named, so the counts also meet
  // a node the start didn't announce.
  journal("run-build",
          {started("run-build", {"model.shop.a", "model.shop.b", "model.shop.c", "model.shop.d"}, ExecutionMode::Build),
           event("run-build", (k_wall - 90) * 1000, {events::NodeStarted{"model.shop.b", "Thread-1"}}),
           node_done("run-build", "model.shop.a", NodeRunStatus::Success),
           node_done("run-build", "model.shop.c", NodeRunStatus::Error),
           node_done("run-build", "model.shop.e", NodeRunStatus::Skipped)},
          k_wall - 30);
  // No start and no scope: the row has to be made from a single queued node.
  journal("run-bare", {event("run-bare", (k_wall - 60) * 1000, {events::NodeQueued{"model.shop.a"}}, std::nullopt)},
          k_wall - 40);
  std::string out;
  dashboard().live_runs(wall(k_wall)).write(out);
  nuv_testing::expect_golden("dashboard/live.json", out);
}

TEST_F(LiveRunsTest, SilenceOf599SecondsIsLiveAnd600IsNot) {
  journal("run-a", {started("run-a", {"model.shop.a"}, ExecutionMode::Run)}, k_wall);
  journal("run-b", {started("run-b", {"model.shop.a"}, ExecutionMode::Run)}, k_wall - 1000);
  // run-a has been silent for 599.9 seconds, under the limit of 600. run-b is 1000 seconds older
  // and is left out.
  EXPECT_EQ(listed(wall(k_wall + 599, 900)), (std::vector<std::string>{"run-a"}));
  EXPECT_EQ(listed(wall(k_wall + 600)), std::vector<std::string>{});
  // A file modified after `now` is as old as none.
  EXPECT_EQ(listed(wall(k_wall - 5)), (std::vector<std::string>{"run-a"}));
  // The walk stops at the first old journal: a later file that's recent isn't reached, and
  // nothing older is looked at.
  set_modified("run-a", k_wall - 2000);
  // The three journals are now 1000, 1500 and 2000 seconds old, for run-b, run-c and run-a in that
  // order.
  journal("run-c", {started("run-c", {"model.shop.a"}, ExecutionMode::Run)}, k_wall - 1500);
  EXPECT_EQ(listed(wall(k_wall)), std::vector<std::string>{});
}

TEST_F(LiveRunsTest, WhichJournalsAreListed) {
  // Nine recent unfinished journals: the eight newest.
  for (int index = 0; index < 9; ++index) {
    const std::string run = "run-" + std::to_string(index);
    // Each journal is one second older than the one before, so run-0 is the newest and run-8 the
    // one that falls outside the eight.
    journal(run, {started(run, {"model.shop.a"}, ExecutionMode::Build)}, k_wall - index);
  }
  std::vector<std::string> eight;
  for (int index = 0; index < 8; ++index) eight.push_back("run-" + std::to_string(index));
  EXPECT_EQ(listed(wall(k_wall)), eight);

  // A finished newest journal is passed over but counts towards the eight; so does one of
  // another scope; a journal of no scope is kept.
  journal("run-0", {started("run-0", {"model.shop.a"}, ExecutionMode::Build), ended("run-0")}, k_wall);
  // Differs from the others in its scope alone, so its place in the eight is used up without
  // giving a row.
  journal("run-1", {started("run-1", {"model.shop.a"}, ExecutionMode::Build, "shop/prod")}, k_wall - 1);
  journal("run-2", {started("run-2", {"model.shop.a"}, ExecutionMode::Build, std::nullopt)}, k_wall - 2);
  // Six rows, not eight: run-0 and run-1 took two of the places, and run-8 doesn't move up to fill
  // them.
  EXPECT_EQ(listed(wall(k_wall)),
            (std::vector<std::string>{"run-2", "run-3", "run-4", "run-5", "run-6", "run-7"}));

  // Equal modification times: by run id.
  set_modified("run-5", k_wall - 3);
  // run-5 now shares its time with run-3 and moves ahead of run-4, which is a second older. The
  // tie puts run-3 first.
  const std::vector<std::string> tied = listed(wall(k_wall));
  EXPECT_EQ(std::vector<std::string>(tied.begin(), tied.begin() + 3),
            (std::vector<std::string>{"run-2", "run-3", "run-5"}));
}

TEST_F(LiveRunsTest, ARunOfThreeQueuedTestsAndOneWithoutAStart) {
  // The start names three nodes and nothing follows, so the row counts three nodes with none
  // running, finished or failed.
  journal("run-t",
          {started("run-t", {"test.shop.a", "test.shop.b", "test.shop.c"}, ExecutionMode::Test)}, k_wall - 1);
  // Without a start there is no mode, command or start time, and the node count comes from the
  // nodes seen in the events, here one.
  journal("run-x", {node_done("run-x", "model.shop.a", NodeRunStatus::Success)}, k_wall - 2);
  const live::LiveRuns live = dashboard().live_runs(wall(k_wall));
  // Stops the test if a row is lacking, since the lines below index both. run-t comes first
  // because its journal is one second newer.
  ASSERT_EQ(live.runs.size(), 2U);
  const live::LiveRun& tests = live.runs[0];
  EXPECT_EQ(tests.nodes, 3U);
  EXPECT_EQ(tests.finished, 0U);
  EXPECT_EQ(tests.running, 0U);
  EXPECT_EQ(tests.failed, 0U);
  EXPECT_EQ(tests.mode, ExecutionMode::Test);
  EXPECT_EQ(tests.command, "nuv state test");
  const live::LiveRun& bare = live.runs[1];
  EXPECT_EQ(bare.mode, std::nullopt);
  EXPECT_EQ(bare.command, std::nullopt);
  EXPECT_EQ(bare.started_at, std::nullopt);
  EXPECT_EQ(bare.nodes, 1U);
  EXPECT_EQ(bare.finished, 1U);
}

// Collects the three ends and two source statuses, one per line, into a single text for one golden
// file.
TEST(LiveDocuments, EndsAndTheSourceStatus) {
  const live::End ends[] = {
      {"The run finished.", "finished", false, events::RunOutcome::Failed},
      {"Probably stopped: its journal doesn't say the run finished, and nothing was written for 10 minutes or more. "
       "A node that runs longer writes nothing meanwhile, so it may still be running.",
       "stopped", true, std::nullopt},
      {"The journal was replaced or got shorter, so this stream stopped. Reload to read it again.", "replaced", false,
       std::nullopt},
  };
  std::string out;
  for (const live::End& end : ends) {
    const nuv_core::json::Value value = live::to_value(end);
    nuv_core::json::Writer written;
    live::write_json(written, end);
    // An end can be turned into a JSON value or written straight to a writer. Both ways must give
    // the same text, so a member added to one has to be added to the other in the same place.
    EXPECT_EQ(written.text(), nuv_core::json::to_compact(value));
    out += nuv_core::json::to_compact(value) + "\n";
  }
  // Written first with just the generation set, then again with a source and an error, so the
  // golden file holds both forms.
  live::SourceStatus status;
  status.generation = 3;
  status.write(out);
  out += "\n";
  status.source = "target";
  // The quotes in the message make the writer escape them.
  status.last_error = "the manifest can't be read: \"x\"";
  status.write(out);
  out += "\n";
  nuv_testing::expect_golden("dashboard/live_end_and_version.json", out);
}

}  // namespace
}  // namespace nuv_web::dashboard
