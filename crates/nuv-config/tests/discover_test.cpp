#include <nuv_config/load.hpp>

#include "temp_tree.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

namespace nuv_config::load {
namespace {

using nuv_config::testing::TempTree;

struct UserFileCase {
  std::string_view name;
  Environment env;
  std::optional<std::filesystem::path> want;
};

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
  EXPECT_EQ(inputs.project, tree.root() / "w/shop/nuv.toml");
  EXPECT_EQ(inputs.local, tree.root() / "w/shop/.nuv/local.toml");
  EXPECT_EQ(inputs.cwd, cwd);
  EXPECT_TRUE(inputs.flags.empty());
  EXPECT_EQ(inputs.profile, std::nullopt);
  EXPECT_TRUE(inputs.skipped.empty());
}

TEST(Discover, SymlinkToAFileCounts) {
  TempTree tree;
  tree.write("real.toml", "");
  tree.mkdir("w");
  std::filesystem::create_symlink(tree.root() / "real.toml", tree.root() / "w/nuv.toml");
  const Inputs inputs = Inputs::discover(tree.root() / "w", {});
  EXPECT_EQ(inputs.project, tree.root() / "w/nuv.toml");
}

// Files another user placed in a directory above the project (a shared /tmp, say) could name
// the program nuv starts, so discovery passes over them and says so.
TEST(Discover, SkipsFilesOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  constexpr uid_t k_stranger = 4242;
  TempTree tree;
  tree.write("nuv.toml", "");
  const std::filesystem::path planted = tree.write("shared/nuv.toml", "[providers.x]\nkind = \"dbt\"");
  ASSERT_EQ(::chown(planted.c_str(), k_stranger, k_stranger), 0);
  const Inputs inputs = Inputs::discover(tree.root() / "shared/deeper", {});
  EXPECT_EQ(inputs.project, tree.root() / "nuv.toml");
  ASSERT_EQ(inputs.skipped, (std::vector<SkippedFile>{{planted, k_stranger}}));
  EXPECT_EQ(to_string(inputs.skipped[0]),
            "ignoring configuration file " + planted.string() +
                ": it belongs to another user (uid 4242), not to you or root; change its owner or remove it to use it");

  const std::filesystem::path local = tree.write(".nuv/local.toml", "");
  ASSERT_EQ(::chown(local.c_str(), k_stranger, k_stranger), 0);
  const Inputs without_local = Inputs::discover(tree.root(), {});
  EXPECT_EQ(without_local.project, tree.root() / "nuv.toml");
  EXPECT_EQ(without_local.local, std::nullopt);
  EXPECT_EQ(without_local.skipped, (std::vector<SkippedFile>{{local, k_stranger}}));

  const std::filesystem::path link = tree.root() / "linked/nuv.toml";
  tree.mkdir("linked");
  std::filesystem::create_symlink(planted, link);
  const Inputs through_link = Inputs::discover(tree.root() / "linked", {});
  EXPECT_EQ(through_link.project, tree.root() / "nuv.toml");
  EXPECT_EQ(through_link.skipped, (std::vector<SkippedFile>{{link, k_stranger}, {local, k_stranger}}));
}

}  // namespace
}  // namespace nuv_config::load
