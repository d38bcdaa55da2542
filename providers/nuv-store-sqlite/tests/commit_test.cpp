/*
 * Tests committing snapshots to a state database: what a commit stores, which parents and schema
 * versions it refuses, and how it behaves beside other writers. The tests commit through a store
 * on a new file and look at the result both through the store and with plain SQL on the same file.
 * Contention is made with threads that open stores of their own and with a forked process that
 * holds the write lock.
 */
#include <nuv_store_sqlite/store.hpp>

#include "store_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nuv_store_sqlite {
namespace {

using nuv_sdk::error::ProviderErrorKind;
using testing::sql;

// The members depend on their order: file_ is built from dir_, and store_ comes last so that it is
// destroyed first and closes the database before dir_ goes.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteStateStore::open(file_);
    ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
    store_.emplace(std::move(*opened));
  }
  // The snapshot count and all heads as one text; comparing it before and after shows that a
  // refused commit changed neither.
  std::string rows() { return sql(file_, "SELECT count(*) FROM snapshots") + sql(file_, "SELECT * FROM heads"); }

  testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / "state.db";
  std::optional<SqliteStateStore> store_;
};

TEST_F(CommitTest, StoresOnTopOfTheHead) {
  auto first = store_->commit(testing::scope(), testing::snapshot(std::nullopt, "r1", 0));
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  EXPECT_EQ(*first, SnapshotId{1});
  auto second = store_->commit(testing::scope(), testing::snapshot(1, "r2", 250));
  ASSERT_TRUE(second.has_value()) << to_string(second.error());
  EXPECT_EQ(*second, SnapshotId{2});
  // The second commit adds a snapshot row, but the scope keeps a single row in `heads`, moved on
  // to 2.
  EXPECT_EQ(
      sql(file_, "SELECT id, scope, parent, created_at, run_id, nodes, schema_major, schema_minor FROM snapshots"),
      "1|shop/prod|NULL|2024-06-01T12:00:00Z|r1|0|1|2\n2|shop/prod|1|2024-06-01T12:00:00Z|r2|250|1|2\n");
  EXPECT_EQ(sql(file_, "SELECT * FROM heads"), "shop/prod|2\n");

  auto back = store_->get(testing::scope(), *second);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->snapshot, testing::snapshot(1, "r2", 250));
  auto report = store_->check();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->problems.empty());
}

// A commit leaves its pages in the write-ahead log, even thousands of them; the last connection
// to close copies them into the database and removes the log.
TEST_F(CommitTest, TheLogIsCopiedIntoTheDatabaseWhenTheStoreCloses) {
  const auto made = testing::snapshot(std::nullopt, "big", 30000);  // some 2,000 pages
  ASSERT_TRUE(store_->commit(testing::scope(), made).has_value());
  const std::filesystem::path log = file_.native() + "-wal";
  // Both sizes are taken while the store is open. SQLite's default automatic checkpoint, at 1000
  // pages, would already have copied a commit of this size into the main file.
  EXPECT_LT(std::filesystem::file_size(file_), 1'000'000u);
  EXPECT_GT(std::filesystem::file_size(log), 6'000'000u);
  // Destroys the store and with it the last connections to the file, which sets off the copying.
  store_.reset();
  EXPECT_GT(std::filesystem::file_size(file_), 6'000'000u);
  EXPECT_FALSE(std::filesystem::exists(log));
  auto reopened = SqliteStateStore::open(file_);
  ASSERT_TRUE(reopened.has_value()) << to_string(reopened.error());
  auto head = reopened->latest(testing::scope());
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->snapshot, made);
}

// A document of megabytes spans thousands of database pages and is read in one piece while its
// pages go back as it is decoded: the head and the snapshot by id still read back whole.
TEST_F(CommitTest, LargeSnapshotsReadBackWhole) {
  const auto made = testing::snapshot(std::nullopt, "big", 12000);
  auto id = store_->commit(testing::scope(), made);
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  // Guards the premise of the test: a document that came out small would pass without covering
  // anything. stoul stops at the line feed that ends the query's output.
  EXPECT_GT(std::stoul(sql(file_, "SELECT length(document) FROM snapshots")), 3'000'000u);
  auto head = store_->latest(testing::scope());
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->id, *id);
  EXPECT_EQ((*head)->snapshot, made);
  auto by_id = store_->get(testing::scope(), *id);
  ASSERT_TRUE(by_id.has_value() && by_id->has_value());
  EXPECT_EQ((*by_id)->snapshot, made);
}

// A commit must name its scope's current head as parent, or no parent when the scope has no head.
TEST_F(CommitTest, HeadRuleRefusesEveryOtherParent) {
  ASSERT_TRUE(store_->commit(testing::scope("shop", "dev"), testing::snapshot(std::nullopt, "d")).has_value());  // 1
  // Sets the AUTOINCREMENT counter so that the next id is 12. Head 12 then differs clearly from 1,
  // the other scope's head, and from 11, an id that no snapshot has.
  sql(file_, "UPDATE sqlite_sequence SET seq = 11");
  ASSERT_TRUE(store_->commit(testing::scope(), testing::snapshot(std::nullopt, "r")).has_value());  // 12
  struct Case {
    std::string_view name;
    std::string environment;
    std::optional<std::uint64_t> parent;
    std::string_view text;
  };
  // The last parent is 2^63, one more than a signed 64-bit column can hold. It is refused as an
  // id, not as a conflict with the head.
  const Case cases[] = {
      {"no parent on a head", "prod", std::nullopt,
       "conflict: `shop/prod` is at 12, not no snapshot: another run committed first"},
      {"parent without a head", "test", 11,
       "conflict: `shop/test` is at no snapshot, not 11: another run committed first"},
      {"stale parent", "prod", 11, "conflict: `shop/prod` is at 12, not 11: another run committed first"},
      {"another scope's head", "prod", 1, "conflict: `shop/prod` is at 12, not 1: another run committed first"},
      {"parent too big", "prod", 9223372036854775808ull, "invalid snapshot id 9223372036854775808"},
  };
  const std::string before = rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto committed = store_->commit(testing::scope("shop", c.environment), testing::snapshot(c.parent, "x"));
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(to_string(committed.error()), c.text);
    EXPECT_EQ(rows(), before);
  }
}

// Versions 1.4 and 2.0 are refused, while the older 1.0 is accepted. That last commit names no
// parent, so its success also shows that the refused ones left no head behind.
TEST_F(CommitTest, RefusesUnreadableVersionsBeforeAnyTransaction) {
  for (nuv_core::SchemaVersion version : {nuv_core::SchemaVersion{1, 4}, nuv_core::SchemaVersion{2, 0}}) {
    auto made = testing::snapshot(std::nullopt, "r");
    made.schema_version = version;
    auto committed = store_->commit(testing::scope(), made);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind(), ProviderErrorKind::Failed);
  }
  auto old = testing::snapshot(std::nullopt, "r");
  old.schema_version = {1, 0};
  EXPECT_TRUE(store_->commit(testing::scope(), old).has_value());
}

// Two writers with connections of their own, released at once on the same head.
TEST_F(CommitTest, RacingCommitsOnOneHeadHaveOneWinner) {
  auto head = store_->commit(testing::scope(), testing::snapshot(std::nullopt, "base"));
  ASSERT_TRUE(head.has_value());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto current = store_->latest(testing::scope());
    ASSERT_TRUE(current.has_value() && current->has_value());
    const std::uint64_t parent = (*current)->id.value;
    // Filled with errors beforehand, so a writer that can't open its store counts as a loser and
    // not as a win.
    std::expected<SnapshotId, ProviderError> results[2] = {std::unexpected(ProviderError::failed("")),
                                                           std::unexpected(ProviderError::failed(""))};
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 2; ++writer) {
      writers.emplace_back([&, writer] {
        auto own = SqliteStateStore::open(file_);
        // Counted even when opening failed, or the other writer would wait forever. Waiting for
        // both keeps the time spent on opening out of the race.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        if (own)
          results[writer] = own->commit(testing::scope(), testing::snapshot(parent, "w" + std::to_string(writer)));
      });
    }
    for (std::thread& writer : writers) writer.join();
    // Two wins would mean that both snapshots follow the same parent; none would mean that the
    // writers blocked each other.
    const int wins = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(wins, 1);
    const auto& won = results[0].has_value() ? results[0] : results[1];
    const auto& lost = results[0].has_value() ? results[1] : results[0];
    EXPECT_EQ(lost.error().kind(), ProviderErrorKind::Conflict);
    EXPECT_EQ(to_string(lost.error()),
              fmt::format("conflict: `shop/prod` is at {}, not {}: another run committed first", won->value, parent));
    // The base and one winner per round: 2 rows after round 0, 6 after round 4.
    EXPECT_EQ(sql(file_, "SELECT count(*) FROM snapshots"), std::to_string(round + 2) + "\n");
  }
}

// Another process holds the write lock for longer than the busy timeout.
TEST_F(CommitTest, CommitAgainstAHeldWriteLockIsBusy) {
  // The child reports through `locked` whether it got the lock, then blocks on `release` until the
  // parent writes to it.
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own connection, because SQLite connections must not be used across a
    // fork. It leaves through _exit, so the destructors and exit handlers inherited from the test
    // don't run.
    sqlite3* db = nullptr;
    sqlite3_open(file_.c_str(), &db);
    int code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    char byte = code == SQLITE_OK ? 'y' : 'n';
    (void)!::write(locked[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    sqlite3_close(db);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);
  // Without this a child that failed to take the lock would let the commit below succeed for the
  // wrong reason.
  ASSERT_EQ(byte, 'y');
  // Opening a database that needs no migration takes no write lock, and reads are not blocked.
  // The writer holds its lock until released below: a reader that wanted it would fail as busy.
  auto reader = SqliteStateStore::open(file_);
  ASSERT_TRUE(reader.has_value()) << to_string(reader.error());
  EXPECT_TRUE(reader->history(testing::scope(), 10).has_value());
  const auto start = std::chrono::steady_clock::now();
  auto committed = store_->commit(testing::scope(), testing::snapshot(std::nullopt, "r"));
  const auto waited = std::chrono::steady_clock::now() - start;
  (void)!::write(release[1], &byte, 1);
  ::waitpid(child, nullptr, 0);
  // The child has been released and reaped before this point, since a failed ASSERT leaves the
  // test at once and would leave it waiting.
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), ProviderErrorKind::Unavailable);
  EXPECT_EQ(to_string(committed.error()),
            "temporarily unavailable: the state database `" + file_.string() + "` is busy: database is locked");
  // Shows that the commit waited for the lock and didn't give up at the first refusal.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_EQ(sql(file_, "SELECT count(*) FROM snapshots"), "0\n");
  // Once the lock is gone the same store commits.
  EXPECT_TRUE(store_->commit(testing::scope(), testing::snapshot(std::nullopt, "r")).has_value());
}

}  // namespace
}  // namespace nuv_store_sqlite
