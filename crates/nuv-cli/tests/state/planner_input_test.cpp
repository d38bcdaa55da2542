/*
 * Checks how dbt artifacts become the input of the state planner. Small manifests are pasted
 * together from JSON text, parsed, and passed with their state configs and fingerprint index to
 * `planner_nodes` and `planner_sources`, whose results are compared as text or field by field.
 * Freshness results take a separate path: `sources_measured_at` gives the time of measuring, which
 * `freshness_reading` pairs with one answer per source. The last test repeats the structural
 * checks on the artifacts under `NUV_FIXTURES` and is skipped when that directory isn't there.
 */
#include <nuv_cli/commands/state/planner_input.hpp>

#include <nuv_state/planner.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/util/overloaded.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace nuv_cli::commands::state_plan;
using nuv_provider_dbt::artifacts::Manifest;
using nuv_provider_dbt::fingerprint::FingerprintIndex;
using nuv_provider_dbt::runs::SourceFreshness;

// The short name drops the resource type and the package; what else goes depends on the type. A
// test with a fourth part loses it, so `test.shop.not_null_orders_id.a1b2c3` gives
// `not_null_orders_id`, while a source keeps its source name in `raw.orders`. Ids with too few
// parts must still give some text: `test.shop` gives `test`, `model.shop` gives `shop`, and an
// empty id stays empty.
TEST(DisplayName, ShortNamesOfUniqueIds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"model.shop.stg_orders", "stg_orders"},
      {"source.shop.raw.orders", "raw.orders"},
      {"test.shop.not_null_orders_id.a1b2c3", "not_null_orders_id"},
      {"test.shop.unique_orders", "unique_orders"},
      {"seed.shop.countries", "countries"},
      {"model.shop.staging.v2", "staging.v2"},
      {"model.shop.dim_customers.v12", "dim_customers.v12"},
      // A name may hold a dot: the whole name after the package.
      {"model.shop.dim_customers.vx", "dim_customers.vx"},
      {"model.shop.daily.totals", "daily.totals"},
      {"snapshot.shop.daily.orders_snapshot", "daily.orders_snapshot"},
      {"seed.shop.countries.v2", "countries.v2"},
      {"analysis.shop.daily.report", "report"},
      {"model.shop.v2", "v2"},
      {"nodots", "nodots"},
      {"test.shop", "test"},
      {"model.shop", "shop"},
      {"", ""},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(display_name(id), want);
  }
}

// A v12 manifest of the given node and source members.
Manifest manifest_of(std::string_view nodes, std::string_view sources) {
  std::string text =
      R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json","dbt_version":"1.9.0",)"
      R"("adapter_type":"postgres","project_name":"shop"},"nodes":{)";
  text += nodes;
  text += R"(},"sources":{)";
  text += sources;
  text += R"(},"macros":{},"unit_tests":{}})";
  // The helper returns a value, and gtest's `ASSERT_` macros only compile in functions returning
  // void. A parse error is therefore recorded with `EXPECT_TRUE` and an empty manifest returned;
  // the test goes on and may fail again later, so the first message is the one to read.
  auto manifest = Manifest::parse("manifest.json", text);
  EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : nuv_provider_dbt::artifacts::to_string(manifest.error()));
  return manifest ? std::move(*manifest) : Manifest{};
}

// `config` is a whole JSON value, so `null` works too, while `parents` is the inside of an array:
// quoted ids joined by commas. `extra` lands right after the `depends_on` object and so must begin
// with its own comma, as in `,"version":2`.
std::string node(std::string_view type, std::string_view id, std::string_view config, std::string_view parents,
                 std::string_view extra = "") {
  // `model.shop.base` gives `base`. For an id without a dot `rfind` returns `npos`, which wraps to
  // 0 when 1 is added, so the whole id is the name.
  std::string name(id.substr(id.rfind('.') + 1));
  return "\"" + std::string(id) + R"(":{"unique_id":")" + std::string(id) + R"(","resource_type":")" +
         std::string(type) + R"(","name":")" + name + R"(","checksum":{"name":"sha256","checksum":"c"},"config":)" +
         std::string(config) + R"(,"compiled_code":"select 1","depends_on":{"nodes":[)" + std::string(parents) +
         R"(],"macros":[]})" + std::string(extra) + "}";
}

// `eph1` and `eph2` name each other, so a walk through ephemeral models has to remember where it
// has been. `top` lists `base` twice and a `ghost` that no member defines. Its parents resolve
// like this: `eph1` leads to `base` and `eph2`, `eph2` leads to `raw.customers` and back to
// `eph1`; with duplicates dropped, `base`, `ghost` and `raw.customers` remain.
const std::string k_nodes = node("model", "model.shop.base", R"({"materialized":"view"})", R"("source.shop.raw.orders")") +
                            "," +
                            node("model", "model.shop.eph1", R"({"materialized":"ephemeral"})",
                                 R"("model.shop.base","model.shop.eph2")") +
                            "," +
                            node("model", "model.shop.eph2", R"({"materialized":"ephemeral"})",
                                 R"("source.shop.raw.customers","model.shop.eph1")") +
                            "," +
                            node("model", "model.shop.top", R"({"materialized":"table","state":{"lag_tolerance":"1h"}})",
                                 R"("model.shop.eph1","model.shop.base","model.shop.ghost","model.shop.base")") +
                            "," + node("model", "model.shop.inc", R"({"materialized":"incremental"})", "") + "," +
                            node("model", "model.shop.inc_off", R"({"materialized":"incremental","full_refresh":false})", "") +
                            "," +
                            node("model", "model.shop.inc_text", R"({"materialized":"incremental","full_refresh":"false"})", "") +
                            "," + node("model", "model.shop.table_off", R"({"materialized":"table","full_refresh":true})", "") +
                            "," + node("seed", "seed.shop.codes", R"({"full_refresh":true})", "") + "," +
                            node("seed", "seed.shop.codes_off", R"({"full_refresh":false})", "") + "," +
                            node("snapshot", "snapshot.shop.snap", R"({"materialized":"snapshot"})", R"("model.shop.base")") +
                            "," + node("model", "model.shop.unconfigured", "null", "") + "," +
                            node("model", "model.shop.versioned", R"({"materialized":"view"})", "", R"(,"version":2)") + "," +
                            node("test", "test.shop.not_null_base", R"({"materialized":"test"})", R"("model.shop.base")",
                                 R"(,"test_metadata":{"name":"not_null","kwargs":{"column_name":"id"}},"column_name":"id")") +
                            "," +
                            node("test", "test.shop.unique_raw_orders", R"({"materialized":"test"})",
                                 R"("source.shop.raw.orders")",
                                 R"(,"test_metadata":{"name":"unique","kwargs":{"column_name":"id"}},"column_name":"id")") +
                            "," + node("analysis", "analysis.shop.look", "{}", "");

const std::string k_sources =
    R"("source.shop.raw.orders":{"unique_id":"source.shop.raw.orders","resource_type":"source","name":"orders",)"
    R"("source_name":"raw","config":{}},)"
    R"("source.shop.raw.customers":{"unique_id":"source.shop.raw.customers","resource_type":"source",)"
    R"("name":"customers","source_name":"raw","config":{}})";

// "id name kind seed full_refresh checks? [parents] fingerprint-or-text" per node.
std::string nodes_text(const std::vector<nuv_state::Node>& nodes) {
  std::string text;
  for (const nuv_state::Node& planned : nodes) {
    text += planned.id + " " + planned.name + " " + planned.kind + (planned.seed ? " seed" : "") +
            (planned.full_refresh ? " full_refresh" : "") + (planned.checks ? " checks" : "") + " [";
    for (const std::string& parent : planned.depends_on) text += (text.back() == '[' ? "" : " ") + parent;
    text += "] " + (planned.fingerprint ? std::string("fingerprinted") : planned.fingerprint.error()) + "\n";
  }
  return text;
}

// Tests don't become planner nodes but still count: `not_null_base` gives `base` its checks and
// `unique_raw_orders` gives them to the source. `full_refresh` is expected for incremental models
// and seeds unless the config holds the boolean `false`; the text `"false"` in `inc_text` doesn't
// switch it off, and `true` on the table model doesn't switch it on.
TEST(PlannerNodes, ManifestNodesBecomePlannerNodes) {
  const Manifest manifest = manifest_of(k_nodes, k_sources);
  const nuv_provider_dbt::state_config::StateConfigs configs = nuv_provider_dbt::state_config::resolve(manifest.nodes);
  const FingerprintIndex index(manifest);
  const std::vector<nuv_state::Node> nodes = planner_nodes(manifest, configs, index);
  const auto by_id = manifest.nodes_by_id();
  // One text for all nodes also pins their order, by id, and the absence of ephemeral models and
  // analyses. A version joins the display name, so `versioned` with version 2 prints as
  // `versioned.v2`. A null config costs a node its fingerprint, not its place in the list.
  EXPECT_EQ(nodes_text(nodes),
            "model.shop.base base model checks [source.shop.raw.orders] fingerprinted\n"
            "model.shop.inc inc model full_refresh [] fingerprinted\n"
            "model.shop.inc_off inc_off model [] fingerprinted\n"
            "model.shop.inc_text inc_text model full_refresh [] fingerprinted\n"
            "model.shop.table_off table_off model [] fingerprinted\n"
            "model.shop.top top model [model.shop.base model.shop.ghost source.shop.raw.customers] fingerprinted\n"
            "model.shop.unconfigured unconfigured model [] dbt recorded no config for it\n"
            "model.shop.versioned versioned.v2 model [] fingerprinted\n"
            "seed.shop.codes codes seed seed full_refresh [] fingerprinted\n"
            "seed.shop.codes_off codes_off seed seed [] fingerprinted\n"
            "snapshot.shop.snap snap snapshot [model.shop.base] fingerprinted\n");
  for (const nuv_state::Node& planned : nodes) {
    SCOPED_TRACE(planned.id);
    const nuv_core::freshness::FreshnessPolicy* policy = configs.policies.find(planned.id);
    EXPECT_EQ(planned.policy, policy != nullptr ? *policy : nuv_core::freshness::FreshnessPolicy{});
    EXPECT_EQ(planned.fingerprint, index.fingerprint(*by_id.at(planned.id)));
    EXPECT_EQ(planned.relation, nuv_state::RelationCheck(nuv_state::relation::NotChecked{}));
  }
  // Positions follow the sorted list above: `base` is 0 and `top` is 5, after the three `inc`
  // nodes and `table_off`. A node added to `k_nodes` with an id sorting earlier shifts them. The
  // `1h` in the config of `top` is 60 * 60 = 3600 seconds.
  EXPECT_EQ(nodes[5].policy.lag_tolerance_secs, 3600u) << "the State config of top";
  EXPECT_EQ(nodes[0].checks, index.checks_digest("model.shop.base")->digest);

  const std::vector<nuv_state::Source> sources = planner_sources(manifest, index);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].id, "source.shop.raw.customers");
  EXPECT_EQ(sources[0].name, "raw.customers");
  EXPECT_EQ(sources[0].checks, std::nullopt);
  EXPECT_EQ(sources[1].name, "raw.orders");
  EXPECT_EQ(sources[1].checks, index.checks_digest("source.shop.raw.orders")->digest);
  EXPECT_EQ(sources[1].version, std::nullopt);
  EXPECT_TRUE(sources[1].evidence.empty());
}

TEST(FreshnessReading, MeasuredSourcesGetVersionsTheOthersTheStatus) {
  // Four sources for four outcomes. `a` passes with a readable time and `b` warns with an
  // unreadable one; both still get a version. `c` has a `max_loaded_at`, but its runtime error
  // outweighs it, and `d` has an error and no time, so these two are answered with their status.
  const std::string text =
      R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/sources/v3.json",)"
      R"("generated_at":"2026-03-01T10:00:00.123456Z","invocation_id":"f1"},"elapsed_time":1.0,"results":[)"
      R"({"unique_id":"source.shop.raw.a","status":"pass","max_loaded_at":"2026-03-01T09:59:58.5+00:00",)"
      R"("snapshotted_at":"2026-03-01T10:00:00Z","max_loaded_at_time_ago_in_s":1.5},)"
      R"({"unique_id":"source.shop.raw.b","status":"warn","max_loaded_at":"yesterday",)"
      R"("snapshotted_at":"2026-03-01T10:00:00Z","max_loaded_at_time_ago_in_s":1.5},)"
      R"({"unique_id":"source.shop.raw.c","status":"runtime error","max_loaded_at":"2026-03-01T09:00:00Z",)"
      R"("snapshotted_at":"2026-03-01T10:00:00Z","max_loaded_at_time_ago_in_s":1.5},)"
      R"({"unique_id":"source.shop.raw.d","status":"error","snapshotted_at":"2026-03-01T10:00:00Z",)"
      R"("max_loaded_at_time_ago_in_s":1.5}]})";
  auto freshness = SourceFreshness::parse("sources.json", text);
  ASSERT_TRUE(freshness) << nuv_provider_dbt::artifacts::to_string(freshness.error());
  // `generated_at` carries microseconds, yet the measured time prints as the whole second
  // `10:00:00Z`, unlike the versions below, which keep their fraction.
  const std::optional<nuv_core::state::Timestamp> measured = sources_measured_at(*freshness);
  ASSERT_TRUE(measured);
  EXPECT_EQ(nuv_core::state::to_string(*measured), "2026-03-01T10:00:00Z");

  const nuv_state::versions::VersionReading reading = freshness_reading(*freshness, measured);
  EXPECT_EQ(reading.observed_at, measured);
  EXPECT_EQ(reading.capabilities,
            nuv_core::capability::CapabilitySet{nuv_core::capability::KnownCapability::SourceFreshness});
  std::string answers;
  for (const auto& [id, answer] : reading.answers) {
    answers += id + ": ";
    std::visit(nuv_core::util::Overloaded{
                   [&](const nuv_core::state::DataVersion& version) {
                     answers += version.value + " (" + version.source + ", " +
                                std::string(nuv_core::state::to_string(version.exactness)) + ")\n";
                   },
                   [&](const nuv_state::versions::NoVersion& none) { answers += none.reason + "\n"; },
               },
               answer);
  }
  EXPECT_EQ(answers,
            "source.shop.raw.a: 2026-03-01T09:59:58.5Z (sources.json max_loaded_at, semantic)\n"
            "source.shop.raw.b: yesterday (sources.json max_loaded_at, semantic)\n"
            "source.shop.raw.c: `dbt source freshness` reported runtime error\n"
            "source.shop.raw.d: `dbt source freshness` reported error\n");

  // Works on a copy so that the parsed value stays as it was. A time that can't be read and a
  // missing one must both give no measured time, not an error.
  SourceFreshness untimed = *freshness;
  untimed.generated_at = "soon";
  EXPECT_EQ(sources_measured_at(untimed), std::nullopt);
  untimed.generated_at.reset();
  EXPECT_EQ(sources_measured_at(untimed), std::nullopt);
}

TEST(FreshnessReading, AVersionKeepsTheFractionOfASecond) {
  struct Case {
    std::string_view loaded_at;
    std::string_view version;
  };
  // Two loads within one second, at .1 and .9, must give different versions, so the fraction has
  // to survive. Equal times should still look equal: offsets are converted to UTC (11:00 at +02:00
  // is 09:00Z), trailing zeros are dropped, an all-zero fraction disappears, and a time without an
  // offset is read as UTC.
  const Case cases[] = {
      {"2026-03-01T09:00:00.100000+00:00", "2026-03-01T09:00:00.1Z"},
      {"2026-03-01T09:00:00.900000+00:00", "2026-03-01T09:00:00.9Z"},
      {"2026-03-01 11:00:00.000123456+02:00", "2026-03-01T09:00:00.000123456Z"},
      {"2026-03-01T09:00:00.000Z", "2026-03-01T09:00:00Z"},
      {"2026-03-01 09:00:00", "2026-03-01T09:00:00Z"},
      {"yesterday", "yesterday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loaded_at);
    SourceFreshness freshness;
    freshness.max_loaded_at = decltype(freshness.max_loaded_at)::from_pairs({{"source.shop.raw.a", std::string(c.loaded_at)}});
    const nuv_state::versions::VersionReading reading = freshness_reading(freshness, std::nullopt);
    const auto& answer = reading.answers.at("source.shop.raw.a");
    ASSERT_TRUE(std::holds_alternative<nuv_core::state::DataVersion>(answer));
    EXPECT_EQ(std::get<nuv_core::state::DataVersion>(answer).value, c.version);
  }
}

// Every real manifest the readers support: planner nodes never name an ephemeral model, list each
// parent once in order, and plan without a cycle; every real sources.json gives one answer per
// source it names.
TEST(PlannerNodes, EveryFixture) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  if (fixtures == nullptr || !fs::is_directory(fixtures)) GTEST_SKIP() << "NUV_FIXTURES is not set";
  std::size_t manifests = 0;
  std::size_t freshness_files = 0;
  std::size_t needing_build = 0;
  std::vector<fs::path> paths;
  // The directory iterator gives no fixed order; sorting the collected paths keeps the order of
  // failures the same from run to run.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fixtures)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    const std::string file = path.filename().string();
    if (file == "manifest.json") {
      auto manifest = Manifest::read(path);
      if (!manifest) continue;  // a schema the readers don't support
      SCOPED_TRACE(path.string());
      ++manifests;
      const FingerprintIndex index(*manifest);
      const std::vector<nuv_state::Node> nodes =
          planner_nodes(*manifest, nuv_provider_dbt::state_config::resolve(manifest->nodes), index);
      const std::vector<nuv_state::Source> sources = planner_sources(*manifest, index);
      std::set<std::string_view> ephemeral;
      // Counted here from the manifest itself, independently of `planner_nodes`: models that
      // aren't ephemeral, seeds and snapshots. Comparing the totals catches a dropped node as well
      // as one too many.
      std::size_t planned = 0;
      for (const auto& manifest_node : manifest->nodes) {
        using nuv_provider_dbt::artifacts::ResourceType;
        if (manifest_node.resource_type == ResourceType::Model && manifest_node.materialized == "ephemeral") {
          ephemeral.insert(manifest_node.unique_id);
        } else if (manifest_node.resource_type == ResourceType::Model ||
                   manifest_node.resource_type == ResourceType::Seed ||
                   manifest_node.resource_type == ResourceType::Snapshot) {
          ++planned;
        }
      }
      EXPECT_EQ(nodes.size(), planned);
      // Unit tests run only with a build of what they test.
      std::set<std::string_view> unit_tested;
      for (const auto& unit_test : manifest->unit_tests) {
        unit_tested.insert(unit_test.depends_on_nodes.begin(), unit_test.depends_on_nodes.end());
      }
      for (const nuv_state::Node& node : nodes) {
        EXPECT_EQ(node.checks_need_build, unit_tested.contains(node.id)) << node.id;
        // Adds 0 or 1, so the final check can tell that some fixture had a node with this flag;
        // otherwise the comparison above could hold with the flag false everywhere.
        needing_build += node.checks_need_build;
        EXPECT_FALSE(ephemeral.contains(node.id));
        EXPECT_TRUE(std::is_sorted(node.depends_on.begin(), node.depends_on.end()));
        // `adjacent_find` only sees equal neighbours, so this rules out duplicates just because
        // the list was checked to be sorted on the line before.
        EXPECT_EQ(std::adjacent_find(node.depends_on.begin(), node.depends_on.end()), node.depends_on.end());
        for (const std::string& parent : node.depends_on) EXPECT_FALSE(ephemeral.contains(parent)) << node.id;
      }
      const nuv_state::Project project{nodes, sources};
      // Every node goes into the set handed to the planner, so the plan should have as many
      // entries as there are nodes.
      nuv_state::IdSet all;
      for (const nuv_state::Node& node : nodes) all.insert(node.id);
      auto plan = nuv_state::planner::plan_with(project, {}, nullptr, all, nuv_core::state::Timestamp(), {});
      ASSERT_TRUE(plan) << nuv_state::planner::to_string(plan.error());
      EXPECT_EQ(plan->entries.size(), nodes.size());
    } else if (file == "sources.json" || file.ends_with(".sources.json")) {
      auto freshness = SourceFreshness::read(path);
      ASSERT_TRUE(freshness) << path;
      ++freshness_files;
      const nuv_state::versions::VersionReading reading = freshness_reading(*freshness, sources_measured_at(*freshness));
      // A source can appear under its loaded time, its status or both. The set merges the two, so
      // one listed in both counts once and must have one answer.
      std::set<std::string> named;
      for (const auto& [id, loaded_at] : freshness->max_loaded_at) named.insert(id);
      for (const auto& [id, status] : freshness->statuses) named.insert(id);
      EXPECT_EQ(reading.answers.size(), named.size()) << path;
      EXPECT_TRUE(reading.observed_at.has_value()) << path;
    }
  }
  // Lower bounds keep the loop from passing with nothing checked, for instance when the directory
  // exists but holds no artifacts or the reader rejects each manifest.
  EXPECT_GE(manifests, 5u);
  EXPECT_GE(freshness_files, 4u);
  EXPECT_GT(needing_build, 0u) << "some fixture has unit tests";
}

}  // namespace
