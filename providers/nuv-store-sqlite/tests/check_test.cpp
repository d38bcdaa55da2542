/*
 * Tests the report that check() gives on damaged state databases. A database is built through the
 * store and closed, damaged with SQL or by overwriting bytes of the file, then opened with
 * open_existing and checked. The line drawn is between damage that becomes a problem in the report
 * and damage that makes the check itself fail. The last test calls disagreement() directly, the
 * comparison of a snapshot with its row's columns.
 */
#include <nuv_store_sqlite/store.hpp>

#include "store_fixture.hpp"

#include <algorithm>

namespace nuv_store_sqlite {
namespace {

using nuv_sdk::contracts::state_store::StoreProblemKind;
using nuv_sdk::error::ProviderErrorKind;
using testing::sql;

// shop/prod holds snapshots 1, 2, 3 (each on the one before, head 3); shop/dev holds 4 (head 4).
std::filesystem::path make_base(const testing::TempDir& dir) {
  const std::filesystem::path file = dir / "state.db";
  auto store = SqliteStateStore::open(file);
  // EXPECT and not ASSERT, because gtest's ASSERT macros can't be used in a function that returns
  // a value. The store closes on return, so the damage is done to a file nobody has open.
  EXPECT_TRUE(store.has_value());
  EXPECT_TRUE(store->commit(testing::scope(), testing::snapshot(std::nullopt, "r1")).has_value());
  // The parents can be written as plain numbers because a new database counts its snapshots from
  // 1, across both scopes.
  EXPECT_TRUE(store->commit(testing::scope(), testing::snapshot(1, "r2")).has_value());
  EXPECT_TRUE(store->commit(testing::scope(), testing::snapshot(2, "r3")).has_value());
  EXPECT_TRUE(store->commit(testing::scope("shop", "dev"), testing::snapshot(std::nullopt, "d1")).has_value());
  return file;
}

// Takes the expected text from the decoder itself, so the cases pin how check() wraps it and not
// the decoder's wording. The document must be one that fails to decode, since error() is read
// without looking first.
std::string decode_text(std::int64_t id, std::string_view document) {
  return to_string(SqliteStateStore::decode(id, document).error());
}

// One damage and the report it must give. Problems and scopes are compared as whole vectors, so
// their order and the absence of extra entries are tested too.
struct CheckCase {
  std::string_view name;
  std::string damage;  // SQL run on the base database
  std::vector<StoreProblem> problems;
  std::vector<ScopeSummary> scopes;
  std::optional<std::uint32_t> schema_version = 1;
};

// Scope, head and number of snapshots, as the undamaged base gives them. Cases that leave the
// heads alone expect both unchanged, even where a snapshot can't be read.
const ScopeSummary k_dev{"shop/dev", SnapshotId{4}, 1};
const ScopeSummary k_prod{"shop/prod", SnapshotId{3}, 3};

TEST(Check, FindsEachProblemByScope) {
  // Points that are easy to miss: a row with two wrong columns gives one problem, for the first of
  // them. A parent in another scope gives two, since the column disagrees with the document and
  // the chain is broken as well. An unreadable document hides the column comparison but not the
  // chain, which is followed through the `parent` column: 99 is still reported beside the document
  // `{`. A newer schema ends the check early, with no scopes listed.
  const CheckCase cases[] = {
      {"clean", "", {}, {k_dev, k_prod}},
      {"run id column",
       "UPDATE snapshots SET run_id = 'other' WHERE id = 2",
       {{StoreProblemKind::InconsistentSnapshot,
         "snapshot 2 of `shop/prod`: its `run_id` column doesn't match its document"}},
       {k_dev, k_prod}},
      {"only the first disagreement",
       "UPDATE snapshots SET parent = 1, created_at = '2000-01-01T00:00:00Z' WHERE id = 3",
       {{StoreProblemKind::InconsistentSnapshot,
         "snapshot 3 of `shop/prod`: its `parent` column doesn't match its document"}},
       {k_dev, k_prod}},
      {"created_at that is no time",
       "UPDATE snapshots SET created_at = 'soon' WHERE id = 3",
       {{StoreProblemKind::InconsistentSnapshot,
         "snapshot 3 of `shop/prod`: its `created_at` column doesn't match its document"}},
       {k_dev, k_prod}},
      {"negative nodes",
       "UPDATE snapshots SET nodes = -1 WHERE id = 1",
       {{StoreProblemKind::InconsistentSnapshot,
         "snapshot 1 of `shop/prod`: its `nodes` column doesn't match its document"}},
       {k_dev, k_prod}},
      {"minor column",
       "UPDATE snapshots SET schema_minor = 1 WHERE id = 1",
       {{StoreProblemKind::InconsistentSnapshot,
         "snapshot 1 of `shop/prod`: its `schema_version` column doesn't match its document"}},
       {k_dev, k_prod}},
      {"document not JSON",
       "UPDATE snapshots SET document = 'garbage' WHERE id = 2",
       {{StoreProblemKind::UnreadableSnapshot, "snapshot 2 of `shop/prod`: " + decode_text(2, "garbage")}},
       {k_dev, k_prod}},
      {"document of version 1.4",
       "UPDATE snapshots SET document = replace(document, '\"minor\":2', '\"minor\":4') WHERE id = 2",
       {{StoreProblemKind::UnreadableSnapshot,
         "snapshot 2 of `shop/prod`: the stored state is schema version 1.4, which this NUV (reads 1.3) can't read; "
         "upgrade NUV"}},
       {k_dev, k_prod}},
      {"parent in another scope",
       "UPDATE snapshots SET parent = 4 WHERE id = 2",
       {{StoreProblemKind::InconsistentSnapshot,
         "snapshot 2 of `shop/prod`: its `parent` column doesn't match its document"},
        {StoreProblemKind::BrokenChain, "snapshot 2 of `shop/prod` follows 4, which isn't in it"}},
       {k_dev, k_prod}},
      {"missing parent of an unreadable row",
       "UPDATE snapshots SET parent = 99, document = '{' WHERE id = 2",
       {{StoreProblemKind::UnreadableSnapshot, "snapshot 2 of `shop/prod`: " + decode_text(2, "{")},
        {StoreProblemKind::BrokenChain, "snapshot 2 of `shop/prod` follows 99, which isn't in it"}},
       {k_dev, k_prod}},
      {"head in another scope",
       "UPDATE heads SET snapshot_id = 4 WHERE scope = 'shop/prod'",
       {{StoreProblemKind::DanglingHead, "`shop/prod` points at snapshot 4, which isn't in it"}},
       {k_dev, {"shop/prod", SnapshotId{4}, 3}}},
      {"head of an empty scope",
       "INSERT INTO heads VALUES ('x/y', 50)",
       {{StoreProblemKind::DanglingHead, "`x/y` points at snapshot 50, which isn't in it"}},
       {k_dev, k_prod, {"x/y", SnapshotId{50}, 0}}},
      {"scope without head",
       "DELETE FROM heads WHERE scope = 'shop/prod'",
       {{StoreProblemKind::DanglingHead, "`shop/prod` has 3 snapshot(s) but no head"}},
       {k_dev, {"shop/prod", std::nullopt, 3}}},
      {"text where an integer belongs",
       "UPDATE snapshots SET nodes = 'many' WHERE id = 1",
       {{StoreProblemKind::UnreadableSnapshot, "snapshot 1 of `shop/prod`: column `nodes` holds text, not an integer"}},
       {k_dev, k_prod}},
      {"newer schema",
       "INSERT INTO nuv_migrations VALUES (2, '2030-01-01T00:00:00Z')",
       {{StoreProblemKind::NewerSchema,
         "schema version 2 was written by a newer NUV, which knows up to 1; upgrade NUV"}},
       {},
       2},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and base for each case, so that no damage carries over to the next.
    testing::TempDir dir;
    const std::filesystem::path file = make_base(dir);
    if (!c.damage.empty()) sql(file, c.damage);
    auto store = SqliteStateStore::open_existing(file);
    ASSERT_TRUE(store.has_value());
    auto report = store->check();
    ASSERT_TRUE(report.has_value()) << to_string(report.error());
    EXPECT_EQ(report->problems, c.problems);
    EXPECT_EQ(report->scopes, c.scopes);
    EXPECT_EQ(report->schema_version, c.schema_version);
    // The newest migration this build knows, which stays 1 even when the file claims version 2.
    EXPECT_EQ(report->latest_version, 1u);
  }
}

// A head that points nowhere is a finding in the report, but a negative one can't be expressed as
// a snapshot id, so check() returns an error and no report. Opening still succeeds, because it
// doesn't read the heads.
TEST(Check, NegativeHeadFailsTheCheck) {
  testing::TempDir dir;
  const std::filesystem::path file = make_base(dir);
  sql(file, "UPDATE heads SET snapshot_id = -1 WHERE scope = 'shop/dev'");
  auto store = SqliteStateStore::open_existing(file);
  ASSERT_TRUE(store.has_value());
  auto report = store->check();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind(), ProviderErrorKind::Failed);
  EXPECT_EQ(to_string(report.error()), "invalid snapshot id -1");
}

// Two ways to lack tables: one dropped from a good database, and a file of zero bytes, which
// SQLite opens as an empty database. Both must open and then give a single problem. With `heads`
// dropped the migrations table still holds version 1, yet the report leaves the version out.
TEST(Check, MissingTablesStopTheCheck) {
  for (std::string_view damage : {"DROP TABLE heads", ""}) {
    SCOPED_TRACE(damage);
    testing::TempDir dir;
    std::filesystem::path file = dir / "state.db";
    if (damage.empty()) {
      testing::write_file(file, "");  // an empty SQLite file
    } else {
      file = make_base(dir);
      sql(file, std::string(damage));
    }
    auto store = SqliteStateStore::open_existing(file);
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    auto report = store->check();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(
        report->problems,
        (std::vector<StoreProblem>{{StoreProblemKind::Damaged,
                                    "`" + file.string() + "` isn't an NUV state database: its tables are missing"}}));
    EXPECT_TRUE(report->scopes.empty());
    EXPECT_FALSE(report->schema_version.has_value());
  }
}

// A database of 30 snapshots of 20 nodes each, one on the other: enough pages to damage some.
void write_history(const std::filesystem::path& file) {
  // The function returns void so that ASSERT can be used, but a failed ASSERT leaves just this
  // helper and the calling test goes on.
  auto store = SqliteStateStore::open(file);
  ASSERT_TRUE(store.has_value());
  // Empty for the first commit; afterwards the id just stored, so that the commits form one chain.
  std::optional<std::uint64_t> parent;
  for (int run = 0; run < 30; ++run) {
    auto id = store->commit(testing::scope(), testing::snapshot(parent, "r" + std::to_string(run), 20));
    ASSERT_TRUE(id.has_value());
    parent = id->value;
  }
}

// Damage below SQL, as dd would do it: pages of the file overwritten with other bytes.
TEST(Check, DamagedPagesAreReportedNotFailed) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  write_history(file);
  // Moves what is in the log into the main file and empties the log, so that the bytes read next
  // are the whole database.
  sql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::string bytes = testing::file_bytes(file);
  ASSERT_GT(bytes.size(), 4096u * 8);
  // Overwrites bytes 12288 to 24575, three pages of 4096. The first three pages stay, among them
  // the one with the file header and the schema table, so the file still opens. The bytes run 0,
  // 7, 14 and so on from the start of each page.
  for (std::size_t offset = 4096 * 3; offset < 4096 * 6; ++offset) bytes[offset] = static_cast<char>(offset * 7);
  testing::write_file(file, bytes);
  // A log left beside the file could supply good copies of the pages just overwritten. Removing a
  // file that isn't there is no error.
  std::filesystem::remove(file.native() + "-wal");
  std::filesystem::remove(file.native() + "-shm");

  auto store = SqliteStateStore::open_existing(file);
  ASSERT_TRUE(store.has_value()) << to_string(store.error());
  auto report = store->check();
  ASSERT_TRUE(report.has_value()) << to_string(report.error());
  ASSERT_FALSE(report->problems.empty());
  EXPECT_EQ(report->problems[0].kind, StoreProblemKind::Damaged);
  const std::string& detail = report->problems[0].detail;
  // Either the integrity check runs and lists what it found, or reading fails outright and
  // db_error's text for damage is used. Which one happens is up to SQLite, so both beginnings are
  // accepted.
  EXPECT_TRUE(detail.rfind("SQLite's integrity check failed: ", 0) == 0 ||
              detail.rfind("the state database `" + file.string() + "` can't be read: ", 0) == 0)
      << detail;
}

// SQLite 3.40 gives its structural findings as one row with a line feed between them; however it
// splits them, at most five lines are shown, followed by the count of the rest.
TEST(Check, DamageTextKeepsFiveLines) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "state.db";
  write_history(file);
  // The cell areas of the last pages (the index and the heads) overwritten, their page headers
  // kept: the kind of damage that SQLite reports cell by cell.
  std::string bytes = testing::file_bytes(file);
  const std::size_t pages = bytes.size() / 4096;
  // With at least 13 pages, overwriting the last ten leaves the first three or more whole, enough
  // to open the file.
  ASSERT_GT(pages, 12u);
  for (std::size_t page = pages - 10; page < pages; ++page) {
    // The first 8 bytes of each page are skipped: they are the header of a b-tree leaf page.
    for (std::size_t offset = page * 4096 + 8; offset < (page + 1) * 4096; ++offset) {
      bytes[offset] = static_cast<char>(offset * 13);
    }
  }
  testing::write_file(file, bytes);
  // The expected text is built from what SQLite itself says about this file, so the test doesn't
  // depend on its exact wording.
  const std::string findings = sql(file, "PRAGMA quick_check");
  const std::size_t found_lines = static_cast<std::size_t>(std::count(findings.begin(), findings.end(), '\n'));
  // More than five lines are needed for a rest to exist; it also means that each find() in the
  // loop below meets a line feed.
  ASSERT_GT(found_lines, 6u) << findings;

  auto store = SqliteStateStore::open_existing(file);
  ASSERT_TRUE(store.has_value()) << to_string(store.error());
  auto report = store->check();
  ASSERT_TRUE(report.has_value()) << to_string(report.error());
  ASSERT_FALSE(report->problems.empty());
  std::string want = "SQLite's integrity check failed: ";
  std::string_view rest = findings;
  for (int line = 0; line < 5; ++line) {
    const std::size_t end = rest.find('\n');
    want += std::string(rest.substr(0, end)) + "; ";
    rest.remove_prefix(end + 1);
  }
  // With 8 lines found, the text is the first five, each followed by `; `, and then `and 3 more`.
  want += fmt::format("and {} more", found_lines - 5);
  EXPECT_EQ(report->problems[0].kind, StoreProblemKind::Damaged);
  EXPECT_EQ(report->problems[0].detail, want);
}

TEST(Disagreement, JudgesFiveColumnsInOrder) {
  nuv_core::state::StateSnapshot made = testing::snapshot(7, "r", 2);
  // In order: parent, created_at, run_id, nodes, schema major and schema minor. The last two are
  // judged together under the name `schema_version`.
  SnapshotColumns agreeing{7, "2024-06-01T12:00:00Z", "r", 2, 1, 2};
  EXPECT_EQ(disagreement(made, agreeing), std::nullopt);
  struct Case {
    std::string_view name;
    SnapshotColumns row;
    std::string_view column;
  };
  // 14:00 at +02:00 is the same instant as 12:00Z, so `created_at` agrees and the wrong run id is
  // what gets named. This shows that times are compared as instants and not as text.
  const Case cases[] = {
      {"parent absent in the column", {std::nullopt, "2024-06-01T12:00:00Z", "r", 2, 1, 2}, "parent"},
      {"same time, other form", {7, "2024-06-01T14:00:00+02:00", "x", 2, 1, 2}, "run_id"},
      {"nodes", {7, "2024-06-01T12:00:00Z", "r", 3, 1, 2}, "nodes"},
      {"major", {7, "2024-06-01T12:00:00Z", "r", 2, 2, 2}, "schema_version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(disagreement(made, c.row), c.column);
  }
  // 9223372036854775808 is 2^63, which has the same 64 bits as the lowest signed value used for
  // the column. Comparing after a plain cast would call them equal; they must count as different.
  made.parent = nuv_core::state::SnapshotId{9223372036854775808ull};
  EXPECT_EQ(disagreement(made, {-9223372036854775807 - 1, "2024-06-01T12:00:00Z", "r", 2, 1, 2}), "parent");
}

}  // namespace
}  // namespace nuv_store_sqlite
