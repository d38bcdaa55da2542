// Real SQL: the compiled models of the shared fixture projects, analysed in their dialects with the
// project's catalog as schema, and warehouse SQL of the dialects the fixtures lack.

#include "analyze/catalog_schema.hpp"
#include "analyze/lineage_text.hpp"

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace nuv_provider_sqlparser::testing_support {
namespace {

namespace json = nuv_core::json;

// Both tallies add up over a whole manifest. The Fivetran test checks both, while the test that
// walks every fixture project adds up only `models`.
struct ProjectTally {
  std::size_t models = 0;
  std::size_t untraced_columns = 0;
};

// Every compiled model of one manifest analysed; a catalog column is untraced when its model is
// opaque or no output has its name (ASCII case aside).
ProjectTally analyze_project(const std::filesystem::path& manifest_path) {
  ProjectTally tally;
  // The function returns a value, so gtest's ASSERT macros, which return void, cannot be used
  // here. The failure is recorded with EXPECT, and the early return then hands back zero tallies.
  auto manifest = read_json(manifest_path);
  EXPECT_TRUE(manifest.has_value()) << manifest_path;
  if (!manifest) return tally;
  const SqlDialect dialect = manifest_dialect(*manifest);
  const auto catalog = read_json(manifest_path.parent_path() / "catalog.json");
  // A missing catalog is not a failure: the schema is then built from a null pointer. `catalog` is
  // declared before `schema`, so it outlives the pointer passed in.
  const CatalogSchema schema(catalog ? &*catalog : nullptr, dialect);
  const SqlparserAnalyzer analyzer(dialect);
  for (const json::Member& node : manifest->find("nodes")->as_object()->members()) {
    const json::Value* kind = node.value.find("resource_type");
    if (kind == nullptr || kind->as_string() == nullptr || kind->as_string()->view() != "model") continue;
    const json::Value* sql = node.value.find("compiled_code");
    // `compiled_sql` is tried only when `compiled_code` is absent. A `compiled_code` that is not a
    // string skips the node without the fallback.
    if (sql == nullptr) sql = node.value.find("compiled_sql");
    if (sql == nullptr || sql->as_string() == nullptr) continue;
    // Counted before the analysis, so a model whose analysis fails is still in the total.
    ++tally.models;
    auto lineage = analyzer.analyze(sql->as_string()->view(), schema);
    EXPECT_TRUE(lineage.has_value()) << node.key.view();
    const std::vector<std::string>* columns = schema.model_columns(node.key.str());
    // A model for which the schema has no columns has nothing to compare with, so it counts as a
    // model but adds no untraced columns.
    if (!lineage || columns == nullptr) continue;
    tally.untraced_columns += untraced_columns(*lineage, *columns);
  }
  return tally;
}

TEST(RealSql, FivetranPackagesLeaveFewColumnsUntraced) {
  const auto root = fixtures();
  // GTEST_SKIP returns from the test, so `root` is known to hold a path when it is dereferenced
  // below.
  if (!root) GTEST_SKIP() << "NUV_FIXTURES names no fixture directory";
  struct Case {
    std::string_view manifest;
    // The bound is exclusive: with 105, a tally of 104 passes and 105 fails.
    std::size_t fewer_than;
  };
  const Case cases[] = {
      {"sap-fivetran/v12-dbt1.10.10/manifest.json", 105},
      {"hubspot-fivetran/v12-dbt1.11.11/manifest.json", 98},
  };
  for (const Case& c : cases) {
    const ProjectTally tally = analyze_project(*root / c.manifest);
    // An unreadable manifest gives zero untraced columns, which would meet the upper bound below.
    // Requiring more than 100 models keeps that bound from passing on nothing.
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
    // The checks on each model run inside `analyze_project`, so only the count is kept here.
    models += analyze_project(entry.path()).models;
  }
  // The sum spans all projects and fails a fixture tree that holds few or no manifests.
  EXPECT_GT(models, 500u);
}

// Warehouse SQL of the dialects the fixtures lack, in the shapes dbt packages compile to.
TEST(RealSql, RedshiftSparkAndDatabricksShapes) {
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    Texts names;
  };
  // The star case depends on this list: `events` has five columns, and `except (payload, tags)`
  // leaves the three expected names in this order.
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
    // ASSERT leaves the whole test, so a case that is not traced also stops the cases after it.
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(names_of(lineage), c.names);
    EXPECT_EQ(lineage.confidence, Confidence::Exact);
  }
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
