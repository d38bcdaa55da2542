/*
 * Runs Tail against real journal files in a temporary directory and checks the messages it puts on
 * a MessageQueue. Most tests write a journal, call read until it reports nothing more, and compare
 * a compact text form of the queue with an expected string. A Tail keeps its position between
 * reads, so tests append to, replace or age the file between two calls and look at what the next
 * call adds. Two further checks exercise the chunk reader on a bare file descriptor and the
 * wording of durations.
 */
#include <nuv_web/live/tail.hpp>

#include "live/journal_chunk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace run_events = nuv_sdk::contracts::run_events;
using nuv_web::live::duration_words;
using nuv_web::live::End;
using nuv_web::live::Message;
using nuv_web::live::MessageQueue;
using nuv_web::live::Tail;
using namespace std::chrono_literals;

constexpr std::string_view k_run = "r1";

// Builds one complete journal line, line feed included. The version parameter exists so that a
// test can write an event under a schema version other than the current one.
std::string event_line(std::string_view run_id, run_events::RunEventKind kind,
                       nuv_core::SchemaVersion version = run_events::k_event_schema_version) {
  // The fixed timestamp makes equal arguments give byte-identical lines. Tests rely on this when
  // they cut a line at a byte offset and append the rest later.
  run_events::RunEvent event{version, std::string(run_id), std::nullopt,
                             *nuv_core::state::TimestampMs::from_millis(1'700'000'000'000), std::move(kind)};
  return run_events::to_json_line(event) + "\n";
}
std::string queued(std::string_view run_id = k_run) {
  return event_line(run_id, {run_events::NodeQueued{"model.shop.orders"}});
}
std::string finished(run_events::RunOutcome outcome = run_events::RunOutcome::Succeeded,
                     std::string_view run_id = k_run) {
  return event_line(run_id, {run_events::RunFinished{outcome}});
}

// One letter per message: "e3" an event from line 3, "u4" an unreadable line 4, and the end as
// "end:{reason}:{outcome or -}".
std::string summary(const MessageQueue& queue) {
  std::string text;
  for (const Message& message : queue) {
    if (!text.empty()) text += ' ';
    if (const auto* event = std::get_if<Message::Event>(&message.value)) {
      text += "e" + std::to_string(event->id);
    } else if (const auto* unreadable = std::get_if<Message::Unreadable>(&message.value)) {
      text += "u" + std::to_string(unreadable->id);
    } else {
      // What is neither an event nor an unreadable line must be an End here: std::get throws on
      // any other alternative, so a new message kind needs its own branch above.
      const auto& end = std::get<End>(message.value);
      text += "end:" + std::string(end.reason) + ":" +
              (end.outcome ? std::string(run_events::to_string(*end.outcome)) : std::string("-"));
    }
  }
  return text;
}

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate directories.
    // Removing the directory before creating it clears what a killed run with the same id may have
    // left.
    dir_ = std::filesystem::temp_directory_path() /
           ("nuv-tail-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "r1.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps line feeds and byte counts exactly as given, which the size and offset
  // checks need. The stream closes when the function returns, so the text is in the file before
  // the next read. With the default mode the old contents go but the path stays the same.
  void write(const std::filesystem::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path, std::ios::binary | std::ios::out | mode);
    out << text;
  }
  void append(const std::string& text) { write(path_, text, std::ios::app); }
  // Moves the journal's modification time into the past.
  void age(std::chrono::seconds by) {
    const auto then = std::chrono::system_clock::now() - by;
    // Whole seconds are enough, because the stale periods under test are counted in seconds. The
    // fraction is cut off, so the file can look up to one second older than asked.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed assertion here leaves this helper but not the test that called it, though the test
    // is still marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  // Reads until the Tail has caught up or stopped.
  std::string drain(Tail& tail, std::chrono::seconds stale = 600s) {
    MessageQueue queue;
    // The bound keeps a Tail that reports more work forever from hanging the test run. An error is
    // recorded as a test failure and ends the loop, and the summary then covers whatever was
    // queued before it.
    for (int step = 0; step < 100; ++step) {
      auto more = tail.read(stale, UINT64_MAX, queue);
      EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().text);
      if (!more || !*more) break;
    }
    return summary(queue);
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(TailTest, JournalContentsGiveMessagesWithLineIds) {
  struct Case {
    std::string name;
    std::string journal;
    std::uint64_t start_id;
    std::string expected;
  };
  const std::string long_line = std::string(300'000, 'x') + "\n";
  const std::string chunk_line = std::string(262'144, 'y') + "\n";
  // Ids are line numbers from 1, and blank lines count although they give no message: an event,
  // two blank lines and an event give e1 and e4. The start id is the last line already seen, so
  // starting at 2 gives e3 first. A run_finished among the skipped lines still ends the stream,
  // but only if it belongs to this run.
  const std::vector<Case> cases = {
      {"a last line without a line feed waits", queued() + "{\"schema_version\":", 0, "e1"},
      {"a pending last line is one unreadable line before the end", queued() + finished() + "{\"sche", 0,
       "e1 e2 u3 end:finished:succeeded"},
      {"blank lines take ids", queued() + "\n   \t\r\n" + queued(), 0, "e1 e4"},
      {"another run's event", queued() + queued("r2") + finished(run_events::RunOutcome::Succeeded, "r2"), 0,
       "e1 u2 u3"},
      {"schema 1.3 and 2.0", event_line(k_run, {run_events::NodeQueued{"a"}}, {1, 3}) +
                                 event_line(k_run, {run_events::NodeQueued{"a"}}, {2, 0}) + queued(),
       0, "u1 u2 e3"},
      {"junk and trailing text", "not json\n" + queued().substr(0, queued().size() - 1) + " x\n", 0, "u1 u2"},
      {"a start id past the end", queued() + finished(run_events::RunOutcome::Failed), 10, "end:finished:failed"},
      {"run_finished at the start id", queued() + finished(run_events::RunOutcome::Failed) + queued(), 2,
       "e3 end:finished:failed"},
      {"run_finished before the start id", finished(run_events::RunOutcome::Unknown) + queued(), 1,
       "e2 end:finished:unknown"},
      {"another run's run_finished before the start id", finished(run_events::RunOutcome::Failed, "r2") + queued(),
       1, "e2"},
      {"a 300,000-byte line", queued() + long_line + queued(), 0, "e1 u2 e3"},
      {"a line of exactly one chunk before its line feed", queued() + chunk_line + queued(), 0, "e1 u2 e3"},
      {"an overlong line before the start id", long_line + queued(), 1, "e2"},
      {"an overlong last line still in progress at the end", finished() + std::string(300'000, 'z'), 0,
       "e1 u2 end:finished:succeeded"},
  };
  for (const Case& c : cases) {
    write(path_, c.journal);
    // Each case needs a new Tail, since the journal is rewritten at the same path and an old Tail
    // would carry on from its earlier position.
    Tail tail(path_, k_run, c.start_id);
    EXPECT_EQ(drain(tail), c.expected) << c.name;
  }
}

TEST_F(TailTest, AHalfWrittenLineIsReadOnceItsLineFeedArrives) {
  const std::string line = queued();
  // The second line stops after 10 bytes with no line feed. The first drain must leave it alone
  // rather than call it unreadable, because the rest can still arrive.
  write(path_, queued() + line.substr(0, 10));
  Tail tail(path_, k_run, 0);
  EXPECT_EQ(drain(tail), "e1");
  append(line.substr(10));
  EXPECT_EQ(drain(tail), "e2");
  append(finished());
  EXPECT_EQ(drain(tail), "e3 end:finished:succeeded");
  EXPECT_TRUE(tail.stopped());
  MessageQueue queue;
  // Comparing with false also rules out an error, since an expected that holds an error never
  // equals a plain value. Reading after the end is therefore allowed and adds no second end
  // message.
  EXPECT_EQ(tail.read(600s, UINT64_MAX, queue), false);
  EXPECT_TRUE(queue.empty());
}

TEST_F(TailTest, AChangedJournalEndsReplaced) {
  // Each change runs after the Tail has consumed both lines. The captures are by reference, so the
  // lambdas act on the fixture's current paths.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"deleted", [&] { std::filesystem::remove(path_); }},
      {"moved", [&] { std::filesystem::rename(path_, dir_ / "elsewhere.jsonl"); }},
      {"replaced by a larger file",
       [&] {
         // The new file holds four lines where the old one held two, so a check for a smaller size
         // would not notice the swap. The rename puts a different file at the same path in one
         // step.
         write(dir_ / "new.jsonl", queued() + queued() + queued() + finished());
         std::filesystem::rename(dir_ / "new.jsonl", path_);
       }},
      {"replaced by a symbolic link",
       [&] {
         write(dir_ / "other.jsonl", queued() + queued());
         std::filesystem::remove(path_);
         std::filesystem::create_symlink(dir_ / "other.jsonl", path_);
       }},
      {"truncated", [&] { std::filesystem::resize_file(path_, 3); }},
  };
  for (const auto& [name, change] : changes) {
    // Earlier changes leave other files behind, or a symbolic link at the journal's path. Without
    // a fresh directory the truncation case would write through that link, and its Tail would be
    // refused at opening.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    write(path_, queued() + queued());
    Tail tail(path_, k_run, 0);
    EXPECT_EQ(drain(tail), "e1 e2") << name;
    change();
    MessageQueue queue;
    EXPECT_EQ(tail.read(600s, UINT64_MAX, queue), false) << name;
    EXPECT_EQ(summary(queue), "end:replaced:-") << name;
    // The reference points into the queue, so the queue must stay unchanged while the end is being
    // checked.
    const auto& end = std::get<End>(queue.back().value);
    EXPECT_EQ(end.note, "The journal was replaced or got shorter, so this stream stopped. Reload to read it again.");
    EXPECT_FALSE(end.inferred);
    EXPECT_TRUE(tail.stopped()) << name;
  }
}

TEST_F(TailTest, AFileThatShrinksWhileReadEndsReplacedAndOtherShortReadsFail) {
  write(path_, std::string(100, 'a'));
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor was opened at 100 bytes and the file now has 40, so the size passed to the
  // first call below is out of date.
  std::filesystem::resize_file(path_, 40);
  // As used here, the arguments are descriptor, offset, length and the file size the caller saw.
  // Asking for 100 bytes of a file seen at 100 but now at 40 reports shrinking as a result, not an
  // error.
  auto shrank = nuv_web::live::read_chunk(fd, 0, 100, 100);
  ASSERT_TRUE(shrank.has_value());
  EXPECT_TRUE(shrank->shrank);
  // This time the caller's size of 40 is still true, so shrinking cannot explain why 100 bytes did
  // not come back, and the call fails with an I/O error.
  auto broken = nuv_web::live::read_chunk(fd, 0, 100, 40);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, std::make_error_code(std::errc::io_error));
  // Offset 10 plus length 30 ends exactly at byte 40, the last range that can be filled
  // completely.
  auto whole = nuv_web::live::read_chunk(fd, 10, 30, 40);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->bytes, std::string(30, 'a'));
  ::close(fd);
}

TEST_F(TailTest, OpeningFailsOnMissingFilesLinksAndNonRegularFiles) {
  MessageQueue queue;
  // Constructing a Tail on a missing path succeeds; the failure shows up at the first read.
  Tail missing(path_, k_run, 0);
  auto error = missing.read(600s, UINT64_MAX, queue);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().code, std::make_error_code(std::errc::no_such_file_or_directory));

  // The link's target is a readable journal, so the error can come only from the link itself.
  write(dir_ / "target.jsonl", queued());
  std::filesystem::create_symlink(dir_ / "target.jsonl", path_);
  Tail link(path_, k_run, 0);
  error = link.read(600s, UINT64_MAX, queue);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().code, std::make_error_code(std::errc::too_many_symbolic_link_levels));

  std::filesystem::create_directories(dir_ / "dir.jsonl");
  Tail directory(dir_ / "dir.jsonl", k_run, 0);
  error = directory.read(600s, UINT64_MAX, queue);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().text, "not a regular file");
  EXPECT_EQ(error.error().code, std::make_error_code(std::errc::invalid_argument));
  // All three reads shared this queue, so a failed opening adds no message at all.
  EXPECT_TRUE(queue.empty());
}

TEST_F(TailTest, AQuietJournalEndsStoppedUnlessItRecordsTheFinish) {
  write(path_, queued() + "{\"partial");
  // Two hours is well past the stale period of 600 seconds, so the first read can already infer
  // the stop. The unfinished second line is then reported as unreadable, because no more text is
  // expected for it.
  age(2h);
  Tail quiet(path_, k_run, 0);
  MessageQueue queue;
  ASSERT_EQ(quiet.read(600s, UINT64_MAX, queue), false);
  EXPECT_EQ(summary(queue), "e1 u2 end:stopped:-");
  const auto& end = std::get<End>(queue.back().value);
  EXPECT_TRUE(end.inferred);
  EXPECT_EQ(end.note,
            "Probably stopped: its journal doesn't say the run finished, and nothing was written for 10 minutes or "
            "more. A node that runs longer writes nothing meanwhile, so it may still be running.");

  // Written just now, but this Tail saw no growth for longer than the stale period.
  write(path_, queued());
  Tail idle(path_, k_run, 0);
  EXPECT_EQ(drain(idle, 1s), "e1");
  // Slightly longer than the one-second stale period. The first drain saw a fresh file and gave no
  // end; the next read finds no growth since then and infers the stop.
  std::this_thread::sleep_for(1100ms);
  queue.clear();
  ASSERT_EQ(idle.read(1s, UINT64_MAX, queue), false);
  EXPECT_EQ(summary(queue), "end:stopped:-");
  EXPECT_NE(std::get<End>(queue.back().value).note.find("for 1 second or more."), std::string::npos);

  write(path_, queued() + finished(run_events::RunOutcome::Failed));
  // A recorded finish outranks the age of the file: after five quiet hours the end is still
  // finished, with its outcome.
  age(5h);
  Tail done(path_, k_run, 0);
  EXPECT_EQ(drain(done, 600s), "e1 e2 end:finished:failed");
}

TEST(DurationWords, SecondsAndMinutes) {
  // From 60 seconds up the words give whole minutes, rounded down: 119 is 1 minute and 120 is 2
  // minutes. The singular belongs to 1 alone, so 0 takes the plural.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {600, "10 minutes"}, {90, "1 minute"}, {45, "45 seconds"}, {1, "1 second"},
      {0, "0 seconds"},    {60, "1 minute"}, {119, "1 minute"},  {120, "2 minutes"}};
  for (const auto& [seconds, words] : cases) EXPECT_EQ(duration_words(seconds), words) << seconds;
}

TEST_F(TailTest, BudgetOneTakesOneMessagePerCall) {
  write(path_, queued() + "\n" + queued() + queued());
  Tail tail(path_, k_run, 0);
  std::vector<std::string> steps;
  for (int call = 0; call < 3; ++call) {
    MessageQueue queue;
    auto more = tail.read(600s, 1, queue);
    ASSERT_TRUE(more.has_value());
    steps.push_back(summary(queue) + (*more ? " more" : " done"));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"e1 more", "e3 more", "e4 done"}));
  // The consumed count is in bytes and includes line feeds and the blank line, so a fully read
  // journal gives its file size.
  EXPECT_EQ(tail.consumed(), std::filesystem::file_size(path_));
}

}  // namespace
