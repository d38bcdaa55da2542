// `nuv state doctor`, `backup` and `reset`, run in this process against databases made here.

#include <nuv_cli/commands/state/doctor/inspect.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "state_support.hpp"

#include <nuv_store_sqlite/store.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
using state_support::run_nuv;
using state_support::ScratchDir;
using state_support::write_file;

// A sound database with one scope whose head is its second snapshot.
void make_database(const fs::path& path) {
  auto store = nuv_store_sqlite::SqliteStateStore::open(path);
  // A fatal assertion returns from this helper only, not from the calling test, and it requires
  // the helper to return void.
  ASSERT_TRUE(store) << nuv_sdk::error::to_string(store.error());
  auto scope = nuv_sdk::contracts::state_store::StateScope::create("shop", "dev");
  nuv_core::state::StateSnapshot first;
  first.run_id = "r1";
  auto id = store->commit(*scope, first);
  ASSERT_TRUE(id);
  nuv_core::state::StateSnapshot second;
  second.run_id = "r2";
  // Chains the second snapshot to the id the first commit returned, so the head moves on to it.
  // The JSON report below shows this as head 2 with 2 snapshots.
  second.parent = *id;
  ASSERT_TRUE(store->commit(*scope, second));
}

void touch(const fs::path& path, int minutes_ago) {
  write_file(path, "copy");
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

TEST(StateDoctor, NoDatabaseYet) {
  ScratchDir dir;
  const fs::path db = dir / "state.db";
  // A copy without a database: the doctor must still list it, while the status stays "no database
  // yet" and the exit status 0.
  touch(dir / "state.db.v1-100-7.bak", 1);
  const auto run = run_nuv({"--output", "plain", "state", "doctor", "--state-db", db.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "State database\n\ndatabase: " + db.string() + "\nstatus: no database yet\ncopies: " +
                         (dir / "state.db.v1-100-7.bak").string() +
                         "\n\ninfo: there is no state yet: the first run creates it\n");
  EXPECT_EQ(run.err, "");
  // Opening a SQLite database can create the file, so this checks that looking for problems leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(db));
}

TEST(StateDoctor, SoundDatabaseInJson) {
  ScratchDir dir;
  const fs::path db = dir / "state.db";
  make_database(db);
  const auto run = run_nuv({"--json", "state", "doctor", "--state-db", db.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"("command": "state.doctor")"), std::string::npos) << run.out;
  // Compares the whole result object with its exact layout and key order, but searches for it
  // inside the output, so the surrounding envelope can vary. Version equal to latest is what makes
  // the schema current here.
  const std::string result = "\"result\": {\n    \"state_db\": \"" + db.string() +
                             "\",\n    \"exists\": true,\n    \"schema\": {\n      \"version\": 1,\n      \"latest\": "
                             "1\n    },\n    \"scopes\": [\n      {\n        \"scope\": \"shop/dev\",\n        \"head\": "
                             "2,\n        \"snapshots\": 2\n      }\n    ],\n    \"problems\": [],\n    \"copies\": "
                             "[],\n    \"advice\": []\n  }";
  EXPECT_NE(run.out.find(result), std::string::npos) << run.out;
}

// Backups sort before migration copies, and "v10" before "v9": the advice names the copy written
// last, not the last name.
TEST(StateDoctor, DamagedDatabaseNamesTheCopyWrittenLast) {
  ScratchDir dir;
  const fs::path db = dir / "state.db";
  // SQLite opens such a file but rejects it on reading the header, which gives the "file is not a
  // database" text expected below.
  write_file(db, "this is a text file, not a database; it is long enough for SQLite to look at its header\n");
  touch(dir / "state.db.1700000000.bak", 1);  // a `state backup` copy, written last
  touch(dir / "state.db.v9-100-7.bak", 30);
  touch(dir / "state.db.v10-100-7.bak", 20);
  // This file and the next are the newest of all, yet neither may be listed: one doesn't end in
  // ".bak", the other belongs to a different database. Picking by time alone would choose one of
  // them.
  touch(dir / "state.db.set-aside", 0);
  touch(dir / "other.db.v1-100-7.bak", 0);
  const auto run = run_nuv({"--output", "plain", "state", "doctor", "--state-db", db.string()});
  EXPECT_EQ(run.status, 1);
  // The summary error goes to stderr and the full report to stdout, so the two are checked apart.
  EXPECT_EQ(run.err, "error[NUV-E0405]: the state database has 1 problem\n  hint: see what to do above; "
                     "docs/cli.md#recovering-state\n");
  const std::string d = db.string();
  // The list of copies is in name order (1700000000, v10, v9), while the advice picks by time:
  // ages of 1, 20 and 30 minutes make the first one the copy to restore.
  EXPECT_EQ(run.out, "State database\n\ndatabase: " + d + "\nstatus: 1 problem(s)\ncopies: " + d + ".1700000000.bak, " +
                         d + ".v10-100-7.bak, " + d +
                         ".v9-100-7.bak\n\nerror: damaged: the state database `" + d + "` can't be read: file is not a database"
                         "\n\ninfo: until this is fixed, `nuv state` commands that read this state stop rather than "
                         "guess\n\ninfo: to go back to a copy: `nuv state reset --yes --state-db " +
                         d + "`, then copy `" + d + ".1700000000.bak` to `" + d +
                         "`, and check again\n\ninfo: to start afresh: `nuv state reset --yes --state-db " + d +
                         "` sets the database aside (nothing is deleted); the next run builds everything and records "
                         "new state\n");
}

TEST(InspectStateDb, NewerSchemaGetsOnlyTheUpgradeAdvice) {
  ScratchDir dir;
  const fs::path db = dir / "state.db";
  make_database(db);
  // A copy is at hand, yet the advice must not suggest going back to it: restoring an old copy
  // would lose state that is sound.
  touch(dir / "state.db.v1-100-7.bak", 1);
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // Migration 7 lies above the latest version this build knows, 1. Removing the heads as well
  // damages the contents, to show that a newer schema outranks whatever else looks wrong.
  ASSERT_EQ(sqlite3_exec(handle, "INSERT INTO nuv_migrations VALUES (7, 'x'); DELETE FROM heads", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // Closed before the inspection, so that this connection can't influence what the inspection
  // sees.
  sqlite3_close(handle);
  auto report = nuv_cli::commands::state_doctor::inspect_state_db(db);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_TRUE(report->schema);
  EXPECT_EQ(report->schema->version, 7u);
  EXPECT_EQ(report->schema->latest, 1u);
  EXPECT_TRUE(report->scopes.empty());
  ASSERT_FALSE(report->problems.empty());
  // Only the first problem is pinned down; others may follow it without failing the test.
  EXPECT_EQ(report->problems.front().kind, nuv_sdk::contracts::state_store::StoreProblemKind::NewerSchema);
  // Comparing the full list proves that the usual advice about resetting and restoring is absent.
  EXPECT_EQ(report->advice,
            (std::vector<std::string>{"a newer NUV wrote this database: upgrade NUV; nothing here is wrong with it"}));
}

TEST(InspectStateDb, CopiesWrittenAtOneTimeGoByTheLaterPath) {
  ScratchDir dir;
  const fs::path db = dir / "state.db";
  write_file(db, "this is a text file, not a database; it is long enough for SQLite to look at its header\n");
  touch(dir / "state.db.v1-200-7.bak", 5);
  fs::copy_file(dir / "state.db.v1-200-7.bak", dir / "state.db.v1-100-7.bak");
  // A fresh copy gets its own write time, so the time is carried over explicitly to make an exact
  // tie.
  fs::last_write_time(dir / "state.db.v1-100-7.bak", fs::last_write_time(dir / "state.db.v1-200-7.bak"));
  touch(dir / "state.db.bak", 60);
  auto report = nuv_cli::commands::state_doctor::inspect_state_db(db);
  ASSERT_TRUE(report);
  // Name order again: ".bak" sorts before ".v1", and 100 before 200.
  EXPECT_EQ(report->copies, (std::vector<fs::path>{dir / "state.db.bak", dir / "state.db.v1-100-7.bak",
                                                   dir / "state.db.v1-200-7.bak"}));
  // The three entries are the warning that commands stop, the way back to a copy, and the fresh
  // start. The size check is fatal because the next line indexes the second one.
  ASSERT_EQ(report->advice.size(), 3u);
  // Both v1 copies are newer than "state.db.bak", which is an hour old, and the tie between them
  // goes to the greater path, the one with 200.
  EXPECT_NE(report->advice[1].find("then copy `" + (dir / "state.db.v1-200-7.bak").string() + "`"), std::string::npos)
      << report->advice[1];
}

TEST(StateBackup, CopiesBesideTheDatabaseAndNeverOverwrites) {
  ScratchDir dir;
  const fs::path db = dir / "state.db";
  const auto missing = run_nuv({"state", "backup", "--state-db", db.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error[NUV-E0401]: there is no state database at `" + db.string() +
                             "`\n  hint: `nuv state doctor` says what is wrong with it\n");
  // A default-constructed iterator is the end iterator, so equality means the directory is empty:
  // the failed backup left no file of any sort.
  EXPECT_EQ(fs::directory_iterator(dir.path()), fs::directory_iterator());

  make_database(db);
  const auto made = run_nuv({"--output", "plain", "state", "backup", "--state-db", db.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  const std::string lead = "copied " + db.string() + " to ";
  ASSERT_EQ(made.out.rfind(lead, 0), 0u) << made.out;
  // Cuts off the lead and the final newline, which is the 1 subtracted.
  const std::string copy = made.out.substr(lead.size(), made.out.size() - lead.size() - 1);
  // The 5 covers the dot before the digits and the four characters of ".bak". For a suffix of
  // ".1700000000.bak", 15 characters, that leaves 10 digits.
  const std::string digits = copy.substr(db.string().size() + 1, copy.size() - db.string().size() - 5);
  // Putting the name together again proves that the characters cut away really were the dot and
  // ".bak".
  EXPECT_EQ(copy, db.string() + "." + digits + ".bak");
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << copy;
  EXPECT_TRUE(fs::is_regular_file(copy)) << copy;

  write_file(dir / "taken.db", "keep");
  const auto refused = run_nuv({"state", "backup", "--state-db", db.string(), "--to", (dir / "taken.db").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error[NUV-E0401]: `" + (dir / "taken.db").string() + "` already exists\n");
  // The refusal alone isn't enough: the file that was in the way must still have its content.
  EXPECT_EQ(state_support::read_file(dir / "taken.db"), "keep");
}

TEST(StateReset, NeedsYesAndSetsTheFilesAside) {
  ScratchDir dir;
  const fs::path db = dir / "state.db";
  // With nothing to set aside, a reset counts as done and exits with 0, so repeating it is
  // harmless.
  const auto nothing = run_nuv({"--output", "plain", "state", "reset", "--yes", "--state-db", db.string()});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "there is no state database at " + db.string() + ": nothing to reset\n");

  make_database(db);
  const auto refused = run_nuv({"state", "reset", "--state-db", db.string()});
  // A missing --yes exits with 2, unlike the 1 of a failed operation, and the database has to stay
  // where it was.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "error[NUV-E0403]: resetting sets `" + db.string() +
                             "` aside, so the next run builds every node\n  hint: pass --yes to do it; `nuv state "
                             "backup` keeps a copy first\n");
  EXPECT_TRUE(fs::exists(db));

  const auto moved = run_nuv({"--json", "state", "reset", "--yes", "--state-db", db.string()});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_FALSE(fs::exists(db));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir.path())) aside.push_back(entry.path());
  // The set-aside database is the sole entry left in the directory, so the reset leaves no other
  // file beside it. The check is fatal because `front` needs an element.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside.front().string().ends_with(".set-aside"));
  EXPECT_NE(moved.out.find("\"result\": {\n    \"state_db\": \"" + db.string() + "\",\n    \"set_aside\": [\n      \"" +
                           aside.front().string() + "\"\n    ]\n  }"),
            std::string::npos)
      << moved.out;
}

TEST(StateReset, WaitsForARunThatHoldsTheLockAndMovesNothingMeanwhile) {
  ScratchDir dir;
  const fs::path db = dir / "state.db";
  make_database(db);
  // A run holds the lock, as `nuv state build` does while it runs.
  const int held = ::open((dir / "state.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  // A `flock` lock belongs to the open file description, so a separate open of the same file
  // conflicts with it even within this one process. That is what lets the test play both sides.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The refusal quotes this text, so the pid and the command in the expected message come from
  // here and not from a real process.
  const std::string holder = "pid 4242\ncommand nuv state build\n";
  ASSERT_EQ(::write(held, holder.data(), holder.size()), static_cast<ssize_t>(holder.size()));
  // A wait of 0 makes the command give up at once instead of holding up the test until the lock is
  // free.
  const auto refused = run_nuv({"state", "reset", "--yes", "--lock-wait", "0", "--state-db", db.string()});
  EXPECT_EQ(refused.status, 1);
  // Searching from position 0 compares only the start of the message, since the path of the lock
  // follows it.
  EXPECT_EQ(refused.err.rfind("error[NUV-E0402]: another nuv run (pid 4242, `nuv state build`) holds the lock `", 0), 0U)
      << refused.err;
  EXPECT_TRUE(fs::exists(db));
  ::close(held);
  // Closing the only descriptor released the lock, although the file was left naming pid 4242. The
  // reset now succeeds, so it is the lock that counts and not the text in the file.
  const auto moved = run_nuv({"state", "reset", "--yes", "--lock-wait", "0", "--state-db", db.string()});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_FALSE(fs::exists(db));
}

// JSON holds only text: a path that isn't UTF-8 would come out as another file's name.
TEST(JsonPaths, RefusePathsThatAreNotTextOnlyInJson) {
  // The byte 0xff can't occur in valid UTF-8, which makes the second path unfit for JSON.
  const std::vector<fs::path> paths = {"/tmp/state.db", "/tmp/st\xff.db"};
  nuv_cli::output::OutputSettings settings;
  settings.mode = nuv_cli::output::Mode::Json;
  // One bad path among good ones is enough to refuse the whole list.
  auto refused = nuv_cli::present::json_paths_ok(settings, paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(nuv_cli::exit::to_string(refused.error()),
            "error[NUV-E0001]: failed to write output: path contains invalid UTF-8 characters");
  EXPECT_TRUE(nuv_cli::present::json_paths_ok(settings, std::vector<fs::path>{"/tmp/state.db"}));
  settings.mode = nuv_cli::output::Mode::Plain;
  // The same list passes in plain mode, where a path may be shown with a substitute character.
  EXPECT_TRUE(nuv_cli::present::json_paths_ok(settings, paths));
  // The invalid byte comes out as U+FFFD, the three bytes ef bf bd, and the rest of the path is
  // kept.
  EXPECT_EQ(nuv_cli::present::path_text(paths[1]), "/tmp/st\xef\xbf\xbd.db");
}

}  // namespace
