// Every compiled model of the real projects under the shared fixtures parses in its project's
// dialect, and its print parses back to the same print.

#include <nuv_provider_sqlparser/analyze.hpp>
#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nuv_provider_sqlparser {
namespace {

using dialect::SqlDialect;

// The id is the node's key in the manifest and is used only to name the model in failure messages.
struct Model {
  std::string id;
  std::string sql;
};

// One manifest with the models that have compiled SQL. The dialect stays Generic unless the
// manifest names an adapter that from_name knows.
struct Project {
  std::string path;
  SqlDialect dialect = SqlDialect::Generic;
  std::vector<Model> models;
};

// Gives nullopt only when the text does not parse as JSON. A manifest without a nodes object is
// still a project, just one with no models, so it adds nothing to the counts.
std::optional<Project> read_project(const std::filesystem::path& manifest_path) {
  std::ifstream in(manifest_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto manifest = nuv_core::json::parse(text.str());
  if (!manifest) return std::nullopt;
  Project project;
  project.path = manifest_path.string();
  if (const auto* metadata = manifest->find("metadata")) {
    if (const auto* adapter = metadata->find("adapter_type"); adapter != nullptr && adapter->as_string() != nullptr) {
      project.dialect = SqlDialect::from_name(adapter->as_string()->view()).value_or(SqlDialect::Generic);
    }
  }
  const auto* nodes = manifest->find("nodes");
  if (nodes == nullptr || nodes->as_object() == nullptr) return project;
  for (const auto& member : nodes->as_object()->members()) {
    const auto* type = member.value.find("resource_type");
    // Other resource types are skipped, as are nodes whose type is missing or not a string.
    if (type == nullptr || type->as_string() == nullptr || type->as_string()->view() != "model") continue;
    const auto* code = member.value.find("compiled_code");
    // The compiled text may stand under either key, and compiled_code is preferred. A model with
    // neither was not compiled; it is left out and does not count as refused.
    if (code == nullptr || code->as_string() == nullptr) code = member.value.find("compiled_sql");
    if (code == nullptr || code->as_string() == nullptr) continue;
    project.models.push_back({member.key.str(), code->as_string()->str()});
  }
  return project;
}

// Puts the separator between statements and not after the last, so one statement prints without a
// semicolon and the output can be parsed again as the same number of statements.
std::string print_statements(const sql::Tree& tree) {
  std::string out;
  for (const sql::Node* statement : tree.statements()) {
    if (!out.empty()) out += ";\n";
    out += sql::print_sql(*statement);
  }
  return out;
}

// Returns an empty list when NUV_FIXTURES is unset or names no directory, which the test turns
// into a skip and not a failure.
std::vector<std::filesystem::path> fixture_manifests() {
  std::vector<std::filesystem::path> manifests;
  const char* root = std::getenv("NUV_FIXTURES");
  if (root == nullptr || !std::filesystem::is_directory(root)) return manifests;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "manifest.json") continue;
    // The dbt-logs projects were broken on purpose to record dbt's error logs.
    if (entry.path().string().find("/dbt-logs/") != std::string::npos) continue;
    manifests.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the failures come out in the same order
  // on each run.
  std::sort(manifests.begin(), manifests.end());
  return manifests;
}

// The round trip compares print with print, never with the source, whose spacing and layout a
// print need not keep. If the second print differs from the first, the printer wrote something
// that the parser reads as different SQL.
TEST(FixtureModels, EveryCompiledModelParsesAndPrintsBackToItself) {
  const auto manifests = fixture_manifests();
  if (manifests.empty()) GTEST_SKIP() << "NUV_FIXTURES names no fixture directory";
  std::size_t models_seen = 0;
  std::set<std::string> dialects_seen;
  for (const auto& path : manifests) {
    auto project = read_project(path);
    ASSERT_TRUE(project.has_value()) << path;
    std::size_t refused = 0;
    for (const Model& model : project->models) {
      ++models_seen;
      auto tree = analyze::parse_statements(model.sql, project->dialect);
      if (!tree) {
        ++refused;
        // A refused model is recorded and the loop goes on, so one run lists them all. A print
        // that does not parse stops the test instead.
        ADD_FAILURE() << model.id << " in " << path << ": " << tree.error().message;
        continue;
      }
      EXPECT_EQ(tree->statements().size(), 1u) << model.id;
      const std::string printed = print_statements(*tree);
      auto again = analyze::parse_statements(printed, project->dialect);
      ASSERT_TRUE(again.has_value()) << model.id << ": the print does not parse: " << again.error().message << "\n" << printed;
      EXPECT_EQ(print_statements(*again), printed) << model.id;
    }
    // Only a project with models counts, so a manifest that yields none cannot claim a dialect as
    // covered.
    if (!project->models.empty()) dialects_seen.insert(std::string(project->dialect.name()));
    // Multiplying avoids a fraction: at most one model in 50 may be refused. A project of 100
    // allows 2, one of 49 allows none, and one without models passes as 0 <= 0.
    EXPECT_LE(refused * 50, project->models.size()) << path << ": " << refused << " of " << project->models.size() << " refused";
  }
  // Guards against passing on too little input, for example when manifests are still found but
  // their models are no longer read.
  EXPECT_GT(models_seen, 1000u);
  // The set must match exactly, so adding a project in a further dialect means extending this
  // list.
  EXPECT_EQ(dialects_seen, (std::set<std::string>{"bigquery", "databricks", "duckdb", "postgres", "snowflake"}));
}

// Warehouse SQL of the two dialects the fixtures lack, as dbt packages compile it.
TEST(FixtureModels, RedshiftAndSparkStatementsParse) {
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
  };
  // Each text packs many forms of its dialect into one statement, such as TOP, LISTAGG, QUALIFY
  // and MINUS for Redshift, or LATERAL VIEW, lambdas, SORT BY and the SEMI and ANTI joins for
  // Spark.
  const Case cases[] = {
      {SqlDialect::Redshift,
       "with base as (select * from \"dev\".\"stg\".\"orders\"), fields as (select cast(id as bigint) as id, "
       "cast(amount as numeric(28,6)) as amount, convert_timezone('UTC', created_at)::timestamp as created_at, "
       "json_extract_path_text(payload, 'a', 'b') as a_b from base) select top 100 id, "
       "listagg(distinct amount::varchar, ',') within group (order by created_at) over (partition by id) as amounts, "
       "dateadd(day, 1, created_at) as next_day, nvl(amount, 0) as amount, getdate() as loaded_at "
       "from fields where created_at >= dateadd(month, -1, sysdate) and a_b similar to '[0-9]+' "
       "qualify row_number() over (partition by id order by created_at desc) = 1"},
      {SqlDialect::Redshift,
       "select a.id, b.name from \"dev\".\"s\".\"a\" a left join \"dev\".\"s\".\"b\" b using (id) "
       "where a.id in (select id from s.c minus select id from s.d) order by 1 limit 10 offset 5"},
      {SqlDialect::Spark,
       "select `user id`, explode_outer(items) as item, named_struct('k', k, 'v', v) as kv, "
       "transform(scores, s -> s * 2) as doubled, aggregate(scores, 0, (acc, s) -> acc + s) as total, "
       "date_format(ts, \"yyyy-MM-dd\") as day, cast(x as decimal(10, 2)) as x, m['key'] as mk, arr[0] as first "
       "from `db`.`events` tablesample (10 percent) lateral view outer explode(tags) t as tag "
       "where ts between '2024-01-01' and '2024-12-31' and name rlike '^a' distribute by day sort by ts"},
      {SqlDialect::Spark,
       "with x as (select *, row_number() over (partition by id order by ts desc) as rn from db.t) "
       "select * from x left anti join db.blocked b on x.id = b.id where rn = 1 "
       "union all select * from x left semi join db.allowed a on x.id = a.id where rn = 1"},
  };
  for (const Case& c : cases) {
    // This parse takes the whole dialect and may fall back to generic, so success here alone would
    // not show that the dialect's own setting can read the text.
    auto tree = analyze::parse_statements(c.sql, c.dialect);
    ASSERT_TRUE(tree.has_value()) << c.sql << "\n" << tree.error().message;
    const std::string printed = print_statements(*tree);
    auto again = analyze::parse_statements(printed, c.dialect);
    ASSERT_TRUE(again.has_value()) << printed << "\n" << again.error().message;
    // The same print-to-print comparison as for the fixture models.
    EXPECT_EQ(print_statements(*again), printed);
    // The primary setting reads these, with no fallback to generic.
    EXPECT_TRUE(sql::parse_statements(c.sql, c.dialect.primary()).has_value()) << c.sql;
  }
}

}  // namespace
}  // namespace nuv_provider_sqlparser
