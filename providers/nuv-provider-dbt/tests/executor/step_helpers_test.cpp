#include <nuv_provider_dbt/executor/step_helpers.hpp>

#include <nuv_provider_dbt/events/coverage.hpp>

#include "manifest_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuv_provider_dbt::executor {
namespace {

using artifacts::ResourceType;

std::string node(std::string_view id, std::string_view type, std::string_view members = "") {
  return fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"{1}"{2}{3}}})", id, type, members.empty() ? "" : ",",
                     members);
}

runs::NodeResult result(std::string id, std::optional<runs::StatusClass> status) {
  runs::NodeResult made;
  made.unique_id = std::move(id);
  made.status_class = status;
  return made;
}

TEST(StepResults, UnrequestedOutcomesInResultOrder) {
  using runs::StatusClass;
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
  EXPECT_EQ(failed_test_ids(results, requested), (std::vector<std::string>{"test.p.odd", "test.p.failed"}));
  EXPECT_EQ(built_node_ids(results, requested), (std::vector<std::string>{"seed.p.extra", "test"}));
}

TEST(StepCommand, TestsTypesAndSwitches) {
  std::string nodes = node("model.p.a", "model") + "," + node("model.p.b", "model") + "," + node("seed.p.s", "seed") + "," +
                      node("test.p.ab", "test", R"("depends_on":{"nodes":["model.p.a","model.p.b"]})") + "," +
                      node("test.p.a", "test", R"("depends_on":{"nodes":["model.p.a"]})");
  artifacts::Manifest manifest = testing_support::manifest_of(
      nodes, "", R"("unit_test.p.a.u":{"depends_on":{"nodes":["model.p.a"]}})");
  fingerprint::CheckIndex checks(manifest);
  EXPECT_EQ(planned_test_ids({"model.p.a", "model.p.b"}, checks),
            (std::vector<std::string>{"test.p.a", "test.p.ab", "test.p.ab"}));
  NodeLookup lookup(manifest.nodes);
  EXPECT_EQ(requested_resource_types({"seed.p.s", "model.p.b", "model.p.a", "x"}, lookup),
            (std::set<ResourceType>{ResourceType::Model, ResourceType::Seed}));
  EXPECT_TRUE(requested_resource_types({"x", "y"}, lookup).empty());
  EXPECT_EQ(positive_switches({"--full-refresh", "--no-partial-parse", "--fail-fast"}),
            (std::vector<std::string_view>{"--full-refresh", "--fail-fast"}));
  EXPECT_TRUE(positive_switches({"--no-a", "--no-b"}).empty());

  auto coverage = events::coverage(manifest);
  EXPECT_EQ(coverage.size(), 3u);
  EXPECT_EQ(coverage.at("test.p.a"), std::vector<std::string>{"model.p.a"});
  EXPECT_EQ(coverage.at("unit_test.p.a.u"), std::vector<std::string>{"model.p.a"});
}

TEST(TestedNodes, EveryCheckOfTheNodeRanAndPassed) {
  using runs::StatusClass;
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
  EXPECT_TRUE(tested_node_ids({}, coverage).empty()) << "a run without tests tests nothing";
  EXPECT_TRUE(tested_node_ids(results, {}).empty());
}

TEST(RelationIds, CheckedProbedAndFields) {
  std::string nodes =
      node("model.p.eph", "model", R"("config":{"materialized":"ephemeral"})") + "," +
      node("model.p.tab", "model", R"("config":{"materialized":"table"},"schema":"s","alias":"t","relation_name":"s.t")") +
      "," + node("seed.p.s", "seed", R"("database":"d","schema":"s","alias":"s")") + "," + node("test.p.t", "test");
  artifacts::Manifest manifest = testing_support::manifest_of(nodes);
  EXPECT_EQ(checked_relation_ids(manifest.nodes), (std::set<std::string_view>{"model.p.tab", "seed.p.s"}));
  EXPECT_TRUE(probed_source_ids(manifest.nodes).empty());
  auto fields = relation_fields_by_id(manifest.nodes);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.at("model.p.tab"), (exporting::RelationFields{std::nullopt, "s", "t", "s.t"}));
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
