/*
 * Checks how a run's journal is read and put into words: the text of a duration, the note that
 * sums up how a run ended, and the source that reads journal files and keeps what it read. The
 * first two go through tables of made-up values, so they touch no file and take the current time
 * as an argument. The source gets a scratch directory per test, in which run-a.jsonl is written,
 * extended, rewritten and removed between calls. Those tests compare shared pointers, because
 * getting the same pointer back shows that the file wasn't read again.
 */
#include <nuv_web/dashboard/journal.hpp>

#include <nuv_sdk/contracts/run_events.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nuv_web::dashboard::journal {
namespace {

namespace events = nuv_sdk::contracts::run_events;
using events::NodeRunStatus;
using events::RunOutcome;

// Below a minute the value is rounded to tenths: 1949 ms gives 1.9s and 1950 ms gives 2.0s. The
// unit is chosen before rounding, so 59950 ms reads 60.0s and not 1m 00s. From 60000 ms on, whole
// seconds are rounded: 119499 ms gives 1m 59s, 119500 ms gives 2m 00s. Minutes don't roll over
// into hours.
TEST(JournalDuration, RoundsHalfUpToTenthsThenToSeconds) {
  // The largest value guards against overflow: adding 500 to it before dividing by 1000 would wrap
  // round to a tiny duration.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0ms"},           {999, "999ms"},        {1000, "1.0s"},      {1949, "1.9s"},
      {1950, "2.0s"},       {59949, "59.9s"},      {59950, "60.0s"},    {60000, "1m 00s"},
      {119499, "1m 59s"},   {119500, "2m 00s"},    {3723000, "62m 03s"},
      {std::numeric_limits<std::uint64_t>::max(), "307445734561825m 52s"},
  };
  for (const auto& [millis, text] : cases) EXPECT_EQ(duration(millis), text) << millis;
}

// The default modification time equals the table's `now` below, so a case written as `now + 600`
// means 600 seconds of silence.
JournalRun run_with(std::optional<RunOutcome> outcome, std::map<NodeRunStatus, std::uint64_t> counts,
                    std::uint64_t unreadable = 0, std::int64_t modified_seconds = 1'000'000) {
  JournalRun run;
  run.run.outcome = outcome;
  run.run.totals.by_status = std::move(counts);
  run.unreadable_lines = unreadable;
  // Negative seconds are allowed and give a file time before the epoch.
  run.modified = std::chrono::system_clock::time_point(std::chrono::seconds(modified_seconds));
  return run;
}

// Without an outcome the file's age decides. With one, the node counts and unreadable lines can
// still overrule what the executor said: a success with failed nodes reads as failed, and one with
// unresolved nodes or unreadable lines as unknown.
TEST(JournalOutcomeNote, FollowsTheOrderOfItsRules) {
  constexpr std::int64_t now = 1'000'000;
  struct Case {
    std::string_view name;
    JournalRun run;
    std::int64_t now;
    OutcomeNote want;
  };
  // The switch between the two texts is inclusive: 600 seconds of silence gives this one, 599 the
  // next.
  const std::string stopped =
      "Probably stopped: no event for over 10 minutes, and its journal doesn't say it finished. A node that runs longer "
      "than that writes nothing meanwhile, so it may still be running.";
  const std::string running =
      "Running or stopped without finishing: its journal doesn't say it finished, and it changed in the last 10 minutes.";
  // Two rows pin odd clocks. A file modified in the future has a negative age, which must count as
  // recent and not wrap to a huge one. A file from 5000 seconds before the epoch, asked about at
  // 599, would be 5599 seconds old by plain subtraction; the expected note fits a file time raised
  // to 0, which makes it 599.
  const Case cases[] = {
      {"silent 600 s", run_with(std::nullopt, {}), now + 600, {stopped, "unknown", true}},
      {"silent 599 s", run_with(std::nullopt, {}), now + 599, {running, "unfinished", false}},
      {"modified in the future", run_with(std::nullopt, {}), now - 5000, {running, "unfinished", false}},
      {"modified before the epoch", run_with(std::nullopt, {}, 0, -5000), 599, {running, "unfinished", false}},
      {"failed with successes", run_with(RunOutcome::Failed, {{NodeRunStatus::Error, 2}, {NodeRunStatus::Success, 5}}), now,
       {"Its journal says the run failed: 2 failed, 5 succeeded.", "partial", false}},
      {"succeeded with failed nodes only", run_with(RunOutcome::Succeeded, {{NodeRunStatus::Error, 3}}), now,
       {"The executor said the run succeeded, but its journal has failed nodes: 3 failed, and no node succeeded.",
        "failed", false}},
      {"failed without failed nodes", run_with(RunOutcome::Failed, {{NodeRunStatus::Skipped, 4}}), now,
       {"Its journal says the run failed, though no node failed itself: 4 skipped, or a test failed.", "failed", false}},
      {"ended unknown", run_with(RunOutcome::Unknown, {{NodeRunStatus::Success, 1}}), now,
       {"Its journal says the run ended, but not how: it isn't read as a success.", "unknown", false}},
      {"succeeded cleanly", run_with(RunOutcome::Succeeded, {{NodeRunStatus::Success, 1}}), now,
       {"Its journal says the run succeeded, and every node did.", "succeeded", false}},
      {"succeeded with queued nodes and an unreadable line",
       run_with(RunOutcome::Succeeded, {{NodeRunStatus::Queued, 2}}, 1), now,
       {"The executor said the run succeeded, but 2 node(s) have no outcome in and 1 line(s) couldn't be read from its "
        "journal: not read as a success.",
        "unknown", false}},
      {"succeeded with an unreadable line only", run_with(RunOutcome::Succeeded, {}, 3), now,
       {"The executor said the run succeeded, but 3 line(s) couldn't be read from its journal: not read as a success.",
        "unknown", false}},
      {"succeeded with nodes left running",
       run_with(RunOutcome::Succeeded, {{NodeRunStatus::Running, 1}, {NodeRunStatus::Unknown, 1}}), now,
       {"The executor said the run succeeded, but 2 node(s) have no outcome in its journal: not read as a success.",
        "unknown", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_note(c.run, c.now), c.want) << c.name;
}

class JournalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("nuv-journal-source-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    source_.journals = nuv_sdk::run_journal::Journals{dir_};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Goes through the contract's own serialiser, so the reader gets lines in the real format. The
  // run id has to match the file name used by write().
  static std::string line_of(events::RunEventKind kind) {
    events::RunEvent event;
    event.run_id = "run-a";
    event.at = events::TimestampMs::parse("2025-03-04T10:15:30.250Z").value();
    event.kind = std::move(kind);
    return events::to_json_line(event) + "\n";
  }
  // Replaces the file unless given std::ios::app. The stream is a temporary, so it is flushed and
  // closed before the next statement reads the file.
  void write(std::string_view text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(dir_ / "run-a.jsonl", std::ios::binary | std::ios::out | mode) << text;
  }

  std::filesystem::path dir_;
  JournalSource source_;
};

TEST_F(JournalSourceTest, ReadsAgainOnlyWhenTheFileChanges) {
  write(line_of({events::RunStarted{{"model.shop.a"}, events::ExecutionMode::Build, true}}));
  std::shared_ptr<const JournalRun> first = source_.run_of("run-a");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->run.outcome);
  // Nothing touched the file, so the very same object must come back.
  EXPECT_EQ(source_.run_of("run-a"), first);

  // Appended: larger, so read again.
  write(line_of({events::RunFinished{RunOutcome::Succeeded}}) + "garbage\n", std::ios::app);
  std::shared_ptr<const JournalRun> second = source_.run_of("run-a");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->run.outcome, RunOutcome::Succeeded);
  // A line that can't be parsed is counted, and the finish event before it still takes effect.
  EXPECT_EQ(second->unreadable_lines, 1u);
  EXPECT_EQ(first->run.outcome, std::nullopt);  // a view keeps the run it had

  // Rewritten in place with the same size and modification time: served from the cache.
  const auto modified = std::filesystem::last_write_time(dir_ / "run-a.jsonl");
  // Size and time are both taken before the rewrite, which would change the time.
  const auto size = std::filesystem::file_size(dir_ / "run-a.jsonl");
  // One byte less of spaces plus the newline gives exactly the old size.
  write(std::string(size - 1, ' ') + "\n");
  std::filesystem::last_write_time(dir_ / "run-a.jsonl", modified);
  // The file now holds blanks alone, so getting the succeeded run back proves that size and
  // modification time decide whether it is read.
  EXPECT_EQ(source_.run_of("run-a"), second);
}

TEST_F(JournalSourceTest, ListingPrunesRunsWhoseFilesAreGone) {
  write(line_of({events::NodeQueued{"model.shop.a"}}));
  ASSERT_NE(source_.run_of("run-a"), nullptr);
  ASSERT_EQ(source_.list_runs().size(), 1u);
  EXPECT_EQ(source_.cache->runs.size(), 1u);
  std::filesystem::remove(dir_ / "run-a.jsonl");
  // This call does the pruning, so it has to come before the look into the cache.
  EXPECT_TRUE(source_.list_runs().empty());
  EXPECT_TRUE(source_.cache->runs.empty());
  EXPECT_EQ(source_.run_of("run-a"), nullptr);
  EXPECT_EQ(source_.run_of("../run-a"), nullptr);
  // A source without a directory answers with null and an empty list and doesn't fail.
  EXPECT_EQ(JournalSource{}.run_of("run-a"), nullptr);
  EXPECT_TRUE(JournalSource{}.list_runs().empty());
}

}  // namespace
}  // namespace nuv_web::dashboard::journal
