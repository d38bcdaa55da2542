/*
 * Exercises the run journal, a file of JSON lines beside the state database, from naming and
 * listing the files to reading them back. Tests write journal text into a temporary directory,
 * mostly from events built by shared helpers, then compare what the reader returns with the events
 * they started from. The counts of skipped lines are checked as strictly as the events, so a line
 * that is lost or taken twice shows up. The larger tests place line ends around block limits and
 * the length bound, where a reader that works in pieces is easiest to break.
 */
#include <nuv_sdk/run_journal.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace nuv_sdk::run_journal {
namespace {

namespace fs = std::filesystem;
namespace events = contracts::run_events;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer; `path_`
  // copies the result before `pattern` goes away.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "nuv-journal-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // A copy would be a second owner, and whichever went first would delete the directory under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The error_code overload reports a failed removal without throwing, which in a destructor would
  // end the program. Symbolic links are removed themselves, not what they point to, so links to
  // devices are fine in here.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Opening truncates, so a test can write the same path again for its next case. The stream closes
// on return, which puts the text on disk before the caller reads it; binary mode keeps line ends
// as given.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Sets access and modification time alike, and on a link itself instead of its target. A failed
// ASSERT leaves only this helper, not the calling test, and needs the void return type.
void set_modified(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Run id and scope are fixed and the schema version stays at its default, so two events built from
// the same kind and time compare equal.
events::RunEvent event_of(events::RunEventKind kind, std::int64_t millis) {
  events::RunEvent event;
  event.run_id = "run-1";
  event.scope = "shop/dev";
  event.at = events::TimestampMs::from_millis(millis).value();
  event.kind = std::move(kind);
  return event;
}

// Tests pick these by index: 0 is the start of the run, 1 and 2 the node's start and finish, 3 the
// end of the run. Reordering them changes what those tests check.
std::vector<events::RunEvent> sample_events() {
  events::NodeRunStats stats;
  stats.status = events::NodeRunStatus::Success;
  stats.rows_affected = 3;
  return {
      event_of({events::RunStarted{{"model.a"}, events::ExecutionMode::Build, true}}, 1000),
      event_of({events::NodeStarted{"model.a", "Thread-1"}}, 2000),
      event_of({events::NodeFinished{"model.a", stats}}, 3000),
      event_of({events::RunFinished{events::RunOutcome::Succeeded}}, 4000),
  };
}

// Ends the last line with a line feed as well; tests of an unended last line cut it off
// themselves.
std::string journal_text(const std::vector<events::RunEvent>& run) {
  std::string text;
  for (const events::RunEvent& event : run) text += events::to_json_line(event) + "\n";
  return text;
}

TEST(UsableRunId, AcceptsOnlyIdsThatCanNameAFile) {
  struct IdCase {
    std::string id;
    bool usable;
  };
  // 128 bytes is the longest id accepted. Device names are matched without regard to case against
  // the part before the first dot, so `aux.x.y` is refused for its `aux`, while `com10`, `lpt` and
  // `nul_1` match no device name in full and pass.
  const IdCase cases[] = {
      {"", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {".hidden", false},
      {"trailing.", false},
      {"two..dots", true},
      {"b7e2c9a4-5f1d-4e8a-9c3b-7d6e5f4a3b2c", true},
      {"a_b-c.d", true},
      {"a/b", false},
      {"..", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a\\b", false},
      {"con", false},
      {"Con.log", false},
      {"com1.txt", false},
      {"LPT9", false},
      {"prn", false},
      {"aux.x.y", false},
      {"NUL", false},
      {"com10", true},
      {"lpt", true},
      {"nul_1", true},
      {"console", true},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(usable_run_id(c.id), c.usable);
  }
}

// The suffix goes after the whole database file name, extension included. An id that can't name a
// file gives no path at all, so `../escape` never gets as far as being joined to the directory.
TEST(JournalPaths, SitBesideTheDatabase) {
  EXPECT_EQ(dir_for(".nuv/state.db"), fs::path(".nuv/state.db.runs"));
  EXPECT_EQ(path_for(".nuv/state.db", "r1"), fs::path(".nuv/state.db.runs/r1.jsonl"));
  EXPECT_EQ(path_for(".nuv/state.db", "../escape"), std::nullopt);
  EXPECT_EQ(path_for(".nuv/state.db", "a/b"), std::nullopt);
  EXPECT_EQ(Journals::beside("/x/state.db").dir, fs::path("/x/state.db.runs"));
}

// Nothing creates the directory here: a state database without runs yet is a normal case, not an
// error.
TEST(JournalsList, AMissingDirectoryIsAnEmptyList) {
  TempDir temp;
  std::expected<std::vector<JournalFile>, JournalError> listed = Journals::beside(temp.path() / "state.db").list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

// Unlike a missing directory, something else in its place must not pass for an empty list.
TEST(JournalsList, ADirectoryThatIsAFileIsAnError) {
  TempDir temp;
  write_file(temp.path() / "state.db.runs", "");
  std::expected<std::vector<JournalFile>, JournalError> listed = Journals::beside(temp.path() / "state.db").list();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, JournalErrorKind::UnreadableDirectory);
}

TEST(JournalsList, ListsNewestFirstThenByRunIdAndPassesOverOtherEntries) {
  TempDir temp;
  const Journals journals = Journals::beside(temp.path() / "state.db");
  fs::create_directory(journals.dir);
  // The two bytes written to each file are the size expected further down.
  for (const char* id : {"old", "b-same", "a-same", "new"}) write_file(journals.dir / fmt::format("{}.jsonl", id), "x\n");
  // Times are set by hand because files written in quick succession could share a time or follow
  // the order of writing. The equal pair forces the tie that the run id has to break, and `b-same`
  // is written first so that creation order can't give the right answer.
  set_modified(journals.dir / "old.jsonl", 1000);
  set_modified(journals.dir / "b-same.jsonl", 2000);
  set_modified(journals.dir / "a-same.jsonl", 2000);
  set_modified(journals.dir / "new.jsonl", 3000);
  // Each of these fails for a different reason: wrong extension, reserved device name, empty id, a
  // byte not allowed in an id, a directory, and a link. The link points at a file that is itself
  // listed, so being a link is all that rules it out.
  write_file(journals.dir / "notes.txt", "");
  write_file(journals.dir / "con.jsonl", "");
  write_file(journals.dir / ".jsonl", "");
  write_file(journals.dir / "bad\xff.jsonl", "");
  fs::create_directory(journals.dir / "dir.jsonl");
  fs::create_symlink(journals.dir / "new.jsonl", journals.dir / "link.jsonl");

  std::expected<std::vector<JournalFile>, JournalError> listed = journals.list();
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const JournalFile& file : *listed) ids.push_back(file.run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "a-same", "b-same", "old"}));
  EXPECT_EQ(listed->front().path, journals.dir / "new.jsonl");
  EXPECT_EQ(listed->front().size, 2u);
  EXPECT_EQ(listed->front().modified, std::chrono::system_clock::time_point(std::chrono::seconds(3000)));

  // Looking up one id follows the same rules as the listing and yields an equal entry, so a link
  // or directory left out of the list can't be reached by its id either.
  EXPECT_EQ(journals.file("new"), listed->front());
  EXPECT_EQ(journals.file("link"), std::nullopt);
  EXPECT_EQ(journals.file("dir"), std::nullopt);
  EXPECT_EQ(journals.file("absent"), std::nullopt);
  EXPECT_EQ(journals.file("../new"), std::nullopt);
}

// The clock counts nanoseconds in a signed 64-bit number, which ends near 9.22e18. The later file
// time is 10,413,792,000 s, about 1.04e19 ns, so a plain conversion would overflow and could sort
// the newest file last.
TEST(JournalsList, AFileTimeBeyondTheClockIsItsLastTimeNotAWrappedOne) {
  TempDir temp;
  const Journals journals = Journals::beside(temp.path() / "state.db");
  fs::create_directory(journals.dir);
  write_file(journals.dir / "future.jsonl", "x\n");
  write_file(journals.dir / "now.jsonl", "x\n");
  set_modified(journals.dir / "future.jsonl", 10'413'792'000);  // 2300-01-01, past the clock's 2262
  set_modified(journals.dir / "now.jsonl", 1'700'000'000);
  const std::optional<JournalFile> future = journals.file("future");
  ASSERT_TRUE(future.has_value());
  EXPECT_EQ(future->modified, std::chrono::system_clock::time_point::max());
  std::expected<std::vector<JournalFile>, JournalError> listed = journals.list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().run_id, "future") << "the newest, not one from 1861";

  // The extreme seconds would already overflow when multiplied into nanoseconds, so the range has
  // to be checked before converting. A time within range keeps its nanoseconds.
  const timespec latest{std::numeric_limits<time_t>::max(), 0};
  EXPECT_EQ(clock_time(latest), std::chrono::system_clock::time_point::max());
  const timespec earliest{std::numeric_limits<time_t>::min(), 0};
  EXPECT_EQ(clock_time(earliest), std::chrono::system_clock::time_point::min());
  const timespec within{1'700'000'000, 5};
  EXPECT_EQ(clock_time(within).time_since_epoch(), std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(5));
}

TEST(JournalRead, MissingFileIsNoneAndEmptyFileHasNothing) {
  TempDir temp;
  // Two layers: the outer one tells whether reading failed, the inner one whether there was a
  // file. A missing file is a success without a journal, an empty file a success with a journal
  // that holds nothing.
  std::expected<std::optional<JournalRead>, JournalError> missing = read(temp.path() / "absent.jsonl");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  write_file(temp.path() / "empty.jsonl", "");
  std::expected<std::optional<JournalRead>, JournalError> empty = read(temp.path() / "empty.jsonl");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, JournalRead{});
}

TEST(JournalRead, ADirectoryCannotBeReadAndSaysWhere) {
  TempDir temp;
  std::expected<std::optional<JournalRead>, JournalError> result = read(temp.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, JournalErrorKind::UnreadableFile);
  EXPECT_EQ(to_string(result.error()), fmt::format("can't read the run journal {}: Is a directory", temp.path().string()));
}

TEST(JournalRead, AFifoOrADeviceAtThePathIsRefusedWithoutWaiting) {
  // Put there after the directory was listed: judged by what was opened, never read or waited on.
  TempDir temp;
  // Nobody opens the other end of the fifo, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo((temp.path() / "fifo.jsonl").c_str(), 0600), 0);
  // This device never ends and never yields a line feed, so reading it for a line would go on
  // without end. The path is a link, so the check has to look at what the link leads to.
  fs::create_symlink("/dev/zero", temp.path() / "zero.jsonl");
  for (const char* name : {"fifo.jsonl", "zero.jsonl"}) {
    const fs::path path = temp.path() / name;
    std::expected<std::optional<JournalRead>, JournalError> result = read(path);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(to_string(result.error()), fmt::format("can't read the run journal {}: not a regular file", path.string()));
    EXPECT_FALSE(read_each(path, [](events::RunEvent&&) {}).has_value()) << name;
  }
}

TEST(JournalRead, CountsEveryDamagedLineAndKeepsTheRest) {
  TempDir temp;
  const std::vector<events::RunEvent> run = sample_events();
  std::string newer = events::to_json_line(run[1]);
  // Relies on events being written as version 1.2. After a version change `find` returns npos and
  // `replace` throws, so these edits can't silently do nothing.
  newer.replace(newer.find("\"minor\":2"), 9, "\"minor\":3");
  std::string other_major = events::to_json_line(run[1]);
  other_major.replace(other_major.find("\"major\":1"), 9, "\"major\":2");
  std::string older = events::to_json_line(run[2]);
  older.replace(older.find("\"minor\":2"), 9, "\"minor\":0");
  const std::string cut = events::to_json_line(run[3]);
  const std::string text = events::to_json_line(run[0]) + "\n" +  //
                           "\n" +                                   // blank
                           " \t\r\f\n" +                            // whitespace only
                           newer + "\n" +                           // minor 3
                           other_major + "\n" +                     // major 2
                           "{\"not\":\"an event\"}\n" +             // no envelope
                           "garbage\n" +                            //
                           older + "\r\n" +                         // 1.0, CRLF
                           events::to_json_line(run[1]) + "  \n" +  // trailing spaces
                           cut.substr(0, cut.size() / 2);           // last line cut short
  write_file(temp.path() / "r.jsonl", text);
  std::expected<std::optional<JournalRead>, JournalError> result = read(temp.path() / "r.jsonl");
  ASSERT_TRUE(result.has_value() && result->has_value());
  const JournalRead& journal = **result;
  // The five are minor 3, major 2, the object without an envelope, the garbage and the cut last
  // line. The blank line and the whitespace line count as nothing.
  EXPECT_EQ(journal.unreadable_lines, 5u);
  events::RunEvent older_event = run[2];
  // An event from an older minor version keeps the version it was written with; it isn't raised to
  // the current one.
  older_event.schema_version = {1, 0};
  EXPECT_EQ(journal.events, (std::vector<events::RunEvent>{run[0], older_event, run[1]}));
}

// Compares text instead of events, so a value that reads back equal but is written differently
// would also fail.
TEST(JournalRead, AnEventWrittenAndReadBackIsByteIdentical) {
  TempDir temp;
  const std::string text = journal_text(sample_events());
  write_file(temp.path() / "r.jsonl", text);
  std::optional<JournalRead> journal = read(temp.path() / "r.jsonl").value();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->unreadable_lines, 0u);
  EXPECT_EQ(journal_text(journal->events), text);
}

TEST(JournalRead, LinesLongerThanTheBufferReadWhole) {
  TempDir temp;
  // `nodes` refers into the variant inside `big`, so `big.kind` must not be reassigned while the
  // names are added. At 25 or so characters a name, a line comes to more than 4 MB, which the
  // length bound has to allow.
  events::RunEvent big = event_of({events::RunStarted{{}, events::ExecutionMode::Run, false}}, 5);
  auto& nodes = std::get<events::RunStarted>(big.kind.value).nodes;
  // Longer than a block read at a time (1 MiB), so each line spans blocks.
  for (int node = 0; node < 160'000; ++node) nodes.push_back(fmt::format("model.project.node_{}", node));
  write_file(temp.path() / "r.jsonl", journal_text({big, big}));
  std::optional<JournalRead> journal = read(temp.path() / "r.jsonl").value();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->events, (std::vector<events::RunEvent>{big, big}));
  EXPECT_EQ(journal->unreadable_lines, 0u);
}

TEST(JournalRead, ALineOverTheBoundIsOneUnreadableLineAndTheOthersRead) {
  TempDir temp;
  const std::vector<events::RunEvent> run = sample_events();
  const std::string first = events::to_json_line(run[0]) + "\n";
  const std::string last = events::to_json_line(run[3]) + "\n";
  // A readable event followed by spaces up to `size` bytes: it reads only within the bound.
  const auto padded = [&](std::size_t size) {
    std::string line = events::to_json_line(run[1]);
    line.resize(size, ' ');
    return line;
  };
  const std::size_t bound = k_max_line_bytes;
  struct Case {
    std::string name;
    std::string text;
    std::vector<events::RunEvent> events;
    std::uint64_t unreadable;
    std::uint64_t overlong;  // of the unreadable lines
  };
  // Overlong lines are included in the unreadable count, not added to it: the last case has one
  // short damaged line and one overlong line, giving 2 unreadable and 1 overlong. The unended case
  // has no line feed after the long line to find the next line by.
  const std::vector<Case> cases = {
      {"at the bound", first + padded(bound) + "\n" + last, {run[0], run[1], run[3]}, 0, 0},
      {"a byte over", first + padded(bound + 1) + "\n" + last, {run[0], run[3]}, 1, 1},
      {"blocks long", first + std::string(5 * bound, 'x') + "\n" + last, {run[0], run[3]}, 1, 1},
      {"two in a row",
       first + padded(bound + 1) + "\n" + std::string(3 * bound, 'y') + "\n" + last,
       {run[0], run[3]},
       2,
       2},
      {"the first line", std::string(2 * bound, 'x') + "\n" + last, {run[3]}, 1, 1},
      {"the last line, unended", first + std::string(2 * bound, 'x'), {run[0]}, 1, 1},
      {"beside a damaged line",
       first + "{\"schema_version\":\n" + padded(bound + 1) + "\n" + last,
       {run[0], run[3]},
       2,
       1},
  };
  for (const Case& item : cases) {
    write_file(temp.path() / "r.jsonl", item.text);
    std::optional<JournalRead> journal = read(temp.path() / "r.jsonl").value();
    ASSERT_TRUE(journal.has_value()) << item.name;
    EXPECT_EQ(journal->unreadable_lines, item.unreadable) << item.name;
    EXPECT_EQ(journal->overlong_lines, item.overlong) << item.name;
    EXPECT_TRUE(journal->events == item.events) << item.name << ": " << journal->events.size() << " events";
    // Reading event by event has to report the same two counts as reading the whole journal.
    const auto skipped = read_each(temp.path() / "r.jsonl", [](events::RunEvent&&) {});
    EXPECT_EQ(skipped.value(), (std::optional<SkippedLines>(SkippedLines{item.unreadable, item.overlong})))
        << item.name;
  }
  // The line feed isn't counted: a line of exactly the bound is still an event with one added, and
  // one byte more of content is refused.
  EXPECT_EQ(read_line(padded(bound)).status, JournalLine::Status::Event);
  EXPECT_EQ(read_line(padded(bound) + "\n").status, JournalLine::Status::Event);
  EXPECT_EQ(read_line(padded(bound + 1)).status, JournalLine::Status::Unreadable);
}

TEST(JournalRead, ManyLinesAcrossBlocksComeInFileOrder) {
  // Enough lines for several reader threads and two blocks; the last line has no line feed and
  // one line in the middle is damaged.
  TempDir temp;
  std::vector<events::RunEvent> run;
  std::string text;
  for (int node = 0; node < 60'000; ++node) {
    run.push_back(event_of({events::NodeQueued{fmt::format("model.project.node_{:06d}", node)}}, 1000 + node));
    text += events::to_json_line(run.back()) + "\n";
    // Comes after the event for node 30,000 and isn't added to `run`, so all 60,000 events are
    // still expected, with one unreadable line.
    if (node == 30'000) text += "{\"schema_version\":\n";
  }
  text.pop_back();
  // Guards the premise of the test: shorter event lines could shrink the file until it no longer
  // covers what is meant to be tested.
  ASSERT_GT(text.size(), 4U * 1024 * 1024);
  write_file(temp.path() / "r.jsonl", text);
  std::vector<events::RunEvent> taken;
  // The callback appends to a plain vector without a lock, so it depends on being called for one
  // event at a time and in file order, however the parsing is shared out.
  auto unreadable = read_each(temp.path() / "r.jsonl", [&](events::RunEvent&& event) { taken.push_back(std::move(event)); });
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(*unreadable, (std::optional<SkippedLines>(SkippedLines{1, 0})));
  EXPECT_TRUE(taken == run);
  std::optional<JournalRead> journal = read(temp.path() / "r.jsonl").value();
  ASSERT_TRUE(journal.has_value());
  EXPECT_TRUE(journal->events == run);
}

// Journals whose lines end just before, at and just after the end of the first block read (1 MiB)
// and wherever lines of many lengths put the ends of the stretches a block is parsed in, with
// blank and damaged lines among them, the last one with or without its line feed: every line is
// taken once, in order.
TEST(JournalRead, EveryLineOnceWhereverBlocksAndStretchesEnd) {
  TempDir temp;
  const fs::path path = temp.path() / "r.jsonl";
  constexpr std::size_t k_block = 1024 * 1024;
  // The number is the offset of the first line feed. At `k_block - 1` it is the last byte of the
  // first block; at `k_block` the line fills that block and the feed opens the next. With 300 the
  // first block ends somewhere among the later lines instead.
  for (std::size_t first_line_end : {k_block - 2, k_block - 1, k_block, k_block + 1, std::size_t{300}}) {
    for (bool last_line_feed : {true, false}) {
      SCOPED_TRACE(fmt::format("first line ends at {}, last line feed {}", first_line_end, last_line_feed));
      std::vector<events::RunEvent> run;
      std::string text;
      std::uint64_t damaged = 0;
      // A readable event padded with spaces to end its line where wanted.
      run.push_back(event_of({events::NodeQueued{"model.project.first"}}, 1));
      text = events::to_json_line(run.back());
      // Even the smallest length, 300, has to hold the whole event, or this would cut it and the
      // first line would be damaged.
      text.resize(first_line_end, ' ');
      text += '\n';
      // Runs to two and a half blocks, so there are two block ends to cross and a partly filled
      // block at the end.
      for (std::size_t line = 0; text.size() < 5 * k_block / 2; ++line) {
        if (line % 997 == 3) {
          text += "\n";  // blank
        } else if (line % 1009 == 5) {
          text += "{\"schema_version\":\n";
          ++damaged;
        } else {
          run.push_back(event_of({events::NodeQueued{fmt::format("model.project.node_{}", line)}}, 2));
          text += events::to_json_line(run.back()) + std::string(line * 7919 % 640, ' ') + "\n";
        }
      }
      // Whichever branch wrote the last line, it ended in a line feed, so this removes just that
      // byte and the expected events and counts stay the same.
      if (!last_line_feed) text.pop_back();
      write_file(path, text);
      std::vector<events::RunEvent> taken;
      auto skipped = read_each(path, [&](events::RunEvent&& event) { taken.push_back(std::move(event)); });
      ASSERT_TRUE(skipped.has_value());
      EXPECT_EQ(*skipped, (std::optional<SkippedLines>(SkippedLines{damaged, 0})));
      ASSERT_EQ(taken.size(), run.size());
      EXPECT_TRUE(taken == run);
    }
  }
}

TEST(JournalRead, CutAtEveryByteNeverFailsAndLosesOnlyTheCutLine) {
  // Like a run killed while writing: every prefix of the journal reads, with the whole lines
  // before the cut as events and at most the one cut line counted unreadable.
  TempDir temp;
  const std::vector<events::RunEvent> run = sample_events();
  const std::string text = journal_text(run);
  const fs::path path = temp.path() / "r.jsonl";
  // Includes both ends: length 0 is an empty file and the last length the complete journal.
  for (std::size_t length = 0; length <= text.size(); ++length) {
    write_file(path, std::string_view(text).substr(0, length));
    std::expected<std::optional<JournalRead>, JournalError> result = read(path);
    ASSERT_TRUE(result.has_value() && result->has_value()) << length;
    const JournalRead& journal = **result;
    std::size_t whole_lines = 0;
    for (std::size_t at = 0; at < length; ++at) whole_lines += text[at] == '\n' ? 1 : 0;
    const bool cut_mid_line = length > 0 && text[length - 1] != '\n';
    // Must come before the subtraction below, which is unsigned and would wrap if an event were
    // missing. Cut just before the first line feed, there are 0 whole lines, 1 event and 0
    // unreadable; cut one byte earlier, 0 events and 1 unreadable. Both add up to 1.
    ASSERT_GE(journal.events.size(), whole_lines) << length;
    ASSERT_LE(journal.events.size(), whole_lines + 1) << length;
    // A cut line either still parses (only its line feed was lost) or counts once.
    EXPECT_EQ(journal.events.size() - whole_lines + journal.unreadable_lines, cut_mid_line ? 1u : 0u) << length;
    // The events read are a prefix of the run, so a cut can't change or reorder those before it.
    for (std::size_t index = 0; index < journal.events.size(); ++index) EXPECT_EQ(journal.events[index], run[index]);
  }
}

TEST(JournalRead, SanitizesWhatItReadsBack) {
  TempDir temp;
  events::NodeRunStats stats;
  stats.status = events::NodeRunStatus::Error;
  // Each value goes over its limit: 100 characters against 64, 20 adapter entries against 16, and
  // below a message of 300 against 200.
  stats.thread = std::string(100, 't');
  for (int key = 0; key < 20; ++key) stats.adapter.emplace(fmt::format("k{:02}", key), "v");
  events::ErrorSummary error;
  error.message = std::string(300, 'm');
  stats.error = error;
  write_file(temp.path() / "r.jsonl", journal_text({event_of({events::NodeFinished{"model.a", stats}}, 1)}));
  std::optional<JournalRead> journal = read(temp.path() / "r.jsonl").value();
  ASSERT_TRUE(journal.has_value());
  ASSERT_EQ(journal->events.size(), 1u);
  const events::NodeRunStats& read_stats = std::get<events::NodeFinished>(journal->events[0].kind.value).stats;
  // The ellipsis takes the last place, so 63 characters and the mark make 64. It is one character
  // but three bytes in UTF-8, so the limits are in characters, not bytes.
  EXPECT_EQ(read_stats.thread, std::string(63, 't') + "\u2026");
  EXPECT_EQ(read_stats.adapter.size(), 16u);
  EXPECT_EQ(read_stats.error->message, std::string(199, 'm') + "\u2026");
}

// A line may come with or without its line feed. An incomplete object is unreadable, not blank,
// which is what makes a cut line count.
TEST(JournalReadLine, TellsBlankUnreadableAndEvents) {
  EXPECT_EQ(read_line("").status, JournalLine::Status::Blank);
  EXPECT_EQ(read_line(" \t\r\n").status, JournalLine::Status::Blank);
  EXPECT_EQ(read_line("{").status, JournalLine::Status::Unreadable);
  JournalLine line = read_line(events::to_json_line(sample_events()[0]) + "\n");
  ASSERT_EQ(line.status, JournalLine::Status::Event);
  EXPECT_EQ(line.event, sample_events()[0]);
}

}  // namespace
}  // namespace nuv_sdk::run_journal
