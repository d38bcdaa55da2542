// Whole-file writes: creation with the umask applied, replacement of what was there, and the
// failures that keep the system's error.

#include <nuv_core/io/write_file.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using nuv_core::io::write_file;

// Each test works in a fresh directory named by process id and test name, removed again
// afterwards.
class WriteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nuv-write-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A missing file also reads as empty, so
    // this can't show that a file exists.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(WriteFile, CreatesWithTheUmaskApplied) {
  // The umask belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test early.
  const mode_t old_mask = ::umask(022);
  const auto written = write_file(dir_ / "new.txt", "one\n");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read(dir_ / "new.txt"), "one\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "new.txt").c_str(), &info), 0);
  // The mask 022 takes write permission from group and others, turning 0666 into 0644.
  EXPECT_EQ(info.st_mode & 0777, 0644U);
}

TEST_F(WriteFile, ReplacesALongerFileAndWritesNothingForEmptyText) {
  std::ofstream(dir_ / "old.txt") << "a much longer text than the new one\n";
  ASSERT_TRUE(write_file(dir_ / "old.txt", "short").has_value());
  EXPECT_EQ(read(dir_ / "old.txt"), "short");
  ASSERT_TRUE(write_file(dir_ / "old.txt", "").has_value());
  // file_size fails for a missing file, so this also shows that the file stays, emptied.
  EXPECT_EQ(fs::file_size(dir_ / "old.txt"), 0U);
}

TEST_F(WriteFile, FailuresKeepTheSystemsError) {
  const struct {
    const char* name;
    fs::path path;
    std::errc want;
  } cases[] = {
      {"missing parent directory", dir_ / "missing" / "out.txt", std::errc::no_such_file_or_directory},
      {"a directory", dir_, std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = write_file(c.path, "x");
    ASSERT_FALSE(written.has_value());
    // Error codes are equal just when value and category both match, so the error must be in the
    // generic category.
    EXPECT_EQ(written.error(), std::make_error_code(c.want));
    EXPECT_FALSE(nuv_core::io::error_text(written.error()).empty());
  }
  // A failed write must not create the missing parent.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
