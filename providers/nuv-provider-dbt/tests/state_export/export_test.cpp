/*
 * Checks the steps that take an upstream dbt manifest from disk to a rewritten export.
 * `ExportTest` writes a `manifest.json` to a directory of its own, loads it with `read_upstream`
 * and passes the loaded document to `rewrite_manifest` with new relation fields per node id; exact
 * output and error texts are compared. The remaining tests build their values in memory, for the
 * project comparison and for taking relation fields from a node.
 */
#include <nuv_provider_dbt/state_export/export.hpp>

#include "util/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace nuv_provider_dbt::exporting {
namespace {

// Gives each test a temporary directory that exists before its body runs and is deleted
// afterwards.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name together keep tests that run in parallel processes out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("nuv-export-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process id may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read. A second call replaces the file, which `ReadFailures` relies on.
  void write(std::string_view text) { std::ofstream(dir_ / "manifest.json", std::ios::binary) << text; }

  std::filesystem::path dir_;
};

// Built to show changes in order and numbers: b comes before a, a has its schema before its
// database, and `big` is above the signed 64-bit maximum but fits in an unsigned one. The test
// node has no `relation_name`, which the failure test needs.
constexpr std::string_view k_manifest = R"({
  "metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json", "project_name": "shop",
               "project_id": "p1", "invocation_id": "i1"},
  "nodes": {
    "model.shop.b": {"resource_type": "model", "database": "db", "schema": "s", "alias": "b", "relation_name": "\"db\".\"s\".\"b\"",
                     "config": {"materialized": "table"}, "amount": 1.50, "big": 12345678901234567890},
    "model.shop.a": {"resource_type": "model", "schema": "s", "database": "db", "alias": "a", "relation_name": "x",
                     "config": {"materialized": "ephemeral"}},
    "test.shop.t": {"resource_type": "test", "database": "db", "schema": "s", "alias": "t"}
  }
})";

TEST_F(ExportTest, ReadsAndRewritesKeepingMemberOrder) {
  write(k_manifest);
  auto upstream = read_upstream(dir_);
  ASSERT_TRUE(upstream.has_value()) << to_string(upstream.error());
  // The refs come back sorted by id although b is first in the document. Only b, the table,
  // carries true; the ephemeral model and the test carry false.
  EXPECT_EQ(upstream->refs, (std::vector<UpstreamRef>{{"model.shop.a", false}, {"model.shop.b", true}, {"test.shop.t", false}}));
  EXPECT_EQ(upstream->project_name, std::optional<std::string>("shop"));
  // The 12 is read from the end of the schema address, `v12.json`.
  EXPECT_EQ(upstream->schema_version, 12u);

  // The absent database must be written as null, not left out or kept as "db".
  std::map<std::string, RelationFields, std::less<>> pointers = {
      {"model.shop.b", {std::nullopt, "prod", "b2", "\"prod\".\"b2\""}}};
  auto text = rewrite_manifest(upstream->document, pointers);
  ASSERT_TRUE(text.has_value());
  // Only the four relation fields of b differ, each in its old place. Numbers are written from
  // their parsed values, so 1.50 becomes 1.5, while `big` keeps all its digits.
  EXPECT_EQ(*text,
            R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json","project_name":"shop","project_id":"p1","invocation_id":"i1"},)"
            R"("nodes":{"model.shop.b":{"resource_type":"model","database":null,"schema":"prod","alias":"b2","relation_name":"\"prod\".\"b2\"",)"
            R"("config":{"materialized":"table"},"amount":1.5,"big":12345678901234567890},)"
            R"("model.shop.a":{"resource_type":"model","schema":"s","database":"db","alias":"a","relation_name":"x","config":{"materialized":"ephemeral"}},)"
            R"("test.shop.t":{"resource_type":"test","database":"db","schema":"s","alias":"t"}}})");
  // The given document is not changed.
  EXPECT_EQ(*upstream->document.find("nodes")->find("model.shop.b")->find("schema"), nuv_core::json::Value("s"));
}

TEST_F(ExportTest, RewriteFailuresNameTheFirstFailingNode) {
  write(k_manifest);
  auto upstream = read_upstream(dir_);
  ASSERT_TRUE(upstream.has_value());
  RelationFields fields{"db", "s", "x", "r"};
  // b has all four fields and passes, so the error has to come from the test node, which lacks
  // one.
  auto missing_field = rewrite_manifest(upstream->document, {{"model.shop.b", fields}, {"test.shop.t", fields}});
  ASSERT_FALSE(missing_field.has_value());
  EXPECT_EQ(to_string(missing_field.error()), "`test.shop.t` in the upstream manifest has no `relation_name`");
  auto missing_node = rewrite_manifest(upstream->document, {{"model.shop.a", fields}, {"model.shop.zz", fields}});
  ASSERT_FALSE(missing_node.has_value());
  EXPECT_EQ(to_string(missing_node.error()), "`model.shop.zz` isn't in the upstream manifest");
  // With nothing to replace, the document still comes out on a single line, although the source
  // text has line breaks.
  EXPECT_EQ(rewrite_manifest(upstream->document, {}).value().find('\n'), std::string::npos);
}

TEST_F(ExportTest, ReadFailures) {
  struct Case {
    std::string_view text;
    // Only the end is compared, which leaves the earlier part of the message free to vary.
    std::string message_end;
  };
  // In order: a schema version other than 12, no version at all, and `nodes` given as an array
  // where an object is needed.
  const Case cases[] = {
      {R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v11.json"},"nodes":{}})", "supported versions: v12"},
      {R"({"metadata":{},"nodes":{}})", "it has no `metadata.dbt_schema_version`"},
      {R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json"},"nodes":[]})", "it has no `nodes`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto upstream = read_upstream(dir_);
    ASSERT_FALSE(upstream.has_value());
    EXPECT_TRUE(to_string(upstream.error()).ends_with(c.message_end)) << to_string(upstream.error());
  }
  // Removes the file but keeps the directory, so the failure is about opening the manifest itself.
  std::filesystem::remove(dir_ / "manifest.json");
  auto missing = read_upstream(dir_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(to_string(missing.error()).starts_with("cannot read `")) << to_string(missing.error());
}

// There are three outcomes: no value when names and ids agree, a note when an id is absent on
// either side, and an error when something differs. The steps change one shared `upstream` and
// depend on their order.
TEST(SameProject, NamesIdsAndNotes) {
  UpstreamManifest upstream;
  upstream.path = "up/manifest.json";
  upstream.project_name = "shop";
  upstream.project_id = "p1";
  EXPECT_EQ(same_project(upstream, "shop", "p1").value(), std::nullopt);
  EXPECT_EQ(to_string(same_project(upstream, "shop", "p2").error()),
            "the upstream manifest is for project `shop` (id p1), not project `shop` (id p2)");
  EXPECT_EQ(same_project(upstream, "shop", std::nullopt).value(),
            std::optional<std::string>("the current manifest doesn't record a project id, so only the project names were compared"));
  // A differing name is an error even when an id is missing, and the side without an id is
  // described without one.
  EXPECT_EQ(to_string(same_project(upstream, "other", std::nullopt).error()),
            "the upstream manifest is for project `shop` (id p1), not project `other`");
  // From here on the missing id is the upstream's, and the note names its path to tell which
  // manifest is meant.
  upstream.project_id.reset();
  EXPECT_EQ(same_project(upstream, "shop", "p1").value(),
            std::optional<std::string>(
                "the upstream manifest `up/manifest.json` doesn't record a project id, so only the project names were compared"));
  // Without a project name there is nothing left to compare, so this is an error and not a note.
  upstream.project_name.reset();
  EXPECT_EQ(to_string(same_project(upstream, "shop", "p1").error()),
            "the upstream manifest is for a manifest that names no project, not project `shop` (id p1)");
}

TEST(RelationFieldsOf, NeedsSchemaAliasAndRelationName) {
  artifacts::ManifestNode node;
  node.database = "db";
  node.schema = "s";
  node.alias = "a";
  // Database, schema and alias are not enough: the missing relation name alone makes the result
  // empty.
  EXPECT_EQ(RelationFields::of(node), std::nullopt);
  node.relation_name = "r";
  EXPECT_EQ(RelationFields::of(node), (RelationFields{"db", "s", "a", "r"}));
}

}  // namespace
}  // namespace nuv_provider_dbt::exporting
