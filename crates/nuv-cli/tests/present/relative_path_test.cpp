/*
 * Checks how a path is shown relative to a base directory. The first tests use paths that can be
 * settled by comparing text or joining the working directory; a later one builds real directories
 * and a symbolic link, where the text alone does not match. A path outside the base comes back
 * absolute, and invalid UTF-8 in the result is replaced.
 */
#include <nuv_cli/present/relative_path.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using nuv_cli::present::relative_path;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp overwrites the trailing X characters in place, so the pattern must be a writable
  // string and must end with them.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "nuv-relpath-XXXXXX").string();
    path_ = fs::path(::mkdtemp(pattern.data()));
  }
  // The error_code overload reports a failed removal without throwing, which matters inside a
  // destructor.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct RelativeCase {
  std::string_view name;
  fs::path path;
  fs::path base;
  std::string want;
};

TEST(RelativePath, ByTextWithoutTheFileSystem) {
  // Matching goes by whole components: "/pp/x" begins with the text "/p" but is not below it, so
  // it stays absolute.
  const RelativeCase cases[] = {
      {"file under the base", "/p/models/a.sql", "/p", "models/a.sql"},
      {"the base itself", "/p", "/p", ""},
      {"base with a trailing separator", "/p/models/a.sql", "/p/", "models/a.sql"},
      {"outside the base", "/q/x", "/p", "/q/x"},
      {"a sibling sharing a prefix is outside", "/pp/x", "/p", "/pp/x"},
      {"dot components drop out", "/p/./models/./a.sql", "/p/.", "models/a.sql"},
  };
  for (const RelativeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relative_path(c.path, c.base), c.want);
  }
}

TEST(RelativePath, RelativeInputsAreJoinedToTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(relative_path("models/a.sql", cwd), "models/a.sql");
  EXPECT_EQ(relative_path("./a.sql", "."), "a.sql");
  EXPECT_EQ(relative_path(cwd / "a.sql", "."), "a.sql");
}

// By text, link/models/a.sql is not under project; once the link is resolved, both lead to the
// same directory and the remainder is models/a.sql.
TEST(RelativePath, ResolvesLinksWhenTheTextsDiffer) {
  TempDir dir;
  fs::create_directories(dir.path() / "project" / "models");
  std::ofstream(dir.path() / "project" / "models" / "a.sql") << "select 1";
  fs::create_directory_symlink(dir.path() / "project", dir.path() / "link");
  EXPECT_EQ(relative_path(dir.path() / "link" / "models" / "a.sql", dir.path() / "project"), "models/a.sql");
  // Paths that do not exist cannot be resolved: the absolute path is kept.
  EXPECT_EQ(relative_path(dir.path() / "link" / "gone.sql", dir.path() / "project"),
            (dir.path() / "link" / "gone.sql").string());
}

TEST(RelativePath, InvalidUtf8IsReplaced) {
  // The byte 0xFF cannot occur in UTF-8; it becomes U+FFFD, which is encoded as EF BF BD.
  EXPECT_EQ(relative_path("/p/a\xff.sql", "/p"), "a\xEF\xBF\xBD.sql");
}

}  // namespace
