/*
 * Checks the files that appear beside a state database: generated side names, the database and its
 * companions moved aside, and backup copies. Generated names hold the current second, the process
 * id and a counter. Tests that must predict a name rebuild the first two and read the counter from
 * a name just handed out, then start over if the second changed meanwhile. The remaining tests
 * look at which files exist afterwards and at their contents, including while a forked child holds
 * the database open.
 */
#include <nuv_store_sqlite/store.hpp>

#include "store_fixture.hpp"

#include <nuv_core/state/timestamp.hpp>

#include <sys/wait.h>
#include <unistd.h>

namespace nuv_store_sqlite {
namespace {

using nuv_sdk::error::ProviderErrorKind;
using testing::TempDir;

constexpr std::string_view k_self[] = {""};
// The empty suffix stands for the database file itself. A side name checked with this list is free
// only if none of the three names is taken.
constexpr std::string_view k_all[] = {"", "-wal", "-shm"};

// For `state.db` and ".v1" this gives `state.db.v1-<seconds>-<pid>`. The clock is read on every
// call, so equal results before and after some step show that the step stayed within one second.
std::string stem_of(const std::filesystem::path& file, std::string_view suffix) {
  return fmt::format("{}{}-{}-{}", file.native(), suffix, nuv_core::state::Timestamp::now().seconds(), ::getpid());
}

// The counter value a name carries (0 when it has none).
std::uint64_t counter_of(const std::filesystem::path& name, std::string_view stem, std::string_view extension) {
  std::string text = name.native();
  // What is left between stem and extension is empty or a dash and a number: "-7" gives 7. The
  // name must really begin with the stem and end with the extension, or the subtraction and the
  // offsets go wrong.
  std::string middle = text.substr(stem.size(), text.size() - stem.size() - extension.size());
  return middle.empty() ? 0 : std::stoull(middle.substr(1));
}

TEST(SideFiles, NamesCountUpAndSkipTakenNames) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  for (int attempt = 0; attempt < 3; ++attempt) {  // a second boundary between the calls: try again
    const std::string stem = stem_of(file, ".v1");
    const std::filesystem::path first = backup_path(file, 1);
    const std::filesystem::path second = backup_path(file, 1);
    // If the second has changed, either name may carry a newer stem and the counters can't be read
    // by position.
    if (stem_of(file, ".v1") != stem) continue;
    ASSERT_EQ(first.native().substr(0, stem.size()), stem);
    EXPECT_EQ(counter_of(second, stem, ".bak"), counter_of(first, stem, ".bak") + 1);

    // The name the next call would try first is taken through its "-wal" companion alone.
    const std::uint64_t next = counter_of(second, stem, ".bak") + 1;
    // The counter runs on from backup names to set-aside names. If `second` carried 4, the next
    // name tried has 5; its "-wal" is taken, so 6 must be chosen.
    const std::string taken = fmt::format("{}-{}.set-aside", stem_of(file, ""), next);
    testing::write_file(taken + "-wal", "");
    const std::filesystem::path chosen = unique_side_path(file, "", ".set-aside", k_all);
    if (stem_of(file, ".v1") != stem) continue;
    EXPECT_EQ(chosen.native(), fmt::format("{}-{}.set-aside", stem_of(file, ""), next + 1));
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

TEST(SideFiles, NamesKeepThePathsBytes) {
  TempDir dir;
  const std::filesystem::path file = dir / "st\xff\xfe.db";
  const std::filesystem::path name = backup_path(file, 1);
  EXPECT_EQ(name.native().rfind(file.native() + ".v1-", 0), 0u);
  // The bytes ff and fe are not valid UTF-8. For display each becomes U+FFFD (ef bf bd), while the
  // names used for files keep the raw bytes.
  EXPECT_EQ(display_path(file), (dir.path() / "st\xef\xbf\xbd\xef\xbf\xbd.db").native());

  auto store = SqliteStateStore::open(file);
  ASSERT_TRUE(store.has_value()) << to_string(store.error());
  ASSERT_TRUE(store->backup(name).has_value());
  EXPECT_TRUE(std::filesystem::exists(name));
  // The backup must be under the raw name only. A file under the display form would mean that the
  // text for people was used as a path.
  EXPECT_FALSE(std::filesystem::exists(display_path(name)));

  testing::write_file(file.native() + "-shm", "");
  auto moved = SqliteStateStore::set_aside(file);
  ASSERT_TRUE(moved.has_value());
  for (const std::filesystem::path& destination : *moved) {
    EXPECT_EQ(destination.native().rfind(file.native() + "-", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(destination));
  }
}

TEST(SetAside, MovesWhatExistsWithMatchingNames) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> present;
  };
  const Case cases[] = {
      {"all three", {"", "-wal", "-shm"}},
      {"only the log", {"-wal"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path file = dir / "state.db";
    // Each file holds its own suffix as content, so the bytes at a destination prove which file
    // was moved there.
    for (std::string_view suffix : c.present) testing::write_file(file.native() + std::string(suffix), suffix);
    auto moved = SqliteStateStore::set_aside(file);
    ASSERT_TRUE(moved.has_value()) << to_string(moved.error());
    ASSERT_EQ(moved->size(), c.present.size());
    for (std::size_t index = 0; index < c.present.size(); ++index) {
      const std::string& destination = (*moved)[index].native();
      EXPECT_EQ(destination.substr(destination.size() - c.present[index].size()), c.present[index]);
      EXPECT_EQ(testing::file_bytes(destination), c.present[index]);
      EXPECT_FALSE(std::filesystem::exists(file.native() + std::string(c.present[index])));
    }
    // SQLite looks for the log and shared-memory files by adding "-wal" and "-shm" to the database
    // name. The three must share one new base name to remain a usable set.
    if (c.present.size() == 3) {
      EXPECT_EQ((*moved)[1].native(), (*moved)[0].native() + "-wal");
      EXPECT_EQ((*moved)[2].native(), (*moved)[0].native() + "-shm");
      EXPECT_EQ((*moved)[0].extension(), ".set-aside");
    }
  }
}

// A dangling symbolic link is no file to the existence test, but it is a name: the move must fail
// instead of replacing it, and say what was moved already.
TEST(SetAside, NeverReplacesAnExistingDestination) {
  for (int attempt = 0; attempt < 3; ++attempt) {  // each attempt in a fresh directory
    TempDir dir;
    const std::filesystem::path file = dir / "state.db";
    for (std::string_view suffix : k_all) testing::write_file(file.native() + std::string(suffix), "keep");
    const std::string stem = stem_of(file, "");
    const std::filesystem::path probe = unique_side_path(file, "", ".set-aside", k_all);
    // Asking for a name creates no file but uses up a counter value, so `set_aside` will try the
    // probe's counter plus one.
    const std::string next = fmt::format("{}-{}.set-aside", stem, counter_of(probe, stem, ".set-aside") + 1);
    std::filesystem::create_symlink(dir / "nowhere", next + "-wal");
    auto moved = SqliteStateStore::set_aside(file);
    if (stem_of(file, "") != stem) continue;
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind(), ProviderErrorKind::Failed);
    // The database file goes first and succeeds, then the log hits the link. The first move is not
    // undone, which is why the message has to name it.
    EXPECT_EQ(to_string(moved.error()),
              "can't move `" + file.native() + "-wal` aside: File exists (already moved: " + next + ")");
    EXPECT_TRUE(std::filesystem::is_symlink(next + "-wal"));
    EXPECT_EQ(testing::file_bytes(next), "keep");
    EXPECT_EQ(testing::file_bytes(file.native() + "-wal"), "keep");
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

// Another process with the database open, idle, would commit into the moved file: nothing moves
// until it has closed the database.
TEST(SetAside, RefusesWhileAnotherProcessHasTheDatabaseOpen) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  {
    auto store = SqliteStateStore::open(file);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->commit(testing::scope(), testing::snapshot(std::nullopt, "r1")).has_value());
  }
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must end with `_exit`. Returning would run the destructor of `dir`, deleting the
  // files under the parent, and go on with the remaining tests in a second process.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto store = SqliteStateStore::open(file);
    const char done = store.has_value() && store->latest(testing::scope()).has_value() ? 'y' : 'n';
    (void)::write(ready[1], &done, 1);
    // Blocks until the parent closes its end of `release`, which reads as end of file. The child
    // closed its own copy of that write end above; with it open, the end would never come.
    char ignored = 0;
    (void)::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ASSERT_EQ(opened, 'y');
  ASSERT_TRUE(std::filesystem::exists(file.native() + "-shm"));

  auto refused = SqliteStateStore::set_aside(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Unavailable);
  EXPECT_EQ(to_string(refused.error()),
            "temporarily unavailable: the state database is busy: another process has `" + file.native() + "` open");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(file.native() + "-shm"));

  ::close(release[1]);
  int status = 0;
  // Waiting makes sure the child's locks and open files are gone. Without it the second
  // `set_aside` could still be refused.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  auto moved = SqliteStateStore::set_aside(file);
  ASSERT_TRUE(moved.has_value()) << to_string(moved.error());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(testing::sql(moved->front(), "SELECT run_id FROM snapshots"), "r1\n");
}

TEST(Backup, WritesAConsistentCopyAndNeverOverwrites) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  {
    auto store = SqliteStateStore::open(file);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->commit(testing::scope(), testing::snapshot(std::nullopt, "r1")).has_value());
    ASSERT_TRUE(store->backup(dir / "writer.db").has_value());
    EXPECT_EQ(testing::sql(dir / "writer.db", "PRAGMA integrity_check"), "ok\n");
  }
  // Taken after the first store has closed, so the comparison below shows that a backup leaves the
  // source file's bytes unchanged.
  const std::string bytes = testing::file_bytes(file);
  auto store = SqliteStateStore::open_existing(file);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->backup(dir / "copy.db").has_value());
  EXPECT_EQ(testing::file_bytes(file), bytes);
  EXPECT_EQ(testing::sql(dir / "copy.db", "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(testing::sql(dir / "copy.db", "SELECT run_id FROM snapshots"), "r1\n");

  // SQLite accepts a zero-byte file as an empty database, so only an explicit check for existence
  // can refuse this one. It must still be empty afterwards.
  testing::write_file(dir / "empty.db", "");
  auto refused = store->backup(dir / "empty.db");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()), "`" + (dir / "empty.db").string() + "` already exists");
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.db"), 0u);

  auto nowhere = store->backup(dir / "missing/copy.db");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind(), ProviderErrorKind::Failed);
  // `rfind(prefix, 0) == 0` tests for a prefix. The message starts with the source database, not
  // the destination that can't be created.
  EXPECT_EQ(to_string(nowhere.error()).rfind("state database `" + file.string() + "`: ", 0), 0u)
      << to_string(nowhere.error());
}

}  // namespace
}  // namespace nuv_store_sqlite
