/*
 * Exercises the journal from both ends: `JournalSink` writes run events to a file per run,
 * `read_journal` reads them back, and `prune_journals` limits how many files stay. The file is
 * made when `run_started` arrives, and old journals are pruned at that point to make room for it.
 * When a journal can't be made, the sink keeps one warning and has no path, so the tests look at
 * both along with what is on disk.
 */
#include "commands/state/journal/journal.hpp"

#include <nuv_testing/golden_file.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "state_support.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace nuv_cli::commands::run_journal {
namespace {

namespace fs = std::filesystem;
namespace events = nuv_sdk::contracts::run_events;
using nuv_sdk::contracts::executor::ExecutionMode;

using TempDir = state_support::ScratchDir;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file is written before its time is set, because writing would move the time to now. Times
// are cut to whole seconds. A failed assertion here returns from this helper, not from the calling
// test.
void touch(const fs::path& path, std::chrono::system_clock::time_point modified) {
  std::ofstream(path, std::ios::binary) << "";
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch()).count();
  const timespec times[2] = {{since_epoch, 0}, {since_epoch, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// `second` shifts the event from a fixed base time, so expected output doesn't depend on the
// clock. The extra 125 ms make sure that a fraction of a second survives writing and reading.
events::RunEvent event_of(events::RunEventKind kind, std::string run_id = "run-1", std::int64_t second = 0) {
  events::RunEvent event;
  event.run_id = std::move(run_id);
  event.scope = "shop/dev";
  event.at = *nuv_core::state::TimestampMs::from_millis(1'772'357'400'000 + second * 1'000 + 125);
  event.kind = std::move(kind);
  return event;
}

events::RunEvent started(std::string run_id = "run-1") {
  return event_of({events::RunStarted{{"model.shop.stg_orders", "model.shop.orders"}, ExecutionMode::Build, true}},
                  std::move(run_id));
}

// Every kind once, with every optional member present somewhere and absent somewhere else.
std::vector<events::RunEvent> whole_run() {
  // `built` fills the timing, row, adapter, thread and test members, while `skipped` leaves them
  // out and has `blocked_by` instead. Between them both forms of these members get written.
  events::NodeRunStats built;
  built.status = events::NodeRunStatus::Success;
  built.started_at = *nuv_core::state::TimestampMs::from_millis(1'772'357'401'000);
  built.finished_at = *nuv_core::state::TimestampMs::from_millis(1'772'357'402'200);
  built.duration_ms = 1'200;
  built.compile_ms = 80;
  built.execute_ms = 1'100;
  built.rows_affected = 1'500;
  built.adapter = {{"query_id", "01b2"}, {"bytes", "4096"}};
  built.thread = "Thread-1";
  built.tests = events::TestCounts{3, 0, 0, 0};

  events::NodeRunStats skipped;
  skipped.status = events::NodeRunStatus::Skipped;
  skipped.blocked_by = {"model.shop.stg_orders"};

  events::ErrorSummary error;
  error.kind = "Database Error";
  error.message = "column amount does not exist";
  error.details_at = "logs/dbt.log";
  error.line = 3;

  return {
      started(),
      event_of({events::NodeQueued{"model.shop.stg_orders"}}, "run-1", 1),
      event_of({events::NodeStarted{"model.shop.stg_orders", "Thread-1"}}, "run-1", 1),
      event_of({events::NodeStarted{"model.shop.orders", std::nullopt}}, "run-1", 2),
      event_of({events::NodeFinished{"model.shop.stg_orders", built}}, "run-1", 2),
      event_of(
          {events::CheckFinished{"not_null_orders_id", {"model.shop.orders"}, events::CheckStatus::Failed, 2, error}},
          "run-1", 3),
      event_of({events::CheckFinished{
                   "unique_orders_id", {"model.shop.orders"}, events::CheckStatus::Passed, std::nullopt, std::nullopt}},
               "run-1", 3),
      event_of({events::NodeFinished{"model.shop.orders", skipped}}, "run-1", 4),
      event_of({events::RunFinished{events::RunOutcome::Failed}}, "run-1", 5),
  };
}

TEST(JournalSink, WritesOneCompactLinePerEventInKeyOrder) {
  TempDir dir;
  const fs::path state_db = dir.path() / ".nuv" / "state.db";
  JournalSink sink(state_db);
  // The events are moved into the sink, so the comparison further down calls `whole_run` again.
  // That works because the function gives equal events on each call.
  for (events::RunEvent& event : whole_run()) sink.emit(std::move(event));
  const fs::path expected = dir.path() / ".nuv" / "state.db.runs" / "run-1.jsonl";
  EXPECT_EQ(sink.journal_path(), expected);
  EXPECT_EQ(sink.warning(), std::nullopt);
  nuv_testing::expect_golden("state/journal/whole_run.jsonl", read_text(expected));

  // What was written reads back as it was emitted.
  auto read = read_journal(expected);
  // There are two layers to unwrap: the outer one fails when the file can't be read, the inner one
  // is empty when there is no file.
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->events, whole_run());
  EXPECT_EQ((*read)->unreadable_lines, 0U);
}

TEST(JournalSink, DropsWhatComesBeforeRunStartedAndWritesASecondOne) {
  TempDir dir;
  JournalSink sink(dir.path() / "state.db");
  // No file is open before `run_started`, so this event is lost and there is still no path. Of the
  // two starts that follow, the second is written to the same file as an ordinary event.
  sink.emit(event_of({events::NodeQueued{"model.shop.orders"}}));
  EXPECT_EQ(sink.journal_path(), std::nullopt);
  sink.emit(started());
  sink.emit(started());
  const auto read = read_journal(*sink.journal_path());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->events, (std::vector<events::RunEvent>{started(), started()}));
}

TEST(JournalSink, ARunIdThatCantNameAFileGetsNoJournalAndStaysStopped) {
  TempDir dir;
  JournalSink sink(dir.path() / "state.db");
  sink.emit(started("../a"));
  // `run-2` would be a usable name, but the sink has already given up. The warning still speaks of
  // the first id, and not even the journal directory is made.
  sink.emit(started("run-2"));
  EXPECT_EQ(sink.warning(), "the run id `../a` can't name a file, so this run has no journal");
  EXPECT_EQ(sink.journal_path(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "state.db.runs"));
}

TEST(JournalSink, ControlCharactersOfARunIdAreEscapedInTheWarning) {
  TempDir dir;
  JournalSink sink(dir.path() / "state.db");
  // The id holds a quote, a backslash and a newline. In the warning each turns into a
  // two-character escape, so the message stays on one line.
  sink.emit(started("a\"b\\c\nd"));
  EXPECT_EQ(sink.warning(), "the run id `a\\\"b\\\\c\\nd` can't name a file, so this run has no journal");
}

TEST(JournalSink, ADirectoryThatCantBeMadeStopsTheSink) {
  TempDir dir;
  // A plain file stands where a parent directory would be needed, so creating the journal
  // directory below it fails with the system's "Not a directory".
  std::ofstream(dir.path() / "plain", std::ios::binary) << "not a directory";
  JournalSink sink(dir.path() / "plain" / "state.db");
  sink.emit(started());
  EXPECT_EQ(sink.warning(), fmt::format("can't create `{}` for run journals: Not a directory",
                                        (dir.path() / "plain" / "state.db.runs").string()));
  EXPECT_EQ(sink.journal_path(), std::nullopt);
}

TEST(JournalSink, ASecondExecutionWithTheSameRunIdLeavesTheFirstJournalAlone) {
  TempDir dir;
  const fs::path state_db = dir.path() / "state.db";
  JournalSink first(state_db);
  first.emit(started());
  const fs::path path = *first.journal_path();
  const std::string before = read_text(path);

  // The file must be created exclusively: opening the existing one would mix or wipe the first
  // run's events. The later `run_finished` checks that the stopped sink doesn't write to that file
  // either.
  JournalSink second(state_db);
  second.emit(started());
  second.emit(event_of({events::RunFinished{events::RunOutcome::Succeeded}}));
  EXPECT_EQ(second.warning(), fmt::format("can't create the run journal `{}`: File exists", path.string()));
  EXPECT_EQ(second.journal_path(), std::nullopt);
  EXPECT_EQ(read_text(path), before);
}

TEST(JournalSink, ReadOnlyDirectoryIsACreateFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir dir;
  const fs::path runs = dir.path() / "state.db.runs";
  fs::create_directories(runs);
  fs::permissions(runs, fs::perms::owner_read | fs::perms::owner_exec);
  JournalSink sink(dir.path() / "state.db");
  sink.emit(started());
  // Write permission comes back right after the one emit that has to fail, since files in a
  // directory can't be deleted without it.
  fs::permissions(runs, fs::perms::owner_all);
  EXPECT_EQ(sink.warning(),
            fmt::format("can't create the run journal `{}`: Permission denied", (runs / "run-1.jsonl").string()));
}

TEST(ReadJournal, MissingIsNoJournalAndAnUnreadableFileIsAnError) {
  TempDir dir;
  const auto missing = read_journal(dir.path() / "gone.jsonl");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  const auto directory = read_journal(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), fmt::format("can't read `{}`: Is a directory", dir.path().string()));
}

// A journal directory of `old` journals modified an hour ago and `recent` ones a minute ago,
// named so that the old ones sort first.
struct PruneCase {
  std::string_view name;
  int old;
  int recent;
  // Journals dated an hour after now, as a clock that was set back would leave them.
  int future;
  int remaining;  // journals after pruning (the new one not made yet)
};

// Pruning aims for 49, which leaves room for the new journal as the fiftieth. With 60 files the 11
// oldest are candidates, and those changed recently or dated in the future are kept even if the
// total then stays above 49.
const PruneCase k_prune_cases[] = {
    {"sixty old: the eleven oldest go", 60, 0, 0, 49},
    {"eight old and fifty-two recent: the eight go, the three recent among the oldest stay", 8, 52, 0, 52},
    {"forty-nine: nothing is examined", 49, 0, 0, 49},
    {"fifty: the oldest goes", 50, 0, 0, 49},
    {"a future time is kept", 0, 0, 60, 60},
};

TEST(PruneJournals, KeepsTheNewestAndWhatChangedRecently) {
  // One reading of the clock serves both for dating the files and for pruning, so ages can't drift
  // while the files are written.
  const auto now = std::chrono::system_clock::now();
  for (const PruneCase& c : k_prune_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The number runs on across the three groups, which keeps names unique and in order of age.
    // Within a group each file is one second newer than the last; even the 52nd recent one is
    // still 9 seconds in the past.
    int serial = 0;
    const auto add = [&](int count, std::chrono::system_clock::time_point modified) {
      for (int index = 0; index < count; ++index) {
        touch(dir.path() / fmt::format("run-{:03}.jsonl", serial++), modified + std::chrono::seconds(index));
      }
    };
    add(c.old, now - std::chrono::hours(1));
    add(c.recent, now - std::chrono::seconds(60));
    add(c.future, now + std::chrono::hours(1));
    // These two are older than the journals, so they would be the first to go if pruning looked at
    // more than the `.jsonl` extension.
    touch(dir.path() / "notes.txt", now - std::chrono::hours(2));
    touch(dir.path() / "old.jsonl.bak", now - std::chrono::hours(2));
    prune_journals(dir.path(), now);
    int journals = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().extension() == ".jsonl") ++journals;
    }
    EXPECT_EQ(journals, c.remaining);
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "old.jsonl.bak"));
    // `run-000` is the oldest journal here and goes as soon as there are fifty or more: with 49 it
    // stays, with 50 it is removed.
    if (c.old > 0) {
      EXPECT_EQ(fs::exists(dir.path() / "run-000.jsonl"), c.old + c.recent < 50);
    }
  }
}

TEST(PruneJournals, StartingARunLeavesFiftyJournals) {
  TempDir dir;
  const fs::path runs = dir.path() / "state.db.runs";
  fs::create_directories(runs);
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  // All sixty share one time, so age alone doesn't decide which go. The start brings them down to
  // 49 and then adds its own file.
  for (int index = 0; index < 60; ++index) touch(runs / fmt::format("old-{:02}.jsonl", index), old);
  JournalSink sink(dir.path() / "state.db");
  sink.emit(started());
  int journals = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(runs))
    journals += entry.path().extension() == ".jsonl";
  EXPECT_EQ(journals, 50);
  EXPECT_TRUE(fs::exists(runs / "run-1.jsonl"));
}

}  // namespace
}  // namespace nuv_cli::commands::run_journal
