/*
 * Runs SqliteStateStore on real files in temporary directories, then judges it from outside: by
 * separate SQL queries on the same file, by comparing the file's bytes before and after, and by
 * listing what lies beside it. Stores are often opened in an inner block, because the close at its
 * end decides what is left on disk for the next step. One helper forks a child that loses write
 * access to a directory and sends its findings back as text. The last tests turn from opening
 * files to the mapping of driver errors and to a write transaction dropped halfway.
 */
#include <nuv_store_sqlite/store.hpp>

#include "store_fixture.hpp"

#include <nuv_core/state/timestamp.hpp>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <vector>

namespace nuv_store_sqlite {
namespace {

using nuv_sdk::error::ProviderErrorKind;
using testing::sql;
using testing::TempDir;

// The exact output of the shell's `.schema`. SQLite keeps the text of a CREATE statement as it was
// written, so the indentation here has to match the migration's. sqlite_sequence is in the list
// because AUTOINCREMENT makes SQLite create it.
constexpr std::string_view k_schema =
    "CREATE TABLE nuv_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);\n"
    "CREATE TABLE snapshots (\n"
    "        id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "        scope TEXT NOT NULL,\n"
    "        parent INTEGER,\n"
    "        created_at TEXT NOT NULL,\n"
    "        run_id TEXT NOT NULL,\n"
    "        nodes INTEGER NOT NULL,\n"
    "        schema_major INTEGER NOT NULL,\n"
    "        schema_minor INTEGER NOT NULL,\n"
    "        document TEXT NOT NULL\n"
    "    );\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE INDEX snapshots_by_scope ON snapshots (scope, id);\n"
    "CREATE TABLE heads (\n"
    "        scope TEXT PRIMARY KEY,\n"
    "        snapshot_id INTEGER NOT NULL REFERENCES snapshots (id)\n"
    "    );\n";

TEST(Open, CreatesDirectoryAndMigratesToOne) {
  TempDir dir;
  const std::filesystem::path file = dir / "a/b/state.db";
  // The clock is read before and after the opening, so applied_at is checked against a range and a
  // slow run can't fail it.
  const std::int64_t before = nuv_core::state::Timestamp::now().seconds();
  auto store = SqliteStateStore::open(file);
  ASSERT_TRUE(store.has_value()) << to_string(store.error());
  EXPECT_EQ(store->schema_version(), 1);
  EXPECT_EQ(store->latest_version(), 1);
  EXPECT_EQ(testing::run("sqlite3 '" + file.string() + "' .schema"), k_schema);
  // WAL mode is stored in the database header, which is why a separate connection can see it.
  EXPECT_EQ(sql(file, "PRAGMA journal_mode"), "wal\n");
  std::string row = sql(file, "SELECT version, applied_at FROM nuv_migrations");
  ASSERT_EQ(row.substr(0, 2), "1|");
  // The row is `1|`, the timestamp and a newline. For `1|2030-01-01T00:00:00Z` and its newline the
  // size is 23, so substr(2, 20) leaves just the timestamp.
  auto applied = nuv_core::state::Timestamp::parse(row.substr(2, row.size() - 3));
  ASSERT_TRUE(applied.has_value());
  EXPECT_GE(applied->seconds(), before);
  EXPECT_LE(applied->seconds(), nuv_core::state::Timestamp::now().seconds());
  // No copy is kept for a new database.
  std::size_t files = 0;
  // The comparison gives a bool, which adds 1 for a .bak file and 0 for another.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "a/b"))
    files += entry.path().extension() == ".bak";
  EXPECT_EQ(files, 0u);
}

TEST(Open, BareFileNameLandsInTheWorkingDirectory) {
  TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // A bare name has an empty parent path, so there is no directory part to create or to open.
  auto store = SqliteStateStore::open("state.db");
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // since a failing one returns at once and would leave later tests in the wrong place.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(store.has_value()) << to_string(store.error());
  EXPECT_TRUE(std::filesystem::exists(dir / "state.db"));
}

TEST(Open, SecondOpenWritesNothing) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  // The store is a temporary that dies at the end of the statement, so its connection is closed
  // before the file is read.
  ASSERT_TRUE(SqliteStateStore::open(file).has_value());
  const std::string rows = sql(file, "SELECT * FROM nuv_migrations");
  const std::string bytes = testing::file_bytes(file);
  ASSERT_TRUE(SqliteStateStore::open(file).has_value());
  EXPECT_EQ(sql(file, "SELECT * FROM nuv_migrations"), rows);
  // The row comparison catches a migration recorded twice; the byte comparison catches other
  // writes to the main file, such as a rewritten header.
  EXPECT_EQ(testing::file_bytes(file), bytes);
}

TEST(Open, NewerSchemaIsRefusedAndLeftAsItIs) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  {
    auto written = SqliteStateStore::open(file);
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(written->commit(testing::scope(), testing::snapshot(std::nullopt, "r1")).has_value());
  }
  // Only the recorded version goes up to 2, the tables stay those of version 1. The checkpoint
  // moves the row from the WAL into the main file; without it a later checkpoint could change the
  // bytes compared below.
  sql(file, "INSERT INTO nuv_migrations VALUES (2, '2030-01-01T00:00:00Z'); PRAGMA wal_checkpoint(TRUNCATE);");
  const std::string bytes = testing::file_bytes(file);
  auto store = SqliteStateStore::open(file);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), ProviderErrorKind::Failed);
  EXPECT_EQ(to_string(store.error()),
            "the state database `" + file.string() + "` has schema version 2, but this NUV knows up to 1; upgrade NUV");
  EXPECT_EQ(testing::file_bytes(file), bytes);
  // The same file that `open` refuses is accepted here, and the version is reported as found.
  auto inspected = SqliteStateStore::open_existing(file);
  ASSERT_TRUE(inspected.has_value()) << to_string(inspected.error());
  EXPECT_EQ(inspected->schema_version(), 2);

  // Opened for inspection it can be checked and copied, but no read takes its rows for this
  // version's, as `open` refuses them.
  const std::string refusal = to_string(store.error());
  auto history = inspected->history(testing::scope(), 51);
  ASSERT_FALSE(history.has_value());
  EXPECT_EQ(to_string(history.error()), refusal);
  auto latest = inspected->latest(testing::scope());
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(to_string(latest.error()), refusal);
  auto got = inspected->get(testing::scope(), nuv_core::state::SnapshotId{1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(to_string(got.error()), refusal);
  auto check = inspected->check();
  ASSERT_TRUE(check.has_value());
  // For check() the newer schema is a finding inside a successful report, where the reads above
  // return it as an error.
  ASSERT_EQ(check->problems.size(), 1u);
  EXPECT_EQ(check->problems[0].kind, nuv_sdk::contracts::state_store::StoreProblemKind::NewerSchema);
  EXPECT_TRUE(inspected->backup(dir / "copy.db").has_value());
  EXPECT_EQ(testing::file_bytes(file), bytes);
}

TEST(Open, EmptyFileBecomesVersionOne) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  // SQLite takes a file of zero bytes as an empty database, so it has to be migrated like one that
  // was just created.
  testing::write_file(file, "");
  auto store = SqliteStateStore::open(file);
  ASSERT_TRUE(store.has_value()) << to_string(store.error());
  EXPECT_EQ(store->schema_version(), 1);
}

TEST(Open, TablesWithoutMigrationsFailTheMigration) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  // Without nuv_migrations the version counts as 0, so the first migration runs and meets a table
  // name that is already taken.
  sql(file, "CREATE TABLE snapshots (x)");
  auto store = SqliteStateStore::open(file);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(to_string(store.error()), "migrating the state database `" + file.string() +
                                          "` from schema version 0 to 1 failed, and nothing was changed: "
                                          "state database `" + file.string() +
                                          "`: table snapshots already exists");
  // The count works, so the bookkeeping table exists even after the failure, but no version was
  // recorded in it.
  EXPECT_EQ(sql(file, "SELECT count(*) FROM nuv_migrations"), "0\n");
  EXPECT_EQ(sql(file, "SELECT count(*) FROM sqlite_master WHERE name = 'heads'"), "0\n");
}

TEST(Open, NotADatabaseIsUnreadableForBothOpenings) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  // Long enough to hold a full SQLite header, yet without its magic string, so SQLite reports a
  // file that is no database rather than an empty one.
  const std::string garbage(4096, 'x');
  testing::write_file(file, garbage);
  for (bool inspect : {false, true}) {
    SCOPED_TRACE(inspect);
    auto store = inspect ? SqliteStateStore::open_existing(file) : SqliteStateStore::open(file);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), ProviderErrorKind::Damaged);
    EXPECT_EQ(to_string(store.error()),
              "the state database `" + file.string() + "` can't be read: file is not a database");
    EXPECT_EQ(testing::file_bytes(file), garbage);
  }
}

TEST(OpenExisting, RefusesWhatIsNoFile) {
  TempDir dir;
  // The second path does exist but is a directory, which must give the same refusal as a missing
  // file.
  for (const std::filesystem::path& missing : {dir / "none.db", dir.path()}) {
    auto store = SqliteStateStore::open_existing(missing);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), ProviderErrorKind::Failed);
    EXPECT_EQ(to_string(store.error()), "there is no state database at `" + missing.string() + "`");
  }
  // SQLite's default open mode creates a missing file; the refusal must come without that side
  // effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
}

TEST(OpenExisting, NeverWritesTheDatabase) {
  TempDir dir;
  const std::filesystem::path rollback = dir / "rollback.db";
  // Made by plain SQL, this file has SQLite's default rollback journal. Opening it for inspection
  // must not switch it to WAL, as `open` does.
  sql(rollback, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  {
    auto store = SqliteStateStore::open_existing(rollback);
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    EXPECT_FALSE(store->schema_version().has_value());  // no nuv_migrations, and none created
  }
  EXPECT_EQ(sql(rollback, "PRAGMA journal_mode"), "delete\n");
  EXPECT_EQ(sql(rollback, "SELECT count(*) FROM sqlite_master WHERE name = 'nuv_migrations'"), "0\n");

  // A database in WAL mode whose companions are gone, as after its last writer closed.
  const std::filesystem::path wal = dir / "wal.db";
  {
    auto store = SqliteStateStore::open(wal);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->commit(testing::scope(), testing::snapshot(std::nullopt, "r1")).has_value());
  }
  // remove() returns false for a missing file and doesn't throw, so this holds whether or not the
  // close already took the companions away.
  std::filesystem::remove(dir / "wal.db-shm");
  std::filesystem::remove(dir / "wal.db-wal");
  const std::string bytes = testing::file_bytes(wal);
  {
    auto store = SqliteStateStore::open_existing(wal);
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    auto head = store->latest(testing::scope());
    ASSERT_TRUE(head.has_value()) << to_string(head.error());
    // There are two layers: the outer value says that the query worked, the inner one that the
    // scope has a head.
    EXPECT_TRUE(head->has_value());
    auto report = store->check();
    ASSERT_TRUE(report.has_value()) << to_string(report.error());
    EXPECT_TRUE(report->problems.empty());
  }
  EXPECT_EQ(testing::file_bytes(wal), bytes);
}

TEST(OpenExisting, ReadingLeavesNothingBesideTheDatabaseAndWritesNothing) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  {
    auto store = SqliteStateStore::open(file);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->commit(testing::scope(), testing::snapshot(std::nullopt, "r1")).has_value());
  }
  ASSERT_FALSE(std::filesystem::exists(dir / "state.db-wal"));  // the writer's close removed them
  const std::string bytes = testing::file_bytes(file);
  // A lambda, so that each call looks at the directory anew.
  const auto beside = [&] {
    return std::filesystem::exists(dir / "state.db-wal") || std::filesystem::exists(dir / "state.db-shm");
  };
  {
    // With Reading::Read the close clears away the -wal and -shm files that reading brought about.
    // The default reading leaves them, as the last block of this test shows.
    auto store = SqliteStateStore::open_existing(file, Reading::Read);
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    auto head = store->latest(testing::scope());
    ASSERT_TRUE(head.has_value() && head->has_value());
    // Writes are refused on this connection.
    auto written = store->commit(testing::scope(), testing::snapshot((*head)->id.value, "r2"));
    ASSERT_FALSE(written.has_value());
    // The commit was given the id of the current head, so an outdated parent can't be the reason;
    // the text has to show the read-only refusal.
    EXPECT_NE(to_string(written.error()).find("readonly"), std::string::npos) << to_string(written.error());
  }
  EXPECT_FALSE(beside());
  EXPECT_EQ(testing::file_bytes(file), bytes);

  // While a writer has it open, the reader's close leaves the writer's files to the writer.
  {
    auto writer = SqliteStateStore::open(file);
    ASSERT_TRUE(writer.has_value());
    {
      auto store = SqliteStateStore::open_existing(file, Reading::Read);
      ASSERT_TRUE(store.has_value()) << to_string(store.error());
      ASSERT_TRUE(store->latest(testing::scope()).has_value());
    }
    // The reader has closed by now. Removing the shared-memory file under a live writer would
    // break the coordination between connections, so it must still be there.
    EXPECT_TRUE(std::filesystem::exists(dir / "state.db-shm"));
    // Reading and committing on the same writer shows that the reader's close did it no harm.
    auto head = writer->latest(testing::scope());
    ASSERT_TRUE(head.has_value() && head->has_value());
    ASSERT_TRUE(writer->commit(testing::scope(), testing::snapshot((*head)->id.value, "r2")).has_value());
  }
  EXPECT_FALSE(beside());

  // Inspection never writes, so SQLite can't remove what it made.
  {
    auto store = SqliteStateStore::open_existing(file);
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    ASSERT_TRUE(store->latest(testing::scope()).has_value());
  }
  EXPECT_TRUE(beside());
}

// How a database's directory is made one this process can't write.
enum class Confinement { OtherOwner, ReadOnlyMount };

// Three outcomes: `skipped` is set when the confinement or its removal failed, and `text` is then
// empty; otherwise `text` is the answer of the work, or a message that the child ended without
// one. The last differs from an expected answer, so a crash fails the test and doesn't skip it.
struct Confined {
  std::optional<std::string> skipped;  // why the confinement couldn't be set up
  std::string text;                    // what the work gave
};

// Sets up the confinement in a child process and runs `work` there: a directory of another owner
// (the child drops to `nobody` when run as root, since root ignores permission bits), or a
// read-only bind mount in a mount namespace of the child's own. Nothing of it outlives the child.
Confined run_confined(Confinement how, const std::filesystem::path& directory, const std::function<std::string()>& work) {
  int channel[2];
  if (::pipe(channel) != 0) return {"no pipe", ""};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Sends one message, marked by its prefix, and ends the child with _exit. That skips
    // destructors and exit handlers, which would otherwise run a second time on the child's copies
    // of the test's objects. Each path through the child ends here, so it never reaches the
    // parent's code below.
    const auto answer = [&](std::string_view kind, std::string_view text) {
      const std::string message = std::string(kind) + std::string(text);
      (void)!::write(channel[1], message.data(), message.size());
      ::_exit(0);
    };
    if (how == Confinement::OtherOwner) {
      if (::geteuid() == 0) {
        // The groups go first and the user id last, because a process that has given up root may
        // no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
          answer("skip:", std::string("can't become nobody: ") + std::strerror(errno));
        }
      } else if (::chmod(directory.c_str(), 0555) != 0) {
        answer("skip:", std::string("can't make the directory read-only: ") + std::strerror(errno));
      }
    } else {
      // Making the mounts private first keeps the new ones from spreading to the parent's
      // namespace. Linux ignores the read-only flag when a bind mount is created, so a second call
      // remounts it with that flag. The chain stops at the first failure, so errno belongs to that
      // call.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        answer("skip:", std::string("can't mount the directory read-only here: ") + std::strerror(errno));
      }
    }
    // Proves the confinement before the work runs. access() goes by the real user id, which setuid
    // changed as well when called by root, and on a read-only mount it fails even for root.
    if (::access(directory.c_str(), W_OK) == 0) answer("skip:", "the directory is still writable");
    answer("ran:", work());
  }
  ::close(channel[1]);
  std::string received;
  char buffer[4096];
  // read() gives 0 only after every write end is closed, hence the parent's own close above. The
  // pipe is emptied before waitpid, since a child with an answer larger than the pipe's capacity
  // would block in write and never exit.
  for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;) received.append(buffer, count);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A mode set by chmod in the child stays on the directory itself, so the parent restores it, and
  // does so before any of the returns that follow.
  if (::chmod(directory.c_str(), 0755) != 0) return {"can't restore the directory", ""};
  if (received.starts_with("skip:")) return {received.substr(5), ""};
  // Reached with an empty or cut-off message, for example when the work crashed.
  if (!received.starts_with("ran:")) return {std::nullopt, "the child ended without an answer: " + received};
  return {std::nullopt, received.substr(4)};
}

// A cleanly closed database (nothing beside it) in a directory that can't be written: the
// inspection opening reads it, checks it and copies it, and leaves its bytes and its directory
// as they were.
TEST(OpenExisting, InspectsWhereNothingCanBeWritten) {
  std::vector<std::string> skipped;
  for (Confinement how : {Confinement::OtherOwner, Confinement::ReadOnlyMount}) {
    const std::string_view name = how == Confinement::OtherOwner ? "directory of another owner" : "read-only mount";
    SCOPED_TRACE(name);
    TempDir dir;
    const std::filesystem::path sealed = dir / "sealed";
    const std::filesystem::path file = sealed / "state.db";
    const std::filesystem::path copies = dir / "copies";
    {
      auto store = SqliteStateStore::open(file);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(store->commit(testing::scope(), testing::snapshot(std::nullopt, "r1")).has_value());
    }
    // The suffix is appended to the native string, because the path operator `/` would make it a
    // file inside `state.db`.
    ASSERT_FALSE(std::filesystem::exists(file.native() + "-wal"));
    std::filesystem::create_directory(copies);
    // The child may run as another user, who needs search permission on each directory of the path
    // to reach the database.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sealed.c_str(), 0755), 0);
    // The backup needs a place outside the sealed directory where any user may write; the sticky
    // bit lets only owners delete their files there.
    ASSERT_EQ(::chmod(copies.c_str(), 01777), 0);
    const std::string bytes = testing::file_bytes(file);

    // The work runs in the forked child, where a failed expectation would be lost to the parent.
    // So it returns text, with the failing step in front, and the parent compares it.
    const Confined confined = run_confined(how, sealed, [&]() -> std::string {
      auto store = SqliteStateStore::open_existing(file);
      if (!store) return "open: " + to_string(store.error());
      auto report = store->check();
      if (!report) return "check: " + to_string(report.error());
      if (auto copied = store->backup(copies / "copy.db"); !copied) return "backup: " + to_string(copied.error());
      return fmt::format("{} problem(s), schema {} of {}, {} scope(s)", report->problems.size(),
                         report->schema_version.value_or(0), report->latest_version, report->scopes.size());
    });
    if (confined.skipped) {
      skipped.push_back(std::string(name) + ": " + *confined.skipped);
      std::cout << "note: not checked on a " << skipped.back() << "\n";
      // One confinement that can't be set up here doesn't keep the other from being tested.
      continue;
    }
    EXPECT_EQ(confined.text, "0 problem(s), schema 1 of 1, 1 scope(s)");
    EXPECT_EQ(testing::file_bytes(file), bytes);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sealed)) names.push_back(entry.path().filename());
    // The full listing catches a leftover -wal, -shm or journal file that the byte comparison
    // would miss.
    EXPECT_EQ(names, std::vector<std::string>{"state.db"});
    EXPECT_EQ(sql(copies / "copy.db", "SELECT run_id FROM snapshots"), "r1\n");
  }
  // The test counts as skipped only if neither of the two confinements could be set up; with one
  // of them checked, it passes or fails on that.
  if (skipped.size() == 2) GTEST_SKIP() << skipped[0] << "; " << skipped[1];
}

// The immutable reading is only for a directory that can't be written: where it can, the
// connection is an ordinary read-only one, which sees what another connection commits meanwhile.
TEST(OpenExisting, SeesCommitsWhereTheDirectoryIsWritable) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  {
    auto store = SqliteStateStore::open(file);
    ASSERT_TRUE(store.has_value());
  }
  // The reader has to be open before the commit, and the database has no snapshot yet. So a head
  // seen later can only come from the other connection, which an immutable reading could miss.
  auto reader = SqliteStateStore::open_existing(file);
  ASSERT_TRUE(reader.has_value()) << to_string(reader.error());
  auto writer = SqliteStateStore::open(file);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->commit(testing::scope(), testing::snapshot(std::nullopt, "r1")).has_value());
  auto head = reader->latest(testing::scope());
  ASSERT_TRUE(head.has_value()) << to_string(head.error());
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->snapshot.run_id, "r1");
}

TEST(OpenWith, KeepsACopyBeforeMigratingAnOlderSchema) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  ASSERT_TRUE(SqliteStateStore::open(file).has_value());
  // Repeats the real first migration, so version 1 counts as applied and only step 2 is pending.
  const Migration longer[] = {MIGRATIONS[0], {2, "CREATE TABLE extra (x INTEGER)"}};
  auto store = SqliteStateStore::open_with(file, longer);
  ASSERT_TRUE(store.has_value()) << to_string(store.error());
  EXPECT_EQ(store->schema_version(), 2);
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".bak") copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The `v1` is the
  // version the copy holds, not the one migrated to.
  EXPECT_EQ(copies[0].filename().string().rfind("state.db.v1-", 0), 0u);
  EXPECT_EQ(sql(copies[0], "SELECT max(version) FROM nuv_migrations"), "1\n");
  EXPECT_EQ(sql(copies[0], "PRAGMA integrity_check"), "ok\n");

  // A failing step names the copy and changes nothing.
  const Migration broken[] = {MIGRATIONS[0], {2, "CREATE TABLE extra (x INTEGER)"}, {3, "CREATE TABLE extra (y)"}};
  // Versions 1 and 2 are in place, so only step 3 runs, and it fails because step 2 already made
  // `extra`. The right side is evaluated first, so the earlier store is still open during this
  // migration.
  store = SqliteStateStore::open_with(file, broken);
  ASSERT_FALSE(store.has_value());
  const std::string text = to_string(store.error());
  const std::string start = "migrating the state database `" + file.string() +
                            "` from schema version 2 to 3 failed, and nothing was changed; a copy from before is at `" +
                            (dir / "state.db.v2-").string();
  // The copy's name has a part between `v2-` and `.bak` that the test doesn't know, so the start
  // and the end of the message are compared separately.
  EXPECT_EQ(text.substr(0, start.size()), start);
  EXPECT_TRUE(text.ends_with(".bak`: state database `" + file.string() + "`: table extra already exists")) << text;
  EXPECT_EQ(sql(file, "SELECT max(version) FROM nuv_migrations"), "2\n");
}

TEST(DbError, MapsByMessageThenCode) {
  // Input and expected result of one mapping. The error holds, in order, whether the database
  // itself reported it, its code as text, the message and the database path, which may be empty.
  struct Case {
    std::string_view name;
    DriverError error;
    ProviderErrorKind kind;
    std::string_view text;
  };
  // An extended SQLite code keeps its primary code in the low byte: 267 is 256 + 11 and 523 is 2 *
  // 256 + 11, both forms of corruption, code 11. `x11` must not pass for 11. The message alone
  // decides for code 1, the general error, but a message from the driver rather than the database
  // is not searched for `malformed`.
  const Case cases[] = {
      {"locked message",
       {true, "6", "database table is locked", ""},
       ProviderErrorKind::Unavailable,
       "temporarily unavailable: the state database is busy: database table is locked"},
      {"malformed message",
       {true, "1", "database disk image is malformed", ""},
       ProviderErrorKind::Damaged,
       "the state database can't be read: database disk image is malformed"},
      {"extended corrupt code",
       {true, "267", "bad index", ""},
       ProviderErrorKind::Damaged,
       "the state database can't be read: bad index"},
      {"another extended corrupt code",
       {true, "523", "bad page", ""},
       ProviderErrorKind::Damaged,
       "the state database can't be read: bad page"},
      {"not a database code",
       {true, "26", "file is encrypted", ""},
       ProviderErrorKind::Damaged,
       "the state database can't be read: file is encrypted"},
      {"code 27 alone", {true, "27", "a notice", ""}, ProviderErrorKind::Failed, "state database: a notice"},
      {"code that is no number", {true, "x11", "odd", ""}, ProviderErrorKind::Failed, "state database: odd"},
      {"driver failure mentioning malformed",
       {false, std::nullopt, "malformed value", ""},
       ProviderErrorKind::Failed,
       "state database: malformed value"},
      // Errors from a connection carry its database path, and every text then names it.
      {"busy, with its path",
       {true, "5", "database is locked", "/w/state.db"},
       ProviderErrorKind::Unavailable,
       "temporarily unavailable: the state database `/w/state.db` is busy: database is locked"},
      {"unreadable, with its path",
       {true, "26", "file is not a database", "/w/state.db"},
       ProviderErrorKind::Damaged,
       "the state database `/w/state.db` can't be read: file is not a database"},
      {"failure, with its path",
       {true, "14", "unable to open database file", "/w/state.db"},
       ProviderErrorKind::Failed,
       "state database `/w/state.db`: unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderError mapped = db_error(c.error);
    EXPECT_EQ(mapped.kind(), c.kind);
    EXPECT_EQ(to_string(mapped), c.text);
  }
}

TEST(WriteTx, AbandonedTransactionLeavesNothing) {
  TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  auto store = SqliteStateStore::open(file);
  ASSERT_TRUE(store.has_value());
  {
    // This transaction is never finished; leaving the block destroys it, which has to undo it.
    auto tx = WriteTx::begin(store->pool());
    ASSERT_TRUE(tx.has_value());
    auto connection = tx->conn();
    ASSERT_TRUE(connection.has_value());
    // With an empty migration list, a database at version 1 can't be brought to a known version,
    // so the call has to fail inside the open transaction.
    ASSERT_TRUE(migrate(**connection, store->path(), {}).error().kind() == ProviderErrorKind::Failed);
  }
  // The connection was closed, the pool opens a new one, and nothing was written.
  EXPECT_EQ(store->schema_version(), 1);
  // Begins only if the abandoned transaction no longer holds the connection or the write lock.
  auto tx = WriteTx::begin(store->pool());
  ASSERT_TRUE(tx.has_value());
  // finish() consumes the transaction, hence the move, and hands the given result back. The
  // comparison with 5 is true only if a value, and not an error, came through.
  auto finished = std::move(*tx).finish(std::expected<int, ProviderError>(5));
  EXPECT_EQ(finished, 5);
}

}  // namespace
}  // namespace nuv_store_sqlite
