/*
 * Exercises the reading side of SqliteStateStore on a real database file: snapshots by id, the
 * head, raw documents and history. A store is first opened on a fresh temporary file, which leaves
 * the tables that the later raw INSERTs rely on. Rows are then planted or changed through a
 * separate plain connection while the store stays open, so it meets data its own commit would not
 * write. Snapshot reads go by the JSON document and history goes by the summary columns, and
 * several tests make the two disagree to show which one was used.
 */
#include <nuv_store_sqlite/store.hpp>

#include "store_fixture.hpp"

#include <nuv_core/state/snapshot_json.hpp>

namespace nuv_store_sqlite {
namespace {

using nuv_sdk::error::ProviderErrorKind;
using testing::sql;

class ReadTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, which is why the tests can dereference
  // `store_` without checking it.
  void SetUp() override {
    auto opened = SqliteStateStore::open(file_);
    ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
    store_.emplace(std::move(*opened));
  }

  // Inserts a row as a damaged or foreign database might hold it.
  void insert(std::int64_t id, std::string_view scope, std::string_view parent, std::string_view created_at,
              std::string_view nodes, std::string_view document) {
    // The values are pasted in as they stand. `parent` and `nodes` are unquoted, so "NULL", "3" or
    // "-5" become an SQL null or number, and the quoted ones must hold no single quote. The
    // `heads` table is not touched: `latest` finds such a row only when a test also writes a head.
    sql(file_, fmt::format("INSERT INTO snapshots VALUES ({}, '{}', {}, '{}', 'r', {}, 1, 2, '{}')", id, scope, parent,
                           created_at, nodes, document));
  }

  // The text of a healthy row. The default run id is the same 'r' that `insert` puts in the
  // summary column.
  std::string document(std::optional<std::uint64_t> parent = std::nullopt, std::string run_id = "r") {
    return nuv_core::state::to_json(testing::snapshot(parent, std::move(run_id)));
  }

  // The order matters: `file_` is built from `dir_`, and since members are destroyed in reverse,
  // the store is gone before its directory is removed.
  testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / "state.db";
  std::optional<SqliteStateStore> store_;
};

TEST_F(ReadTest, GetFindsOnlyTheScopesOwnSnapshot) {
  auto id = store_->commit(testing::scope(), testing::snapshot(std::nullopt, "r1"));
  ASSERT_TRUE(id.has_value());
  auto found = store_->get(testing::scope(), *id);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->snapshot, testing::snapshot(std::nullopt, "r1"));
  // The id exists, but under shop/prod. Another scope's id and an unknown id both give an empty
  // result, not an error.
  EXPECT_FALSE(store_->get(testing::scope("shop", "dev"), *id)->has_value());
  EXPECT_FALSE(store_->get(testing::scope(), SnapshotId{99})->has_value());

  // This is 2^63, one more than the largest signed 64-bit integer SQLite can store. It has to be
  // refused, because a plain cast would turn it into a negative row id.
  auto too_big = store_->get(testing::scope(), SnapshotId{9223372036854775808ull});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind(), ProviderErrorKind::Failed);
  EXPECT_EQ(to_string(too_big.error()), "invalid snapshot id 9223372036854775808");
}

TEST_F(ReadTest, LatestFollowsTheHead) {
  EXPECT_FALSE(store_->latest(testing::scope())->has_value());
  sql(file_, "INSERT INTO heads VALUES ('shop/prod', 5)");  // a head whose row is missing
  EXPECT_FALSE(store_->latest(testing::scope())->has_value());
  insert(5, "shop/prod", "NULL", "2024-06-01T12:00:00Z", "1", document());
  auto head = store_->latest(testing::scope());
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->id, SnapshotId{5});
}

TEST_F(ReadTest, DocumentsDecideWhatGetAndLatestGive) {
  // The summary columns disagree with the document: the document's values are given.
  insert(1, "shop/prod", "NULL", "1999-01-01T00:00:00Z", "-5", document());
  auto found = store_->get(testing::scope(), SnapshotId{1});
  ASSERT_TRUE(found.has_value() && found->has_value());
  // 1717243200 is 2024-06-01T12:00:00Z, the time in the document, not the 1999 value of the
  // column. The one node also comes from the document, not from the -5.
  EXPECT_EQ((*found)->snapshot.created_at.seconds(), 1717243200);
  EXPECT_EQ((*found)->snapshot.nodes.size(), 1u);

  struct Case {
    std::string_view name;
    std::string document;
    ProviderErrorKind kind;
    std::string_view text;
  };
  std::string newer = document();
  // The 9 is the length of `"minor":2`. The search needs compact JSON with minor version 2: if the
  // writer's version changes, `find` gives npos and `replace` throws.
  newer.replace(newer.find("\"minor\":2"), 9, "\"minor\":4");
  std::string older = document();
  older.replace(older.find("\"minor\":2"), 9, "\"minor\":0");
  // An empty `text` means that only the error kind is checked. In "no nodes" the document is 89
  // characters long, so column 89 is its closing brace, the point where the field is known to be
  // missing.
  const Case cases[] = {
      {"version 1.4", newer, ProviderErrorKind::Failed,
       "the stored state is schema version 1.4, which this NUV (reads 1.3) can't read; upgrade NUV"},
      {"no nodes", R"({"schema_version":{"major":1,"minor":2},"created_at":"2024-06-01T12:00:00Z","run_id":"r"})",
       ProviderErrorKind::Damaged, "state snapshot 2 can't be decoded: missing field `nodes` at line 1 column 89"},
      {"second value", document() + " {}", ProviderErrorKind::Damaged, ""},
      {"exactness in capitals",
       [&] {
         // Still well-formed JSON of the same length, but the word no longer matches because case
         // counts.
         std::string text = document();
         text.replace(text.find("\"exact\""), 7, "\"EXACT\"");
         return text;
       }(),
       ProviderErrorKind::Damaged, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses id 2, so the row of the case before has to go first. On the first pass
    // there is nothing to delete.
    sql(file_, "DELETE FROM snapshots WHERE id = 2");
    insert(2, "shop/prod", "NULL", "2024-06-01T12:00:00Z", "1", c.document);
    auto read = store_->get(testing::scope(), SnapshotId{2});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(to_string(read.error()), c.text);
    }
  }
  sql(file_, "DELETE FROM snapshots WHERE id = 2");
  // Only a newer minor version is refused: 1.0 is read by a reader that stands at 1.3.
  insert(2, "shop/prod", "NULL", "2024-06-01T12:00:00Z", "1", older);
  EXPECT_TRUE(store_->get(testing::scope(), SnapshotId{2})->has_value());

  // A document stored as a blob is damage, not a crash.
  sql(file_, "UPDATE snapshots SET document = x'00ff' WHERE id = 2");
  auto blob = store_->get(testing::scope(), SnapshotId{2});
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().kind(), ProviderErrorKind::Damaged);
  EXPECT_EQ(to_string(blob.error()), "state snapshot 2 can't be decoded: column `document` holds a blob, not text");
}

// A document read without decoding, then decoded by either reader of the snapshot document and
// judged, gives what `get` gives: the same snapshot, the same failure.
TEST_F(ReadTest, ADocumentReadAndJudgedIsWhatGetGives) {
  std::string newer = document();
  newer.replace(newer.find("\"minor\":2"), 9, "\"minor\":4");
  std::string broken_newer = newer;
  broken_newer.replace(broken_newer.find("\"exact\""), 7, "\"EXACT\"");
  const std::vector<std::pair<std::int64_t, std::string>> rows = {
      {1, document()},
      {2, newer},
      {3, R"({"schema_version":{"major":1,"minor":2},"created_at":"2024-06-01T12:00:00Z","run_id":"r"})"},
      {4, document() + " {}"},
      {5, broken_newer},  // both a newer version and damage: the damage is told
      {-6, document()},
  };
  for (const auto& [id, text] : rows) insert(id, "shop/prod", "NULL", "2024-06-01T12:00:00Z", "1", text);
  insert(7, "shop/prod", "NULL", "2024-06-01T12:00:00Z", "1", document());
  sql(file_, "UPDATE snapshots SET document = x'00ff' WHERE id = 7");
  // No row has id 6 or 8, as the sixth entry was stored under -6, so these two take the branch for
  // an absent snapshot. Id 7 holds a blob, on which `get` fails.
  for (const std::int64_t id : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(id);
    const SnapshotId asked{static_cast<std::uint64_t>(id)};
    auto got = store_->get(testing::scope(), asked);
    auto read = store_->document(testing::scope(), asked);
    if (!read) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_string(read.error()), to_string(got.error()));
      continue;
    }
    if (!*read) {
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value());
      continue;
    }
    EXPECT_EQ((*read)->row, id);
    // `judge` takes the row id and a reader's result and gives the snapshot or the error that
    // `get` would give. The first reader returns the snapshot whole; the second hands each node to
    // a callback, which here only counts them.
    auto whole = SqliteStateStore::judge((*read)->row, nuv_core::state::read_snapshot((*read)->text));
    std::size_t nodes = 0;
    auto by_node = SqliteStateStore::judge(
        (*read)->row, nuv_core::state::read_snapshot_nodes((*read)->text, [&](const auto&) { ++nodes; }));
    ASSERT_EQ(whole.has_value(), got.has_value());
    ASSERT_EQ(by_node.has_value(), got.has_value());
    if (!got) {
      EXPECT_EQ(to_string(whole.error()), to_string(got.error()));
      EXPECT_EQ(to_string(by_node.error()), to_string(got.error()));
      continue;
    }
    ASSERT_TRUE(got->has_value());
    // The whole read must equal the snapshot from `get` in full. For the read by node, the id and
    // the number of nodes seen are compared.
    EXPECT_EQ(*whole, **got);
    EXPECT_EQ(by_node->id, (*got)->id);
    EXPECT_EQ(nodes, (*got)->snapshot.nodes.size());
  }
  // Ids that are no snapshot ids fail as `get` fails.
  auto too_big = store_->document(testing::scope(), SnapshotId{9223372036854775808ull});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(to_string(too_big.error()), "invalid snapshot id 9223372036854775808");
  // The document is fine here, so the failure comes from the row id alone.
  auto negative = SqliteStateStore::judge(-6, nuv_core::state::read_snapshot(document()));
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(to_string(negative.error()), "invalid snapshot id -6");
  auto damaged = SqliteStateStore::judge(3, nuv_core::state::read_snapshot("{}"));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), ProviderErrorKind::Damaged);
}

TEST_F(ReadTest, TheHeadRowIsTheRowLatestReads) {
  // The `*` unwraps the success value, and the optional inside it says whether there is a row. No
  // head and a head without its row both give nullopt.
  EXPECT_EQ(*store_->head_row(testing::scope()), std::nullopt);
  sql(file_, "INSERT INTO heads VALUES ('shop/prod', 5)");  // a head whose row is missing
  EXPECT_EQ(*store_->head_row(testing::scope()), std::nullopt);
  EXPECT_FALSE(store_->latest(testing::scope())->has_value());
  // `head_row` does not decode the document, so it still gives 5 where `latest` fails.
  insert(5, "shop/prod", "NULL", "2024-06-01T12:00:00Z", "1", "not even a document");
  EXPECT_EQ(*store_->head_row(testing::scope()), std::optional<std::int64_t>(5));
  EXPECT_FALSE(store_->latest(testing::scope()).has_value());
  EXPECT_EQ(*store_->head_row(testing::scope("shop", "dev")), std::nullopt);
}

TEST_F(ReadTest, HistoryListsSummaryColumnsNewestFirst) {
  insert(3, "shop/prod", "NULL", "2024-06-01T12:00:00Z", "-5", "not json at all");
  insert(7, "shop/prod", "3", "2020-01-01T00:00:00Z", "2", document(3));
  // This has the highest id of the three but another scope, so it must neither be listed nor use
  // up the limit.
  insert(8, "shop/dev", "NULL", "2024-06-01T12:00:00Z", "1", document());
  auto listed = store_->history(testing::scope(), 10);
  ASSERT_TRUE(listed.has_value()) << to_string(listed.error());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, SnapshotId{7});  // higher id first, though created earlier
  EXPECT_EQ((*listed)[0].parent, SnapshotId{3});
  EXPECT_EQ((*listed)[0].nodes, 2u);
  EXPECT_EQ((*listed)[1].nodes, 0u);  // -5 reads as 0; the broken document is never read
  EXPECT_EQ((*listed)[1].parent, std::nullopt);
  EXPECT_EQ((*listed)[1].run_id, "r");

  EXPECT_TRUE(store_->history(testing::scope(), 0)->empty());
  EXPECT_EQ(store_->history(testing::scope(), 1)->size(), 1u);
  // UINT64_MAX does not fit a signed 64-bit integer, yet it has to work as a limit that both rows
  // pass.
  EXPECT_EQ(store_->history(testing::scope(), UINT64_MAX)->size(), 2u);
  EXPECT_TRUE(store_->history(testing::scope("none", "x"), 10)->empty());
}

// Row 1 stays healthy and row 2 is spoiled in one column. The call must give an error, not a
// shorter list holding row 1 alone.
TEST_F(ReadTest, OneBadRowFailsTheWholeHistory) {
  struct Case {
    std::string_view name;
    std::string statement;
    ProviderErrorKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"a word for a time", "UPDATE snapshots SET created_at = 'yesterday' WHERE id = 2", ProviderErrorKind::Damaged,
       "snapshot history can't be read: `yesterday` is not an RFC 3339 timestamp"},
      {"negative parent", "UPDATE snapshots SET parent = -4 WHERE id = 2", ProviderErrorKind::Failed,
       "invalid snapshot id -4"},
      {"negative id", "UPDATE snapshots SET id = -9 WHERE id = 2", ProviderErrorKind::Failed, "invalid snapshot id -9"},
      {"text in nodes", "UPDATE snapshots SET nodes = 'many' WHERE id = 2", ProviderErrorKind::Damaged,
       "snapshot history can't be read: column `nodes` holds text, not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is deleted, not just id 2, because one case changes the id itself to -9 and that
    // row would otherwise stay for the next case.
    sql(file_, "DELETE FROM snapshots");
    insert(1, "shop/prod", "NULL", "2024-06-01T12:00:00Z", "1", document());
    insert(2, "shop/prod", "1", "2024-06-01T12:00:00Z", "1", document(1));
    sql(file_, c.statement);
    auto listed = store_->history(testing::scope(), 10);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), c.kind);
    EXPECT_EQ(to_string(listed.error()), c.text);
  }
}

}  // namespace
}  // namespace nuv_store_sqlite
