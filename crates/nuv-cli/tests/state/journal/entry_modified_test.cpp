/*
 * Checks that `entry_modified` pairs a path with its modification time, judges a symlink by the
 * link rather than its target, and gives nothing once the file is gone.
 */
#include "commands/state/journal/entry_modified.hpp"

#include "state_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(EntryModified, ReadsTheEntryItselfAndSkipsWhatIsGone) {
  const state_support::ScratchDir dir;
  const fs::path journal = dir.path() / "run.jsonl";
  std::ofstream(journal) << "{}\n";
  const fs::directory_entry entry(journal);
  const auto modified = nuv_cli::commands::entry_modified(entry);
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->first, journal);
  EXPECT_EQ(modified->second, fs::last_write_time(journal));

  // A dangling link still has an age of its own.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.jsonl");
  EXPECT_TRUE(nuv_cli::commands::entry_modified(fs::directory_entry(dir.path() / "dangling.jsonl")));

  // The entry is made while the file still exists, so it stands for a directory listing that has
  // gone out of date by the time the entry is examined.
  const fs::directory_entry stale(journal);
  fs::remove(journal);
  EXPECT_FALSE(nuv_cli::commands::entry_modified(stale));
}

}  // namespace
