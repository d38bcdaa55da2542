// The lineage loader, `columns` and a one-column `impact` over real projects' artifacts, read in
// place from the shared fixtures (NUV_FIXTURES).

#include "lineage_support.hpp"

#include "commands/lineage/columns.hpp"
#include "commands/lineage/impact.hpp"

#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

namespace {

using lineage_support::failure_of;
using nuv_cli::commands::lineage::Loaded;
using nuv_core::json::Value;

std::filesystem::path fixtures() {
  const char* dir = std::getenv("NUV_FIXTURES");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

Value read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = nuv_core::json::parse(text);
  EXPECT_TRUE(value.has_value()) << path;
  return value ? std::move(*value) : Value();
}

std::optional<std::string> text_of(const Value& node, std::string_view key) {
  const Value* found = node.find(key);
  if (found == nullptr || found->as_string() == nullptr) return std::nullopt;
  return found->as_string()->str();
}

// The models the loader hands the analyzer, counted from the manifest itself: models with a
// relation name, in SQL, with compiled code.
std::uint64_t sql_models(const Value& manifest) {
  std::uint64_t count = 0;
  for (const auto& member : manifest.find("nodes")->as_object()->members()) {
    const Value& node = member.value;
    const std::optional<std::string> language = text_of(node, "language");
    if (text_of(node, "resource_type") != "model" || !text_of(node, "relation_name")) continue;
    if (language && *language != "sql") continue;
    if (text_of(node, "compiled_code")) ++count;
  }
  return count;
}

class LineageFixtures : public ::testing::TestWithParam<std::string_view> {};

TEST_P(LineageFixtures, LoadsAnswersColumnsAndImpact) {
  const std::filesystem::path dir = fixtures() / GetParam();
  if (fixtures().empty() || !std::filesystem::exists(dir / "manifest.json")) GTEST_SKIP() << "no fixture at " << dir;
  const nuv_lineage::cache::MemoryCache cache;
  auto loaded = Loaded::from_dir(dir, {}, cache);
  ASSERT_TRUE(loaded.has_value()) << failure_of(loaded.error());
  EXPECT_EQ(loaded->summary().models_analyzed, sql_models(read_json(dir / "manifest.json")));

  const nuv_cli::commands::relation_links::LinkerChoice links =
      nuv_cli::commands::relation_links::linker(loaded->adapter_type, std::unexpected(nuv_sdk::contracts::relation_link::NoRelationLink{}));
  auto columns = nuv_cli::commands::lineage::columns(*loaded, links, std::nullopt);
  ASSERT_TRUE(columns.has_value()) << failure_of(columns.error());
  EXPECT_FALSE(columns->models.empty());

  // The first analysed model with a known column.
  std::string value;
  for (const auto& [id, node] : loaded->graph.nodes()) {
    if (node.lineage && !node.columns.empty()) {
      value = id + "." + node.columns.front();
      break;
    }
  }
  ASSERT_FALSE(value.empty());
  const std::vector<std::string> values{value};
  auto impact = nuv_cli::commands::lineage::impact_from_columns(*loaded, values);
  ASSERT_TRUE(impact.has_value()) << value << ": " << failure_of(impact.error());
  EXPECT_EQ(impact->changes.size(), 1u);
}

std::string display_name(std::string_view id) { return std::string(id); }

// Nodes whose lineage is not the very value the earlier graph holds for them.
std::set<std::string> analysed_anew(const nuv_lineage::graph::ColumnGraph& later, const nuv_lineage::graph::ColumnGraph& earlier) {
  std::set<std::string> anew;
  for (const auto& [id, node] : later.nodes()) {
    const nuv_lineage::graph::NodeLineage* before = earlier.node(id);
    if (node.lineage != nullptr && (before == nullptr || before->lineage != node.lineage)) anew.insert(id);
  }
  return anew;
}

void write_json(const std::filesystem::path& path, const Value& value) {
  std::ofstream(path, std::ios::binary) << nuv_core::json::to_compact(value);
}

// A second load over the first one's cache, given its graph, is the load a fresh cache makes; it
// holds the first one's lineage itself for every node taken from the cache, and the document
// made after the first one's is the document made afresh. A model whose SQL changed, and the
// models whose parent's catalog columns changed, are analysed again.
TEST_P(LineageFixtures, LaterLoadsShareWhatIsUnchanged) {
  const std::filesystem::path dir = fixtures() / GetParam();
  if (fixtures().empty() || !std::filesystem::exists(dir / "manifest.json")) GTEST_SKIP() << "no fixture at " << dir;
  const nuv_lineage::cache::MemoryCache cache;
  auto first = Loaded::from_dir(dir, {}, cache);
  ASSERT_TRUE(first.has_value()) << failure_of(first.error());
  const nuv_lineage::exports::GraphDocument first_document = first->graph.document(display_name, {});
  auto second = Loaded::from_dir(dir, {}, cache, &first->graph);
  ASSERT_TRUE(second.has_value()) << failure_of(second.error());
  const nuv_lineage::cache::MemoryCache fresh_cache;
  auto fresh = Loaded::from_dir(dir, {}, fresh_cache);
  ASSERT_TRUE(fresh.has_value()) << failure_of(fresh.error());
  EXPECT_EQ(second->graph, fresh->graph);
  // A node holds the value the cache holds under its key, which is the first load's unless two
  // nodes of the first load had that key (both were analysed, the cache kept the later one). Only
  // queries reading beyond their parents, never cached, are analysed on every load.
  std::map<std::string, std::size_t> keys;
  for (const auto& [id, node] : first->graph.nodes()) {
    if (node.cache_key) ++keys[*node.cache_key];
  }
  std::set<std::string> every_load;
  for (const auto& [id, node] : second->graph.nodes()) {
    if (!node.cache_key) continue;
    SCOPED_TRACE(id);
    const std::shared_ptr<const nuv_sdk::contracts::sql_lineage::QueryLineage> held = cache.get(*node.cache_key);
    if (held == nullptr) {
      every_load.insert(id);
      continue;
    }
    EXPECT_EQ(node.lineage, held);
    if (keys[*node.cache_key] == 1) {
      EXPECT_EQ(node.lineage, first->graph.node(id)->lineage);
    }
  }
  EXPECT_EQ(every_load.size(), second->stats.analyzed);
  EXPECT_GT(second->stats.cached, 0u);
  EXPECT_EQ(second->graph.document_after(first->graph, first_document, display_name),
            fresh->graph.document(display_name, {}));

  // The first model with compiled SQL gets a comment at its end; the first seed or source that a
  // model with SQL reads gets another catalog column.
  Value manifest = read_json(dir / "manifest.json");
  std::string changed_sql;
  for (const auto& member : manifest.find("nodes")->as_object()->members()) {
    const nuv_lineage::graph::NodeLineage* node = first->graph.node(member.key.view());
    if (node == nullptr || node->lineage == nullptr || every_load.contains(node->name)) continue;
    changed_sql = node->name;
    break;
  }
  ASSERT_FALSE(changed_sql.empty());
  Value& code = *manifest.as_object()->find("nodes")->as_object()->find(changed_sql)->as_object()->find("compiled_code");
  code = Value(code.as_string()->str() + "\n-- changed");
  const state_support::ScratchDir copy;
  write_json(copy / "manifest.json", manifest);
  std::set<std::string> reading_changed_columns;
  if (std::filesystem::exists(dir / "catalog.json")) {
    Value catalog = read_json(dir / "catalog.json");
    for (const auto& [id, node] : first->graph.nodes()) {
      if (node.kind != nuv_lineage::graph::NodeKind::Seed && node.kind != nuv_lineage::graph::NodeKind::Source) continue;
      Value* entry =
          catalog.as_object()->find(node.kind == nuv_lineage::graph::NodeKind::Seed ? "nodes" : "sources")->as_object()->find(id);
      if (entry == nullptr) continue;
      for (const auto& [reader, read] : first->graph.nodes()) {
        const bool reads = std::find(read.parent_relations.begin(), read.parent_relations.end(), node.relation) !=
                           read.parent_relations.end();
        if (reads && read.lineage != nullptr && !every_load.contains(reader)) reading_changed_columns.insert(reader);
      }
      if (reading_changed_columns.empty()) continue;
      Value* columns = entry->as_object()->find("columns");
      columns->as_object()->insert_or_assign(
          "nuv_added", Value(nuv_core::json::Object{{"name", Value("nuv_added")}, {"index", Value(std::int64_t{999})},
                                                    {"type", Value("text")}}));
      break;
    }
    write_json(copy / "catalog.json", catalog);
  }
  auto changed = Loaded::from_dir(copy.path(), {}, cache, &first->graph);
  ASSERT_TRUE(changed.has_value()) << failure_of(changed.error());
  const nuv_lineage::cache::MemoryCache changed_cache;
  auto changed_fresh = Loaded::from_dir(copy.path(), {}, changed_cache);
  ASSERT_TRUE(changed_fresh.has_value()) << failure_of(changed_fresh.error());
  EXPECT_EQ(changed->graph, changed_fresh->graph);
  const std::set<std::string> anew = analysed_anew(changed->graph, first->graph);
  EXPECT_TRUE(anew.contains(changed_sql)) << changed_sql;
  EXPECT_NE(changed->graph.node(changed_sql)->cache_key, first->graph.node(changed_sql)->cache_key);
  for (const std::string& reader : reading_changed_columns) EXPECT_TRUE(anew.contains(reader)) << reader;
  EXPECT_LT(anew.size(), first->stats.analyzed + first->stats.cached);
  EXPECT_EQ(changed->graph.document_after(first->graph, first_document, display_name),
            changed_fresh->graph.document(display_name, {}));
}

INSTANTIATE_TEST_SUITE_P(Projects, LineageFixtures,
                         ::testing::Values("sap-fivetran/v12-dbt1.10.10", "hubspot-fivetran/v11-dbt1.7.18",
                                           "hubspot-fivetran/v12-dbt1.11.11", "jaffle-shop-multiversion/v11-dbt1.7.0",
                                           "jaffle-shop-multiversion/v12-dbt1.12.0"),
                         [](const auto& info) {
                           std::string name(info.param);
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Tuva's manifest is schema v7, older than the loader reads; its catalog (of Snowflake, in upper
// case) still shows that warehouse names are kept as stored. A small v12 manifest of some of its
// seeds is written beside a link to the catalog.
TEST(LineageFixturesTuva, ManifestTooOldAndCatalogNamesKeptAsStored) {
  const std::filesystem::path dir = fixtures() / "tuva-demo/v7-dbt1.3.1";
  if (fixtures().empty() || !std::filesystem::exists(dir / "catalog.json")) GTEST_SKIP() << "no fixture at " << dir;
  const nuv_lineage::cache::MemoryCache cache;
  auto old = Loaded::from_dir(dir, {}, cache);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(
      failure_of(old.error()),
      "error[NUV-E0201]: `" + (dir / "manifest.json").string() +
          "` is dbt manifest schema v7; supported versions: v11, v12\n"
          "  hint: NUV reads manifest v11 and v12 (dbt 1.7 and later): upgrade dbt, then run `dbt parse` (exit 1)");

  const Value catalog = read_json(dir / "catalog.json");
  std::vector<lineage_support::Node> nodes;
  std::vector<std::pair<std::string, std::vector<std::string>>> want;
  for (const auto& member : catalog.find("nodes")->as_object()->members()) {
    const std::string id = member.key.str();
    if (!id.starts_with("seed.") || nodes.size() == 5) continue;
    std::vector<std::pair<std::int64_t, std::string>> indexed;
    for (const auto& column : member.value.find("columns")->as_object()->members()) {
      indexed.emplace_back(column.value.find("index")->as_int().value_or(0), *text_of(column.value, "name"));
    }
    std::sort(indexed.begin(), indexed.end());
    std::vector<std::string> names;
    for (auto& [index, name] : indexed) names.push_back(std::move(name));
    nodes.push_back({.id = id, .type = "seed", .relation = std::string("DB.S.T") + static_cast<char>('A' + nodes.size())});
    want.emplace_back(id, std::move(names));
  }
  ASSERT_EQ(nodes.size(), 5u);
  const lineage_support::Project project(nodes, std::nullopt, R"("adapter_type":"snowflake")");
  std::filesystem::create_symlink(dir / "catalog.json", project.path() / "catalog.json");
  const Loaded loaded = project.loaded();
  EXPECT_EQ(loaded.summary().dialect, "snowflake");
  for (const auto& [id, names] : want) {
    SCOPED_TRACE(id);
    EXPECT_EQ(loaded.graph.node(id)->columns, names);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
      return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    }));
  }
}

}  // namespace
