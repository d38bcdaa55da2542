// The state commands end to end: the built program on a temporary copy of the example project,
// with the stand-in dbt first on PATH.

#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

namespace fs = std::filesystem;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::write_file;
using nuv_core::json::Value;

// Runs the built program through a shell in a temporary project and reads back its JSON envelope
// or its files. Paths in the output are relative to `work`, while the helpers here use full paths.
class StateE2e : public nuv_testing::StandinShop {
 protected:
  // The envelope `nuv --json {args}` printed; the status is checked.
  Value json_of(const std::string& args, int expected_status, const std::string& env = "") {
    const Outcome outcome = run("$NUV --json " + args, env);
    EXPECT_EQ(outcome.status, expected_status) << outcome.out << outcome.err;
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out << outcome.err;
    // A failed parse has already been recorded as a test failure, so an empty value is returned in
    // its place.
    return parsed ? std::move(*parsed) : Value();
  }

  fs::path state_db() const { return dir_ / "work/.nuv/state.db"; }

  // The store is a local, so it is closed again on return. That matters for the reset test, which
  // must find the database held by its own helper process and not by the test.
  void make_state_db() {
    auto store = nuv_store_sqlite::SqliteStateStore::open(state_db());
    ASSERT_TRUE(store.has_value());
  }
};

// A missing key and a value that isn't text both give "(absent)", so a wrong envelope fails a
// comparison with a readable word and no null is followed.
std::string text_at(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_string() != nullptr ? *found->as_string() : "(absent)";
}

// A missing or non-array member gives an empty list, while an item that isn't text becomes "?" so
// the number of items stays right.
std::vector<std::string> texts_at(const Value& value, std::string_view key) {
  std::vector<std::string> texts;
  const Value* found = value.find(key);
  if (found == nullptr || found->as_array() == nullptr) return texts;
  for (const Value& item : *found->as_array()) texts.push_back(item.as_string() != nullptr ? *item.as_string() : "?");
  return texts;
}

// Directory iteration has no fixed order, so the names are sorted to make two listings comparable.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(StateE2e, DamagedDatabaseAdviceNamesTheCopyWrittenLast) {
  fs::create_directories(dir_ / "work/.nuv");
  write_file(state_db(), "not a database: some text long enough for SQLite to read a header from it\n");
  write_file(dir_ / "work/.nuv/state.db.v1-100-7.bak", "older");
  write_file(dir_ / "work/.nuv/state.db.1700000000.bak", "newer");
  // Both copies are written moments apart, so this one is set back two hours to leave no doubt
  // which was written last.
  fs::last_write_time(dir_ / "work/.nuv/state.db.v1-100-7.bak",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  const Value envelope = json_of("state doctor", 1);
  const Value& result = *envelope.find("result");
  EXPECT_EQ(texts_at(result, "copies"),
            (std::vector<std::string>{".nuv/state.db.1700000000.bak", ".nuv/state.db.v1-100-7.bak"}));
  const std::vector<std::string> advice = texts_at(result, "advice");
  ASSERT_EQ(advice.size(), 3u);
  // The advice names a single copy, the first in `copies`, which is the one with the latest write
  // time.
  EXPECT_EQ(advice[1],
            "to go back to a copy: `nuv state reset --yes --state-db .nuv/state.db`, then copy "
            "`.nuv/state.db.1700000000.bak` to `.nuv/state.db`, and check again");
  const Value& diagnostic = envelope.find("diagnostics")->as_array()->front();
  EXPECT_EQ(text_at(diagnostic, "code"), "NUV-E0405");
  EXPECT_EQ(text_at(diagnostic, "message"), "the state database has 1 problem");
  EXPECT_EQ(text_at(diagnostic, "hint"), "see what to do above; docs/cli.md#recovering-state");
}

// A process that keeps the database open, idle, as a long `nuv` command would.
TEST_F(StateE2e, ResetMovesNothingWhileAnotherProcessHasTheDatabaseOpen) {
  make_state_db();
  const std::vector<std::string> before = names_in(dir_ / "work/.nuv");
  // The finished query makes SQLite really open the file and leaves the connection idle. Only then
  // is the marker file written, so its presence proves the database is held.
  write_file(dir_ / "hold.py",
             "import sqlite3, time\n"
             "connection = sqlite3.connect('.nuv/state.db')\n"
             "connection.execute('select count(*) from snapshots').fetchall()\n"
             "open('../holding', 'w').close()\n"
             "time.sleep(30)\n");
  // The loop waits for the marker for at most 200 times 0.05 seconds, or 10 seconds, well inside
  // the helper's 30-second sleep. The reset's status is saved first, because `kill` and `wait`
  // would overwrite `$?`.
  const Outcome refused = run(
      "/usr/bin/python3 ../hold.py & holder=$!; for i in $(seq 200); do [ -e ../holding ] && break; sleep 0.05; done; "
      "$NUV state reset --yes; status=$?; kill $holder; wait $holder; exit $status");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err, "error[NUV-E0401]: temporarily unavailable: the state database is busy: another process "
                         "has `.nuv/state.db` open\n  hint: stop the other `nuv` command first; nothing was moved\n");
  EXPECT_TRUE(fs::exists(state_db()));

  // The helper was killed and waited for above, so its hold on the database is gone and the same
  // command now succeeds.
  const Value envelope = json_of("state reset --yes", 0);
  EXPECT_FALSE(fs::exists(state_db()));
  const std::vector<std::string> moved = texts_at(*envelope.find("result"), "set_aside");
  ASSERT_FALSE(moved.empty());
  // Only the start and end of the new name are checked, as the part between them isn't fixed by
  // this test.
  EXPECT_TRUE(moved.front().starts_with(".nuv/state.db-")) << moved.front();
  EXPECT_TRUE(moved.front().ends_with(".set-aside")) << moved.front();
  EXPECT_NE(before, names_in(dir_ / "work/.nuv"));
}

}  // namespace
