/*
 * Tests how Inputs::discover chooses the user, project and local files from a starting directory
 * and an environment given as an argument. Each test lays out its files in a TempTree and compares
 * the chosen paths, along with the files skipped because of their owner. Where a file can't be
 * examined, the inputs go on to read_files to show that the error surfaces there. DeepChain
 * supplies a directory whose path is too long for path-based calls.
 */
#include <nuv_config/load.hpp>

#include "temp_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace nuv_config::load {
namespace {

using nuv_config::testing::TempTree;

struct UserFileCase {
  std::string_view name;
  // A list of names and values in order, in which a name may occur more than once.
  Environment env;
  std::optional<std::filesystem::path> want;
};

// An absolute XDG_CONFIG_HOME wins, then HOME, then APPDATA. A relative XDG_CONFIG_HOME is passed
// over, and an empty value counts as unset, so of three HOME entries the first with text decides.
// The APPDATA result is built with the path operator because its backslashes are ordinary
// characters on POSIX, where the parts after it are joined by a slash.
const UserFileCase k_user_file_cases[] = {
    {"absolute XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/a"}}, "/x/cfg/nuv/config.toml"},
    {"relative XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/a"}}, "/home/a/.config/nuv/config.toml"},
    {"APPDATA last",
     {{"XDG_CONFIG_HOME", ""}, {"HOME", ""}, {"APPDATA", "C:\\Users\\a\\AppData\\Roaming"}},
     std::filesystem::path("C:\\Users\\a\\AppData\\Roaming") / "nuv" / "config.toml"},
    {"first value that is not empty",
     {{"HOME", ""}, {"HOME", "/home/b"}, {"HOME", "/home/c"}},
     "/home/b/.config/nuv/config.toml"},
    {"names match exactly", {{"home", "/home/a"}, {"XDG_CONFIG_HOME_X", "/x"}}, std::nullopt},
    {"nothing set", {}, std::nullopt},
};

TEST(Discover, UserFile) {
  TempTree tree;
  for (const UserFileCase& c : k_user_file_cases) {
    SCOPED_TRACE(c.name);
    const Inputs inputs = Inputs::discover(tree.root(), c.env);
    EXPECT_EQ(inputs.user, c.want);
    // The environment is kept as given, with its empty and repeated entries, even where the search
    // passed over them.
    EXPECT_EQ(inputs.env, c.env);
  }
}

TEST(Discover, NearestProjectFileWalkingUp) {
  TempTree tree;
  tree.write("w/shop/nuv.toml", "");
  tree.write("w/nuv.toml", "");
  tree.mkdir("w/shop/models/nuv.toml");  // a directory of that name is passed over
  const std::filesystem::path cwd = tree.root() / "w/shop/models";
  const Inputs inputs = Inputs::discover(cwd, {});
  // The search starts in `models`, passes over the directory there and stops at the first file
  // above it, so `w/nuv.toml` is not reached.
  EXPECT_EQ(inputs.project, tree.root() / "w/shop/nuv.toml");
  // The local path follows from the project file's directory. It is set although this test writes
  // no such file, so a missing local file is not discovery's concern.
  EXPECT_EQ(inputs.local, tree.root() / "w/shop/.nuv/local.toml");
  EXPECT_EQ(inputs.cwd, cwd);
  EXPECT_TRUE(inputs.flags.empty());
  EXPECT_EQ(inputs.profile, std::nullopt);
  // Only files refused for their owner are listed; the directory that was passed over is not.
  EXPECT_TRUE(inputs.skipped.empty());
}

TEST(Discover, SymlinkToAFileCounts) {
  TempTree tree;
  tree.write("real.toml", "");
  tree.mkdir("w");
  std::filesystem::create_symlink(tree.root() / "real.toml", tree.root() / "w/nuv.toml");
  const Inputs inputs = Inputs::discover(tree.root() / "w", {});
  // The project path is that of the link, not of `real.toml`, so the local file would be sought
  // beside the link.
  EXPECT_EQ(inputs.project, tree.root() / "w/nuv.toml");
}

// Files another user placed in a directory above the project (a shared /tmp, say) could name
// the program nuv starts, so discovery passes over them and says so.
TEST(Discover, SkipsFilesOwnedByAnotherUser) {
  // Changing a file's owner to someone else takes root, so for other users the whole test is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  constexpr uid_t k_stranger = 4242;
  TempTree tree;
  tree.write("nuv.toml", "");
  const std::filesystem::path planted = tree.write("shared/nuv.toml", "[providers.x]\nkind = \"dbt\"");
  ASSERT_EQ(::chown(planted.c_str(), k_stranger, k_stranger), 0);
  // The search doesn't end at the refused file but goes on to the parent. The directory `deeper`
  // is not created here, so the walk must also cope with a start that doesn't exist.
  const Inputs inputs = Inputs::discover(tree.root() / "shared/deeper", {});
  EXPECT_EQ(inputs.project, tree.root() / "nuv.toml");
  // Asserted because the next check indexes the first element.
  ASSERT_EQ(inputs.skipped, (std::vector<SkippedFile>{{planted, k_stranger}}));
  EXPECT_EQ(to_string(inputs.skipped[0]),
            "ignoring configuration file " + planted.string() +
                ": it belongs to another user (uid 4242), not to you or root; change its owner or remove it to use it");

  // Written only now, so that the discovery above had no local file to skip and its list held one
  // entry.
  const std::filesystem::path local = tree.write(".nuv/local.toml", "");
  ASSERT_EQ(::chown(local.c_str(), k_stranger, k_stranger), 0);
  const Inputs without_local = Inputs::discover(tree.root(), {});
  EXPECT_EQ(without_local.project, tree.root() / "nuv.toml");
  // A stranger's local file clears the path, unlike a missing one, whose path stays set.
  EXPECT_EQ(without_local.local, std::nullopt);
  EXPECT_EQ(without_local.skipped, (std::vector<SkippedFile>{{local, k_stranger}}));

  const std::filesystem::path link = tree.root() / "linked/nuv.toml";
  tree.mkdir("linked");
  std::filesystem::create_symlink(planted, link);
  // The link was made by root and only its target belongs to the stranger, so this shows that the
  // owner of the target decides. The entry in the list still names the link, which is the path
  // that was tried.
  const Inputs through_link = Inputs::discover(tree.root() / "linked", {});
  EXPECT_EQ(through_link.project, tree.root() / "nuv.toml");
  // Entries stand in the order of the search: project candidates from the start upwards, then the
  // local file beside the project file that was chosen.
  EXPECT_EQ(through_link.skipped, (std::vector<SkippedFile>{{link, k_stranger}, {local, k_stranger}}));
}

// A chain of directories below `root` whose full path is longer than PATH_MAX, built and removed
// through directory descriptors, since no path-based call can reach its bottom.
class DeepChain {
 public:
  // Each directory is made and opened relative to the descriptor of its parent, which is closed
  // once the child is open, so one descriptor remains at the end. A failure is not reported here;
  // it shows in deep_enough.
  explicit DeepChain(const std::filesystem::path& root) : root_(root) {
    const std::string name(200, 'd');
    int parent = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    path_ = root;
    // Each round adds 201 bytes, the name and a slash. With a PATH_MAX of 4096 the loop ends once
    // the path is longer than 4296, which leaves a margin beyond the limit.
    while (path_.native().size() <= PATH_MAX + 200) {
      if (::mkdirat(parent, name.c_str(), 0755) != 0) break;
      const int child = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(parent);
      parent = child;
      path_ /= name;
      ++depth_;
    }
    bottom_ = parent;
  }
  // A copy would share the descriptor, and both destructors would close it and remove the same
  // tree.
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;
  ~DeepChain() {
    // The file has to go first, since a directory can be removed only when it is empty.
    const std::string name(200, 'd');
    ::unlinkat(bottom_, "nuv.toml", 0);
    ::close(bottom_);
    // Down again from the root, keeping each descriptor, then remove from the bottom up.
    std::vector<int> chain = {::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Starts at 1 because the list needs the parents, not the bottom: for three levels it holds
    // the root and the first two directories, and each descriptor removes the child below it.
    for (int level = 1; level < depth_; ++level) {
      chain.push_back(::openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // Runs backwards so that the deepest directory goes first and each parent is empty by its
    // turn.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      ::unlinkat(*it, name.c_str(), AT_REMOVEDIR);
      ::close(*it);
    }
  }

  // Tests should assert this before relying on the chain, as it is where a failed open or mkdirat
  // in the constructor shows up.
  [[nodiscard]] bool deep_enough() const { return bottom_ >= 0 && path_.native().size() > PATH_MAX; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Returns void because the ASSERT macros leave the function with a plain return. They end only
  // this method, so the calling test carries on after a failure.
  void write_project_file(std::string_view text) const {
    const int fd = ::openat(bottom_, "nuv.toml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

 private:
  std::filesystem::path root_;
  // The bottom's full path as text, useful for naming it but too long to open.
  std::filesystem::path path_;
  // Descriptor of the deepest directory, owned by this object and closed in the destructor;
  // negative if the chain could not be opened.
  int bottom_ = -1;
  int depth_ = 0;
};

// A project file that is there but can't be examined must not count as missing: the defaults
// would apply in silence. It becomes the project file, and reading it names it.
TEST(Discover, FileThatCannotBeExaminedIsReadAndReported) {
  TempTree tree;
  {
    // Lives in its own scope so that its destructor runs before the check that the tree is empty.
    DeepChain deep(tree.root());
    ASSERT_TRUE(deep.deep_enough()) << deep.path().native().size();
    deep.write_project_file("output.width = 80\n");
    const Inputs inputs = Inputs::discover(deep.path(), {});
    const std::filesystem::path project = deep.path() / "nuv.toml";
    // The path is too long to examine, and that must not send the search on to a parent directory
    // as a missing file would.
    EXPECT_EQ(inputs.project, project);
    auto read = read_files(inputs);
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()), "cannot read " + project.string() + ": File name too long");
    EXPECT_EQ(error::code(read.error().kind()), "NUV-E0101");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tree.root())) << "the deep chain is removed";

  tree.mkdir("loop");
  // The target is read relative to the link's own directory, so the link points at itself and
  // can't be resolved.
  std::filesystem::create_symlink("nuv.toml", tree.root() / "loop/nuv.toml");
  const Inputs looped = Inputs::discover(tree.root() / "loop", {});
  EXPECT_EQ(looped.project, tree.root() / "loop/nuv.toml");
  auto read = read_files(looped);
  ASSERT_FALSE(read);
  EXPECT_EQ(to_string(read.error()),
            "cannot read " + (tree.root() / "loop/nuv.toml").string() + ": Too many levels of symbolic links");

  // A dangling link and a file standing where a directory should be still count as missing.
  tree.mkdir("dangling");
  std::filesystem::create_symlink("gone.toml", tree.root() / "dangling/nuv.toml");
  // The walk goes on upwards after the missing file, so this relies on there being no `nuv.toml`
  // at the root of the tree.
  EXPECT_EQ(Inputs::discover(tree.root() / "dangling", {}).project, std::nullopt);
  tree.write("plain", "");
  // Here `plain` is a file, so looking below it fails because a path component is not a directory.
  // That counts as missing, unlike the two failures above.
  EXPECT_EQ(Inputs::discover(tree.root() / "plain/below", {}).project, std::nullopt);
}

}  // namespace
}  // namespace nuv_config::load
