/*
 * Checks how the outcome of a dbt run is sorted into skipped, passed, failed and built ids, and
 * how a node earns the status of tested. Small manifests and result lists are built in memory and
 * handed to the helpers, with a coverage map linking each check to the nodes it depends on. The
 * rule for tested nodes is then checked a second time on real fixture runs, where a Python script
 * works out the same answer from the raw JSON. That part needs fixtures and /usr/bin/python3 and
 * is skipped when either is absent.
 */
#include <nuv_provider_dbt/executor/step_helpers.hpp>

#include <nuv_provider_dbt/events/coverage.hpp>

#include "manifest_support.hpp"

#include <nuv_testing/fixtures.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace nuv_provider_dbt::executor {
namespace {

using artifacts::ResourceType;

// Members are given without a leading comma; one is added only when there are any, so the object
// stays valid JSON either way.
std::string node(std::string_view id, std::string_view type, std::string_view members = "") {
  return fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"{1}"{2}{3}}})", id, type, members.empty() ? "" : ",",
                     members);
}

// An empty status stands for one that fits no known class; the helpers must not take it for a
// pass.
runs::NodeResult result(std::string id, std::optional<runs::StatusClass> status) {
  runs::NodeResult made;
  made.unique_id = std::move(id);
  made.status_class = status;
  return made;
}

TEST(StepResults, UnrequestedOutcomesInResultOrder) {
  using runs::StatusClass;
  // The prefix up to the first dot decides what counts as a test, so the bare id "test" is handled
  // as a node. The entries are deliberately out of alphabetical order, since the answers must keep
  // the order of the results.
  const std::vector<runs::NodeResult> results = {
      result("test.p.skipped", StatusClass::Skipped),   result("test.p.requested", StatusClass::Skipped),
      result("unit_test.p.m.u", StatusClass::Success),  result("test.p.odd", std::nullopt),
      result("test.p.failed", StatusClass::Failed),     result("operation.p.hook", StatusClass::Success),
      result("model.p.requested", StatusClass::Success), result("seed.p.extra", StatusClass::Success),
      result("seed.p.skipped", StatusClass::Skipped),   result("test", StatusClass::Failed),
  };
  const RequestedIds requested = {"test.p.requested", "model.p.requested"};
  EXPECT_EQ(skipped_test_ids(results, requested), std::vector<std::string>{"test.p.skipped"});
  EXPECT_EQ(passed_test_ids(results, requested), std::vector<std::string>{"unit_test.p.m.u"});
  // A test with an unknown status is reported as failed, so it can't go unnoticed.
  EXPECT_EQ(failed_test_ids(results, requested), (std::vector<std::string>{"test.p.odd", "test.p.failed"}));
  // Built means not skipped, whether or not it succeeded: the failed "test" is listed and
  // seed.p.skipped isn't. The hook operation is left out although it succeeded.
  EXPECT_EQ(built_node_ids(results, requested), (std::vector<std::string>{"seed.p.extra", "test"}));
}

TEST(StepCommand, TestsTypesAndSwitches) {
  std::string nodes = node("model.p.a", "model") + "," + node("model.p.b", "model") + "," + node("seed.p.s", "seed") + "," +
                      node("test.p.ab", "test", R"("depends_on":{"nodes":["model.p.a","model.p.b"]})") + "," +
                      node("test.p.a", "test", R"("depends_on":{"nodes":["model.p.a"]})");
  // The unit test has no unique_id member, so the lookup by id further down relies on its key.
  artifacts::Manifest manifest = testing_support::manifest_of(
      nodes, "", R"("unit_test.p.a.u":{"depends_on":{"nodes":["model.p.a"]}})");
  fingerprint::CheckIndex checks(manifest);
  // test.p.ab appears twice because both requested models lead to it; repeats are kept. The unit
  // test on model.p.a is not planned here, although coverage does include it.
  EXPECT_EQ(planned_test_ids({"model.p.a", "model.p.b"}, checks),
            (std::vector<std::string>{"test.p.a", "test.p.ab", "test.p.ab"}));
  NodeLookup lookup(manifest.nodes);
  // The id x isn't in the manifest and adds no type, and the two models give a single entry.
  EXPECT_EQ(requested_resource_types({"seed.p.s", "model.p.b", "model.p.a", "x"}, lookup),
            (std::set<ResourceType>{ResourceType::Model, ResourceType::Seed}));
  EXPECT_TRUE(requested_resource_types({"x", "y"}, lookup).empty());
  // Switches that start with --no- are dropped and the rest keep their order.
  EXPECT_EQ(positive_switches({"--full-refresh", "--no-partial-parse", "--fail-fast"}),
            (std::vector<std::string_view>{"--full-refresh", "--fail-fast"}));
  EXPECT_TRUE(positive_switches({"--no-a", "--no-b"}).empty());

  auto coverage = events::coverage(manifest);
  // Two data tests and one unit test, each mapped to the nodes it depends on.
  EXPECT_EQ(coverage.size(), 3u);
  EXPECT_EQ(coverage.at("test.p.a"), std::vector<std::string>{"model.p.a"});
  EXPECT_EQ(coverage.at("unit_test.p.a.u"), std::vector<std::string>{"model.p.a"});
}

TEST(TestedNodes, EveryCheckOfTheNodeRanAndPassed) {
  using runs::StatusClass;
  // Keys are checks and values the nodes they cover. One check may cover several nodes, and one
  // node may have several checks, so a single bad check must rule out its node without touching
  // the others.
  const events::Coverage coverage = {
      {"test.p.pass_a", {"model.p.a"}},
      {"unit_test.p.a.u", {"model.p.a"}},
      {"test.p.pass_b", {"model.p.b"}},
      {"test.p.fail_b", {"model.p.b"}},
      {"test.p.skip_c", {"model.p.c"}},
      {"test.p.missing_d", {"model.p.d"}},
      {"test.p.odd_e", {"model.p.e"}},
      {"test.p.pass_both", {"model.p.f", "model.p.g"}},
      {"test.p.fail_g", {"model.p.g"}},
  };
  // There is deliberately no result for test.p.missing_d: a covering check that never ran has to
  // count against its node just as a failed one does.
  const std::vector<runs::NodeResult> results = {
      result("model.p.a", StatusClass::Success),         result("test.p.pass_a", StatusClass::Success),
      result("unit_test.p.a.u", StatusClass::Success),   result("test.p.pass_b", StatusClass::Success),
      result("test.p.fail_b", StatusClass::Failed),      result("test.p.skip_c", StatusClass::Skipped),
      result("test.p.odd_e", std::nullopt),              result("test.p.pass_both", StatusClass::Success),
      result("test.p.fail_g", StatusClass::Failed),      result("model.p.h", StatusClass::Success),
  };
  // a: every check passed; b: one failed; c: one skipped; d: one didn't run; e: one of unknown
  // status; f: its only check passed, the same check covers g, which another check failed; h: no
  // check covers it.
  EXPECT_EQ(tested_node_ids(results, coverage), (std::unordered_set<std::string>{"model.p.a", "model.p.f"}));
  // Without results, none of the checks has passed, so each covered node is ruled out.
  EXPECT_TRUE(tested_node_ids({}, coverage).empty()) << "a run without tests tests nothing";
  EXPECT_TRUE(tested_node_ids(results, {}).empty());
}

// For a manifest and the run results beside it: the nodes some test or unit test covers whose
// every covering check has a "pass", "warn" or "success" result, one per line, sorted.
constexpr const char* k_tested_nodes = R"PY(
import json, sys
manifest = json.load(open(sys.argv[1], encoding='utf-8'))
results = {r['unique_id']: r.get('status') for r in json.load(open(sys.argv[2], encoding='utf-8'))['results']}
covers = {}
for node in manifest.get('nodes', {}).values():
    if node.get('resource_type') == 'test':
        covers[node['unique_id']] = node.get('depends_on', {}).get('nodes', [])
for test in manifest.get('unit_tests', {}).values():
    covers[test['unique_id']] = test.get('depends_on', {}).get('nodes', [])
good, bad = set(), set()
for check, nodes in covers.items():
    ok = results.get(check) in ('pass', 'warn', 'success')
    for node in nodes:
        (good if ok else bad).add(node)
for node in sorted(good - bad):
    print(node)
)PY";

TEST(TestedNodes, EveryFixtureRunAgreesWithAnIndependentReading) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  const std::filesystem::path script =
      std::filesystem::temp_directory_path() / ("nuv-tested-nodes-" + std::to_string(::getpid()) + ".py");
  {
    // The script is closed before the loop starts, so its buffered text is on disk when Python
    // opens it.
    FILE* out = std::fopen(script.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(k_tested_nodes, out);
    std::fclose(out);
  }
  // Counts the runs that were really compared, so the test can't pass by skipping every fixture.
  std::size_t pairs = 0;
  for (const std::filesystem::path& manifest_path : nuv_testing::fixture_manifests()) {
    const std::filesystem::path results_path = manifest_path.parent_path() / "run_results.json";
    if (!std::filesystem::exists(results_path)) continue;
    auto manifest = artifacts::Manifest::read(manifest_path);
    auto results = runs::RunResults::read(results_path);
    // Only a run and the manifest of the same invocation: the coverage must be that run's.
    if (!manifest || !results || !manifest->invocation_id || manifest->invocation_id != results->invocation_id) continue;
    SCOPED_TRACE(manifest_path.string());
    ++pairs;
    const std::unordered_set<std::string> found = tested_node_ids(results->results, events::coverage(*manifest));
    // The single quotes keep a path with spaces together as one shell argument.
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + manifest_path.string() + "' '" +
                                results_path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    // The output has been read to its end by now, so the script isn't blocked on a full pipe. A
    // status other than 0 means it stopped with an error, and its output can't be relied on.
    EXPECT_EQ(::pclose(pipe), 0);
    std::set<std::string> expected;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) expected.insert(line);
    // The ids are copied into an ordered set to match the type of the expected one.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  }
  // Removal comes before the skip, because GTEST_SKIP returns from the test at once.
  std::filesystem::remove(script);
  if (nuv_testing::fixture_manifests().empty()) GTEST_SKIP() << "NUV_FIXTURES is not set: no fixtures";
  // With fixtures present, at least one manifest must have had results of the same invocation
  // beside it.
  EXPECT_GT(pairs, 0u);
}

TEST(RelationIds, CheckedProbedAndFields) {
  std::string nodes =
      node("model.p.eph", "model", R"("config":{"materialized":"ephemeral"})") + "," +
      node("model.p.tab", "model", R"("config":{"materialized":"table"},"schema":"s","alias":"t","relation_name":"s.t")") +
      "," + node("seed.p.s", "seed", R"("database":"d","schema":"s","alias":"s")") + "," + node("test.p.t", "test");
  artifacts::Manifest manifest = testing_support::manifest_of(nodes);
  // The ephemeral model has no relation in the database and a test isn't one to look for, so both
  // are left out. The seed counts without stating a materialization.
  EXPECT_EQ(checked_relation_ids(manifest.nodes), (std::set<std::string_view>{"model.p.tab", "seed.p.s"}));
  EXPECT_TRUE(probed_source_ids(manifest.nodes).empty());
  auto fields = relation_fields_by_id(manifest.nodes);
  // The seed has a database, schema and alias but no relation_name, and it gets no entry.
  ASSERT_EQ(fields.size(), 1u);
  // The manifest gives no database for this model, so the field stays empty and isn't filled with
  // a default.
  EXPECT_EQ(fields.at("model.p.tab"), (exporting::RelationFields{std::nullopt, "s", "t", "s.t"}));
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
