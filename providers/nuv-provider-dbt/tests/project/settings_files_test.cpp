/*
 * Checks how a snapshot of dbt's settings files tells whether anything dbt reads has changed. The
 * fixture builds a throwaway project and home directory; a test takes a snapshot with reading(),
 * alters files, takes another and passes both to unchanged(). The last test checks on its own how
 * the package directory is found in the project file's text, which decides which package files
 * belong in a snapshot.
 */
#include <nuv_provider_dbt/project/settings_files.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace nuv_provider_dbt::settings_files {
namespace {

namespace fs = std::filesystem;

class SettingsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nuv-settings-files-" + std::to_string(::getpid()));
    // Clears what an earlier run or case left, since one test calls SetUp() again for each of its
    // cases.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "project/dbt_packages/utils");
    fs::create_directories(dir_ / "home/.dbt");
    write("project/dbt_project.yml", "name: p\nvars:\n  days: 30\n");
    write("project/dbt_packages/utils/dbt_project.yml", "name: utils\nvars:\n  limit: 5\n");
    write("home/.dbt/profiles.yml", "p:\n  target: dev\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole file. The directory must exist already, as a failed open goes unreported.
  // The temporary stream closes at the end of the statement, so the next reading sees the text.
  void write(const std::string& relative, const std::string& text) {
    std::ofstream(dir_ / relative, std::ios::binary) << text;
  }
  SettingsFiles reading() {
    // Two candidate places for the profile. After SetUp() only the home one exists, so a test can
    // make the project's appear.
    return read_settings_files(dir_ / "project", {dir_ / "project/profiles.yml", dir_ / "home/.dbt/profiles.yml"});
  }

  fs::path dir_;
};

TEST_F(SettingsFilesTest, AnyChangeToWhatDbtReadsShows) {
  struct Case {
    const char* name;
    std::function<void()> change;
    // What unchanged() must return for snapshots taken before and after the change.
    bool unchanged;
  };
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"a project var", [this] { write("project/dbt_project.yml", "name: p\nvars:\n  days: 31\n"); },
       false},
      {"the same bytes saved again",
       [this] {
         const fs::path path = dir_ / "project/dbt_project.yml";
         // Sets the time forward by hand, so the result doesn't hang on the file system's clock
         // resolution. The bytes are equal, yet a newer time must count as a change.
         fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
       },
       false},
      {"a package's var",
       [this] { write("project/dbt_packages/utils/dbt_project.yml", "name: utils\nvars:\n  limit: 6\n"); },
       false},
      {"a package installed",
       [this] {
         fs::create_directories(dir_ / "project/dbt_packages/more");
         write("project/dbt_packages/more/dbt_project.yml", "name: more\n");
       },
       false},
      {"the profile", [this] { write("home/.dbt/profiles.yml", "p:\n  target: prod\n"); }, false},
      {"a profile made where there was none", [this] { write("project/profiles.yml", "p: {}\n"); },
       false},
      {"a file beside them", [this] { write("project/packages.yml", "packages: []\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the same files, so one case's change can't show up in the next.
    SetUp();
    const SettingsFiles before = reading();
    EXPECT_FALSE(before.unreadable.has_value()) << *before.unreadable;
    c.change();
    EXPECT_EQ(unchanged(before, reading()), c.unchanged);
  }
}

TEST_F(SettingsFilesTest, APlaceThatCantBeReadProvesNothing) {
  // A FIFO stands where a profile may be. The snapshot must come back at once with the place named
  // in unreadable.
  ASSERT_EQ(::mkfifo((dir_ / "project/profiles.yml").c_str(), 0600), 0);
  const SettingsFiles fifo = reading();
  ASSERT_TRUE(fifo.unreadable.has_value());
  EXPECT_NE(fifo.unreadable->find("profiles.yml"), std::string::npos) << *fifo.unreadable;
  // Nothing changed between the two readings, but an unreadable place means equality can't be
  // shown.
  EXPECT_FALSE(unchanged(fifo, reading()));
  // Takes the FIFO away so that the check below fails or passes on the install path alone.
  fs::remove(dir_ / "project/profiles.yml");

  write("project/dbt_project.yml", "name: p\npackages-install-path: \"{{ env_var('PACKAGES') }}\"\n");
  // The path depends on a template, for which packages_install_path gives no value, so even two
  // readings of untouched files don't count as unchanged.
  EXPECT_FALSE(unchanged(reading(), reading()));
}

TEST_F(SettingsFilesTest, PackagesAreWhereTheProjectInstallsThem) {
  fs::create_directories(dir_ / "project/vendor/other");
  write("project/vendor/other/dbt_project.yml", "name: other\n");
  // The trailing comment must not become part of the directory's name.
  write("project/dbt_project.yml", "name: p\npackages-install-path: vendor  # ours\n");
  const SettingsFiles before = reading();
  write("project/dbt_packages/utils/dbt_project.yml", "name: utils\n");  // no longer read
  EXPECT_TRUE(unchanged(before, reading()));
  // The package in the configured directory is the one watched now, so editing it must show.
  write("project/vendor/other/dbt_project.yml", "name: other\nvars: {x: 1}\n");
  EXPECT_FALSE(unchanged(before, reading()));
}

TEST(PackagesInstallPath, TopLevelKeyOnly) {
  struct Case {
    const char* yml;
    // Empty when the path is a template that can't be resolved from the text; a missing or merely
    // nested key gives the default "dbt_packages" instead.
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"name: p\n", "dbt_packages"},
      {"packages-install-path: vendor\n", "vendor"},
      {"name: p\npackages-install-path: 'my packages' # comment\n", "my packages"},
      {"packages-install-path: \"/abs/pkgs\"\n", "/abs/pkgs"},
      {"models:\n  packages-install-path: nested\n", "dbt_packages"},
      {"packages-install-path: \"{{ env_var('P') }}\"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yml);
    EXPECT_EQ(packages_install_path(c.yml), c.path);
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::settings_files
