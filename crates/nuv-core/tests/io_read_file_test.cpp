// Reading a named file whole, and opening one: only a regular file, only up to the bound, and never
// waiting on what can't be read (a FIFO, a device, a directory, a huge sparse file). Reading one as
// a reader goes: judged and bounded as a whole read is, the same bytes in whatever steps they are
// asked for, the memory behind the reader taken again, and a file that changes meanwhile ends or
// fails without harm.

#include <nuv_core/io/open_regular.hpp>
#include <nuv_core/io/read_file.hpp>
#include <nuv_core/io/streamed_file.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using nuv_core::io::read_regular_file;
using nuv_core::io::ReadFailure;
using nuv_core::io::StreamedFile;

// Gives each test its own directory, named by process id and test name, so that tests run in
// parallel processes don't touch each other's files.
class ReadRegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nuv-read-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left the same directory behind; a stale link or FIFO in it
    // would make the test's own setup fail.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& text) {
    // The stream is closed when the function returns, so the text is in the file before a test
    // opens it. An existing file is cut to nothing first.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  fs::path dir_;
};

TEST_F(ReadRegularFile, ReadsWhatIsThereAndRefusesEverythingElse) {
  constexpr std::uint64_t k_limit = 1024;
  // An empty error marks a case that must succeed. The text can't serve as that mark, because an
  // empty file is read successfully as empty text.
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;  // the path to read, made in the directory
    std::string text;                                // read: the whole text
    std::string error;                               // refused: the error's text
  };
  const Case cases[] = {
      {"a regular file", [&](const fs::path& dir) { write(dir / "a.csv", "a,b\n1,2\n"); return dir / "a.csv"; },
       "a,b\n1,2\n", ""},
      {"an empty file", [&](const fs::path& dir) { write(dir / "e.csv", ""); return dir / "e.csv"; }, "", ""},
      {"exactly the bound", [&](const fs::path& dir) { write(dir / "b.csv", std::string(k_limit, 'x')); return dir / "b.csv"; },
       std::string(k_limit, 'x'), ""},
      {"a link to a regular file",
       [&](const fs::path& dir) {
         write(dir / "t.csv", "t\n");
         // Links are followed and judged by their target: this one is read, while the link to a
         // device further down is refused.
         fs::create_symlink(dir / "t.csv", dir / "l.csv");
         return dir / "l.csv";
       },
       "t\n", ""},
      {"one byte past the bound",
       [&](const fs::path& dir) { write(dir / "c.csv", std::string(k_limit + 1, 'x')); return dir / "c.csv"; }, "",
       "it holds 1.0 KiB, more than the 1 KiB allowed"},
      {"a sparse file of a terabyte",
       [](const fs::path& dir) {
         std::ofstream(dir / "s.csv").close();
         // Extending the empty file sets its size to 2^40 bytes, shown as 1024 GiB, without
         // writing any data. The refusal has to come from the size, since reading that much would
         // stall the test.
         fs::resize_file(dir / "s.csv", std::uint64_t{1} << 40);
         return dir / "s.csv";
       },
       "", "it holds 1024 GiB, more than the 1 KiB allowed"},
      {"a link to /dev/zero",
       [](const fs::path& dir) {
         // The device delivers zero bytes without end, so a reader that just waited for the end of
         // the file would not return.
         fs::create_symlink("/dev/zero", dir / "z.csv");
         return dir / "z.csv";
       },
       "", "it is a character device, not a regular file"},
      {"a FIFO nobody writes to",
       [](const fs::path& dir) {
         // A plain blocking open for reading waits here until some writer appears. EXPECT is used
         // because ASSERT returns without a value, which a function returning a path can't do.
         EXPECT_EQ(::mkfifo((dir / "f.csv").c_str(), 0600), 0);
         return dir / "f.csv";
       },
       "", "it is a FIFO, not a regular file"},
      {"a directory",
       [](const fs::path& dir) {
         fs::create_directory(dir / "d.csv");
         return dir / "d.csv";
       },
       "", "it is a directory, not a regular file"},
      {"a missing file", [](const fs::path& dir) { return dir / "missing.csv"; }, "", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is made inside the loop, after the trace is set, so a failure while making it is
    // reported under the case's name too.
    const fs::path path = c.make(dir_);
    const auto read = read_regular_file(path, k_limit);
    if (c.error.empty()) {
      // ASSERT stops the test before the next line dereferences a result that holds no value.
      ASSERT_TRUE(read.has_value()) << to_string(read.error());
      EXPECT_EQ(*read, c.text);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(to_string(read.error()), c.error);
    }
  }
}

TEST_F(ReadRegularFile, TheErrorsSayWhichKind) {
  fs::create_directory(dir_ / "d");
  EXPECT_EQ(read_regular_file(dir_ / "d", 10).error().failure, ReadFailure::NotRegular);
  EXPECT_EQ(read_regular_file(dir_ / "d", 10).error().file_type, "a directory");
  // Eleven bytes against a limit of ten: the smallest excess, and the error has to carry both
  // numbers.
  write(dir_ / "big", std::string(11, 'x'));
  const auto big = read_regular_file(dir_ / "big", 10);
  EXPECT_EQ(big.error().failure, ReadFailure::TooLarge);
  EXPECT_EQ(big.error().size, 11u);
  EXPECT_EQ(big.error().limit, 10u);
  const auto missing = read_regular_file(dir_ / "nothing", 10);
  EXPECT_EQ(missing.error().failure, ReadFailure::System);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  // The same failure has two texts. With a size it says what the file holds; with zero in that
  // place it says the file grew during the read, when no size over the limit was known at the
  // start.
  EXPECT_EQ(to_string(nuv_core::io::ReadError{ReadFailure::TooLarge, {}, {}, 0, 256 * nuv_core::io::k_mib}),
            "it grew past the 256 MiB allowed while it was read");
}

// Opening a file to lock or write it: a regular file (made when asked), never what would block
// the opening or feed a reader without end.
TEST_F(ReadRegularFile, OpeningOnlyEverOpensARegularFile) {
  using nuv_core::io::open_regular_file;
  // As in the read cases, an empty error means the opening must succeed. The flags are passed on
  // as given, so the same kind of path can be tried with and without creation.
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;
    int flags;
    std::string error;  // refused: the error's text; empty when opened
  };
  const Case cases[] = {
      {"a regular file",
       [&](const fs::path& dir) {
         // An empty file is enough, since nothing is read from it here.
         write(dir / "a.lock", "");
         return dir / "a.lock";
       },
       O_RDWR, ""},
      {"a missing file made", [](const fs::path& dir) { return dir / "m.lock"; }, O_RDWR | O_CREAT, ""},
      {"a missing file not made", [](const fs::path& dir) { return dir / "n.lock"; }, O_RDWR,
       "No such file or directory"},
      {"a FIFO nobody reads",
       [](const fs::path& dir) {
         // A blocking open for writing would wait for a reader, and a non-blocking one fails with
         // an error of its own. The expected text names the kind of file instead, whichever way
         // the open goes.
         EXPECT_EQ(::mkfifo((dir / "f.lock").c_str(), 0600), 0);
         return dir / "f.lock";
       },
       O_WRONLY | O_CREAT, "it is a FIFO, not a regular file"},
      {"a FIFO nobody writes to",
       [](const fs::path& dir) {
         // With O_RDONLY a non-blocking open of a FIFO succeeds even without a writer, so the kind
         // must be checked after the opening or apart from it.
         EXPECT_EQ(::mkfifo((dir / "g.lock").c_str(), 0600), 0);
         return dir / "g.lock";
       },
       O_RDONLY, "it is a FIFO, not a regular file"},
      {"a link to /dev/zero",
       [](const fs::path& dir) {
         // The link's target exists, so O_CREAT makes nothing and the device itself is what gets
         // judged.
         fs::create_symlink("/dev/zero", dir / "z.lock");
         return dir / "z.lock";
       },
       O_RDWR | O_CREAT, "it is a character device, not a regular file"},
      {"a directory",
       [](const fs::path& dir) {
         // Opened read-only on purpose: the system allows that for a directory, while opening it
         // for writing fails by itself and would not reach the check of the kind.
         fs::create_directory(dir / "d.lock");
         return dir / "d.lock";
       },
       O_RDONLY, "it is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode 0600 matters just for the case where O_CREAT makes the file.
    const auto opened = open_regular_file(c.make(dir_), c.flags, 0600);
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
      EXPECT_TRUE(opened->is_open());
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(to_string(opened.error()), c.error);
    }
  }
}

TEST(SizeText, WholeUnitsAndOneDecimal) {
  using nuv_core::io::size_text;
  // Sizes below 1024 are given in bytes, with the singular for one. From there on a whole number
  // of units has no decimal and anything else has one, which is why 1025 bytes reads as "1.0 KiB"
  // and 1024 as "1 KiB" in the errors above.
  EXPECT_EQ(size_text(0), "0 bytes");
  EXPECT_EQ(size_text(1), "1 byte");
  EXPECT_EQ(size_text(1023), "1023 bytes");
  EXPECT_EQ(size_text(1536), "1.5 KiB");
  EXPECT_EQ(size_text(256 * nuv_core::io::k_mib), "256 MiB");
  // 512 * 1024 bytes are half a MiB, hence the .5.
  EXPECT_EQ(size_text(300 * nuv_core::io::k_mib + 512 * 1024), "300.5 MiB");
  // The shift is done in 64 bits because 4 << 30 does not fit a 32-bit int.
  EXPECT_EQ(size_text(std::uint64_t{4} << 30), "4 GiB");
}

// Takes over the directory and the write helper, and gives the streaming tests a suite name of
// their own.
class StreamedFileTest : public ReadRegularFile {};

// Some text of every byte value but a run of one kind, so a misplaced part shows.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  // The values step by 7 modulo 251, and at / 4099 moves the pattern on by one every 4099 bytes.
  // At offset 4099 the byte is (28693 + 1) % 251 = 80 rather than 79. Blocks of a power of two in
  // length therefore don't line up with the pattern, and a block put in the wrong place differs.
  for (std::size_t at = 0; at < size; ++at) text[at] = static_cast<char>((at * 7 + at / 4099) % 251);
  return text;
}

TEST_F(StreamedFileTest, OpensWhatAWholeReadReadsAndRefusesTheRestAlike) {
  constexpr std::uint64_t k_limit = 1024;
  // No expected texts are listed: the whole read of the same path supplies them, so the two ways
  // of reading can't drift apart unnoticed.
  const std::function<fs::path(const fs::path&)> makes[] = {
      [&](const fs::path& dir) { write(dir / "a.json", "{\"a\":1}\n"); return dir / "a.json"; },
      [&](const fs::path& dir) { write(dir / "e.json", ""); return dir / "e.json"; },
      [&](const fs::path& dir) { write(dir / "b.json", std::string(k_limit, 'x')); return dir / "b.json"; },
      [&](const fs::path& dir) { write(dir / "c.json", std::string(k_limit + 1, 'x')); return dir / "c.json"; },
      [](const fs::path& dir) {
        std::ofstream(dir / "s.json").close();
        // Over the bound by size alone, as in the whole-read cases.
        fs::resize_file(dir / "s.json", std::uint64_t{1} << 40);
        return dir / "s.json";
      },
      [](const fs::path& dir) {
        fs::create_symlink("/dev/zero", dir / "z.json");
        return dir / "z.json";
      },
      [](const fs::path& dir) {
        EXPECT_EQ(::mkfifo((dir / "f.json").c_str(), 0600), 0);
        return dir / "f.json";
      },
      [](const fs::path& dir) {
        fs::create_directory(dir / "d.json");
        return dir / "d.json";
      },
      [](const fs::path& dir) { return dir / "missing.json"; },
  };
  for (const auto& make : makes) {
    const fs::path path = make(dir_);
    SCOPED_TRACE(path.filename().string());
    const auto whole = read_regular_file(path, k_limit);
    auto streamed = StreamedFile::open(path, k_limit);
    // Both must agree before either is used, since the lines below take an error or a value from
    // both on the strength of one check.
    ASSERT_EQ(streamed.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(streamed.error(), whole.error());
      continue;
    }
    // Asking for four times the bound must give just what the file holds; reaching the end early
    // is not a failure.
    EXPECT_EQ(streamed->more(k_limit * 4), *whole);
    EXPECT_FALSE(streamed->failure().has_value());
  }
}

TEST_F(StreamedFileTest, GivesTheFileInTheStepsAskedForAndTakesPassedMemoryAgain) {
  // The odd 12345 bytes keep the length off every page boundary, so the last part is a partial
  // page.
  const std::string text = patterned((std::size_t{13} << 20) + 12345);
  write(dir_ / "m.json", text);
  auto file = StreamedFile::open(dir_ / "m.json", std::uint64_t{4} << 30);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->expected_size(), text.size());
  // Asking for nothing gives the start address, which the loop compares with after each step.
  std::string_view ready = file->more(0);
  const char* first = ready.data();
  constexpr std::size_t k_two_mib = std::size_t{2} << 20;
  std::size_t handed_back = 0;
  // Runs 1, 4, 13, 40 and so on, so both tiny requests and ones of several MiB occur.
  std::size_t wanted = 1;
  while (true) {
    const std::size_t had = ready.size();
    ready = file->more(wanted);
    ASSERT_EQ(ready.data(), first);  // the text never moves
    // A call that adds nothing although at least one byte was wanted marks the end of the file.
    if (ready.size() == had) break;
    // More than was asked for is allowed; less is allowed just at the end of the file.
    ASSERT_GE(ready.size(), std::min(text.size(), had + wanted));
    // What is ready and not handed back is the file's.
    ASSERT_EQ(file->unpassed(), std::string_view(text).substr(handed_back, ready.size() - handed_back));
    // Hand back all but the last two MiB, in whole huge pages.
    const std::size_t upto = ready.size() > 2 * k_two_mib ? (ready.size() - k_two_mib) / k_two_mib * k_two_mib : 0;
    // With all 13 MiB and 12345 bytes ready, upto is (13 - 2) / 2 * 2 = 10 MiB in whole steps.
    // Ranges are handed back without gap or overlap, and a round that reaches no new boundary is
    // left out.
    if (upto > handed_back) {
      file->passed(handed_back, upto);
      handed_back = upto;
    }
    wanted = wanted * 3 + 1;
  }
  EXPECT_EQ(ready.size(), text.size());
  EXPECT_EQ(file->unpassed(), std::string_view(text).substr(handed_back));
  // The loop ends with 10 MiB handed back, so the checks above did run with a large part of the
  // text already gone.
  EXPECT_GT(handed_back, std::size_t{8} << 20);
  EXPECT_FALSE(file->failure().has_value());
}

TEST_F(StreamedFileTest, AFileThatChangesWhileItIsReadEndsOrFailsWithoutHarm) {
  const std::string text = patterned(std::size_t{12} << 20);
  {
    SCOPED_TRACE("shrinks");
    write(dir_ / "shrinks.json", text);
    auto file = StreamedFile::open(dir_ / "shrinks.json", std::uint64_t{4} << 30);
    ASSERT_TRUE(file.has_value());
    const std::size_t first = file->more(1).size();
    // Part of the file must still be unread, or cutting it short would have no visible effect.
    ASSERT_LT(first, text.size());
    // Leaves exactly 100 bytes beyond what was already read. They must still arrive, and the early
    // end counts as the end of the text, not as a failure.
    fs::resize_file(dir_ / "shrinks.json", first + 100);
    const std::string_view all = file->more(text.size());
    EXPECT_EQ(all, std::string_view(text).substr(0, first + 100));
    EXPECT_FALSE(file->failure().has_value());
  }
  {
    SCOPED_TRACE("grows past the bound");
    // Ten bytes of room let the file open; the 100 bytes appended later take it 90 past the limit.
    const std::uint64_t limit = text.size() + 10;
    write(dir_ / "grows.json", text);
    auto file = StreamedFile::open(dir_ / "grows.json", limit);
    ASSERT_TRUE(file.has_value());
    (void)file->more(1);
    // The temporary stream closes at the end of this statement, so the added bytes are in the file
    // before the next read.
    std::ofstream(dir_ / "grows.json", std::ios::binary | std::ios::app) << std::string(100, 'y');
    const std::string_view all = file->more(text.size() * 2);
    // One byte past the limit is enough to tell that the file is too large, so no more than that
    // may be handed out.
    EXPECT_LE(all.size(), limit + 1);
    ASSERT_TRUE(file->failure().has_value());
    EXPECT_EQ(to_string(*file->failure()), "it grew past the 12.0 MiB allowed while it was read");
  }
}

// A sparse file under the bound is read only as far as it is asked for.
TEST_F(StreamedFileTest, AVastSparseFileIsReadOnlyAsFarAsAsked) {
  std::ofstream(dir_ / "sparse.json").close();
  // Three GiB is under the four GiB bound, so the file opens, unlike the terabyte one above.
  fs::resize_file(dir_ / "sparse.json", std::uint64_t{3} << 30);
  auto file = StreamedFile::open(dir_ / "sparse.json", std::uint64_t{4} << 30);
  ASSERT_TRUE(file.has_value());
  const std::string_view ready = file->more(10);
  EXPECT_GE(ready.size(), 10u);
  // Reading ahead is allowed, but by a bounded amount: 8 MiB at most for a request of ten bytes.
  EXPECT_LE(ready.size(), std::size_t{8} << 20);
  // Parts of a file that were never written read as zero bytes.
  EXPECT_EQ(ready[0], '\0');
}

}  // namespace
