// The lineage loader, `columns` and a one-column `impact` over real projects' artifacts, read in
// place from the shared fixtures (NUV_FIXTURES).

#include "lineage_support.hpp"

#include "commands/lineage/columns.hpp"
#include "commands/lineage/impact.hpp"

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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
  EXPECT_EQ(failure_of(old.error()),
            "error[NUV-E0201]: `" + (dir / "manifest.json").string() +
                "` is dbt manifest schema v7; supported versions: v11, v12\n"
                "  hint: run `dbt compile` (and `dbt docs generate` for warehouse columns) first (exit 1)");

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
