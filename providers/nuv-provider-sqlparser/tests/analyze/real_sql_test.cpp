// Real SQL: the compiled models of the shared fixture projects, analysed in their dialects with the
// project's catalog as schema, and warehouse SQL of the dialects the fixtures lack.

#include "analyze/lineage_text.hpp"

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace nuv_provider_sqlparser::testing_support {
namespace {

namespace json = nuv_core::json;

std::optional<json::Value> read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto value = json::parse_consuming(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::filesystem::path> fixtures() {
  const char* root = std::getenv("NUV_FIXTURES");
  if (root == nullptr || *root == '\0' || !std::filesystem::is_directory(root)) return std::nullopt;
  return std::filesystem::path(root);
}

// The catalog's relations under every suffix of their name (database.schema.name, schema.name,
// name), with column names folded as the dialect stores unquoted names.
class CatalogSchema final : public nuv_sdk::contracts::sql_lineage::SchemaLookup {
 public:
  CatalogSchema(const json::Value* catalog, SqlDialect dialect) {
    if (catalog == nullptr) return;
    const SqlparserAnalyzer analyzer(dialect);
    for (const char* section : {"nodes", "sources"}) {
      const json::Value* entries = catalog->find(section);
      if (entries == nullptr || entries->as_object() == nullptr) continue;
      for (const json::Member& entry : entries->as_object()->members()) {
        const json::Value* metadata = entry.value.find("metadata");
        std::vector<std::pair<double, std::string>> indexed;
        for (const json::Member& column : entry.value.find("columns")->as_object()->members()) {
          const json::Value* index = column.value.find("index");
          indexed.emplace_back(index != nullptr ? index->as_double().value_or(0) : 0, column.key.str());
        }
        std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> columns;
        for (auto& [index, name] : indexed) columns.push_back(keeps_case(dialect) ? name : analyzer.column_name(name));
        std::vector<std::string> parts;
        for (const char* key : {"database", "schema", "name"}) {
          const json::Value* part = metadata->find(key);
          if (part != nullptr && part->as_string() != nullptr && !part->as_string()->view().empty()) {
            parts.push_back(part->as_string()->str());
          }
        }
        for (const bool fold : {false, true}) {
          std::string name;
          for (std::size_t from = parts.size(); from > 0; --from) {
            name = (fold ? analyzer.column_name(parts[from - 1]) : parts[from - 1]) + (name.empty() ? "" : "." + name);
            by_name_.emplace(name, columns);
          }
        }
        models_.emplace(entry.key.str(), std::move(columns));
      }
    }
  }
  std::optional<std::vector<std::string>> columns(const nuv_core::lineage::RelationName& relation) const override {
    auto found = by_name_.find(nuv_core::lineage::to_string(relation));
    if (found == by_name_.end()) return std::nullopt;
    return found->second;
  }
  const std::vector<std::string>* model_columns(const std::string& unique_id) const {
    auto found = models_.find(unique_id);
    return found == models_.end() ? nullptr : &found->second;
  }

 private:
  static bool keeps_case(SqlDialect dialect) {
    return dialect == SqlDialect::Postgres || dialect == SqlDialect::Redshift || dialect == SqlDialect::Snowflake ||
           dialect == SqlDialect::Generic;
  }
  std::map<std::string, std::vector<std::string>> by_name_;
  std::map<std::string, std::vector<std::string>> models_;
};

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct ProjectTally {
  std::size_t models = 0;
  std::size_t untraced_columns = 0;
};

// Every compiled model of one manifest analysed; a catalog column is untraced when its model is
// opaque or no output has its name (ASCII case aside).
ProjectTally analyze_project(const std::filesystem::path& manifest_path) {
  ProjectTally tally;
  auto manifest = read_json(manifest_path);
  EXPECT_TRUE(manifest.has_value()) << manifest_path;
  if (!manifest) return tally;
  SqlDialect dialect = SqlDialect::Generic;
  if (const json::Value* metadata = manifest->find("metadata")) {
    if (const json::Value* adapter = metadata->find("adapter_type"); adapter != nullptr && adapter->as_string() != nullptr) {
      dialect = SqlDialect::from_name(adapter->as_string()->view()).value_or(SqlDialect::Generic);
    }
  }
  const auto catalog = read_json(manifest_path.parent_path() / "catalog.json");
  const CatalogSchema schema(catalog ? &*catalog : nullptr, dialect);
  const SqlparserAnalyzer analyzer(dialect);
  for (const json::Member& node : manifest->find("nodes")->as_object()->members()) {
    const json::Value* kind = node.value.find("resource_type");
    if (kind == nullptr || kind->as_string() == nullptr || kind->as_string()->view() != "model") continue;
    const json::Value* sql = node.value.find("compiled_code");
    if (sql == nullptr) sql = node.value.find("compiled_sql");
    if (sql == nullptr || sql->as_string() == nullptr) continue;
    ++tally.models;
    auto lineage = analyzer.analyze(sql->as_string()->view(), schema);
    EXPECT_TRUE(lineage.has_value()) << node.key.view();
    const std::vector<std::string>* columns = schema.model_columns(node.key.str());
    if (!lineage || columns == nullptr) continue;
    std::set<std::string> names;
    for (const OutputColumn& output : lineage->outputs) names.insert(ascii_lower(output.name));
    for (const std::string& column : *columns) {
      if (lineage->opaque || !names.contains(ascii_lower(column))) ++tally.untraced_columns;
    }
  }
  return tally;
}

TEST(RealSql, FivetranPackagesLeaveFewColumnsUntraced) {
  const auto root = fixtures();
  if (!root) GTEST_SKIP() << "NUV_FIXTURES names no fixture directory";
  struct Case {
    std::string_view manifest;
    std::size_t fewer_than;
  };
  const Case cases[] = {
      {"sap-fivetran/v12-dbt1.10.10/manifest.json", 105},
      {"hubspot-fivetran/v12-dbt1.11.11/manifest.json", 98},
  };
  for (const Case& c : cases) {
    const ProjectTally tally = analyze_project(*root / c.manifest);
    EXPECT_GT(tally.models, 100u) << c.manifest;
    EXPECT_LT(tally.untraced_columns, c.fewer_than) << c.manifest;
  }
}

TEST(RealSql, EveryFixtureProjectAnalysesWithoutFailing) {
  const auto root = fixtures();
  if (!root) GTEST_SKIP() << "NUV_FIXTURES names no fixture directory";
  std::size_t models = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(*root)) {
    if (entry.path().filename() != "manifest.json") continue;
    models += analyze_project(entry.path()).models;
  }
  EXPECT_GT(models, 500u);
}

// Warehouse SQL of the dialects the fixtures lack, in the shapes dbt packages compile to.
TEST(RealSql, RedshiftSparkAndDatabricksShapes) {
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    Texts names;
  };
  const TableSchema tables{{"analytics.events", {"event_id", "user_id", "occurred_at", "payload", "tags"}},
                           {"analytics.users", {"user_id", "email", "created_at"}}};
  const Case cases[] = {
      {SqlDialect::Redshift,
       "select e.user_id, count(distinct e.event_id) as events, listagg(e.payload, ',') within group (order by e.occurred_at) "
       "as payloads, datediff(day, min(e.occurred_at), getdate()) as age_days "
       "from analytics.events e left join analytics.users u on u.user_id = e.user_id "
       "where e.occurred_at >= dateadd(month, -1, getdate()) group by 1",
       {"user_id", "events", "payloads", "age_days"}},
      {SqlDialect::Redshift,
       "with ranked as (select user_id, email, row_number() over (partition by user_id order by created_at desc) as rn "
       "from analytics.users) select user_id, email from ranked where rn = 1",
       {"user_id", "email"}},
      {SqlDialect::Spark,
       "select user_id, tag from analytics.events lateral view outer explode(tags) t as tag where user_id is not null",
       {"user_id", "tag"}},
      {SqlDialect::Spark,
       "select user_id, collect_set(event_id) as ids, date_trunc('month', occurred_at) as month "
       "from `analytics`.`events` group by user_id, date_trunc('month', occurred_at)",
       {"user_id", "ids", "month"}},
      {SqlDialect::Databricks,
       "select u.user_id, u.email, e.payload:device.os as os, transform(e.tags, x -> upper(x)) as tags "
       "from analytics.users u join analytics.events e using (user_id) qualify row_number() over "
       "(partition by u.user_id order by e.occurred_at desc) = 1",
       {"user_id", "email", "os", "tags"}},
      {SqlDialect::Databricks,
       "select * except (payload, tags) from analytics.events where occurred_at > current_timestamp() - interval 7 days",
       {"event_id", "user_id", "occurred_at"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, tables, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(names_of(lineage), c.names);
    EXPECT_EQ(lineage.confidence, Confidence::Exact);
  }
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
