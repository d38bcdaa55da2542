// Reading a named file whole, and opening one: only a regular file, only up to the bound, and never waiting on
// what can't be read (a FIFO, a device, a directory, a huge sparse file).

#include <nuv_core/io/open_regular.hpp>
#include <nuv_core/io/read_file.hpp>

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

class ReadRegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nuv-read-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  fs::path dir_;
};

TEST_F(ReadRegularFile, ReadsWhatIsThereAndRefusesEverythingElse) {
  constexpr std::uint64_t k_limit = 1024;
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
         fs::resize_file(dir / "s.csv", std::uint64_t{1} << 40);
         return dir / "s.csv";
       },
       "", "it holds 1024 GiB, more than the 1 KiB allowed"},
      {"a link to /dev/zero",
       [](const fs::path& dir) {
         fs::create_symlink("/dev/zero", dir / "z.csv");
         return dir / "z.csv";
       },
       "", "it is a character device, not a regular file"},
      {"a FIFO nobody writes to",
       [](const fs::path& dir) {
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
    const fs::path path = c.make(dir_);
    const auto read = read_regular_file(path, k_limit);
    if (c.error.empty()) {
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
  write(dir_ / "big", std::string(11, 'x'));
  const auto big = read_regular_file(dir_ / "big", 10);
  EXPECT_EQ(big.error().failure, ReadFailure::TooLarge);
  EXPECT_EQ(big.error().size, 11u);
  EXPECT_EQ(big.error().limit, 10u);
  const auto missing = read_regular_file(dir_ / "nothing", 10);
  EXPECT_EQ(missing.error().failure, ReadFailure::System);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(to_string(nuv_core::io::ReadError{ReadFailure::TooLarge, {}, {}, 0, 256 * nuv_core::io::k_mib}),
            "it grew past the 256 MiB allowed while it was read");
}

// Opening a file to lock or write it: a regular file (made when asked), never what would block
// the opening or feed a reader without end.
TEST_F(ReadRegularFile, OpeningOnlyEverOpensARegularFile) {
  using nuv_core::io::open_regular_file;
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;
    int flags;
    std::string error;  // refused: the error's text; empty when opened
  };
  const Case cases[] = {
      {"a regular file",
       [&](const fs::path& dir) {
         write(dir / "a.lock", "");
         return dir / "a.lock";
       },
       O_RDWR, ""},
      {"a missing file made", [](const fs::path& dir) { return dir / "m.lock"; }, O_RDWR | O_CREAT, ""},
      {"a missing file not made", [](const fs::path& dir) { return dir / "n.lock"; }, O_RDWR,
       "No such file or directory"},
      {"a FIFO nobody reads",
       [](const fs::path& dir) {
         EXPECT_EQ(::mkfifo((dir / "f.lock").c_str(), 0600), 0);
         return dir / "f.lock";
       },
       O_WRONLY | O_CREAT, "it is a FIFO, not a regular file"},
      {"a FIFO nobody writes to",
       [](const fs::path& dir) {
         EXPECT_EQ(::mkfifo((dir / "g.lock").c_str(), 0600), 0);
         return dir / "g.lock";
       },
       O_RDONLY, "it is a FIFO, not a regular file"},
      {"a link to /dev/zero",
       [](const fs::path& dir) {
         fs::create_symlink("/dev/zero", dir / "z.lock");
         return dir / "z.lock";
       },
       O_RDWR | O_CREAT, "it is a character device, not a regular file"},
      {"a directory",
       [](const fs::path& dir) {
         fs::create_directory(dir / "d.lock");
         return dir / "d.lock";
       },
       O_RDONLY, "it is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
  EXPECT_EQ(size_text(0), "0 bytes");
  EXPECT_EQ(size_text(1), "1 byte");
  EXPECT_EQ(size_text(1023), "1023 bytes");
  EXPECT_EQ(size_text(1536), "1.5 KiB");
  EXPECT_EQ(size_text(256 * nuv_core::io::k_mib), "256 MiB");
  EXPECT_EQ(size_text(300 * nuv_core::io::k_mib + 512 * 1024), "300.5 MiB");
  EXPECT_EQ(size_text(std::uint64_t{4} << 30), "4 GiB");
}

}  // namespace
