/*
 * Checks the plan that plan_from_states derives from a run summary and the state snapshots before
 * and after it. Every node of the run becomes a build entry in the run's order; its parents come
 * from a lookup function, and a reason is given only where the two snapshots prove a change of
 * code. The plan is compared as whole JSON, so a new field or another order shows up here.
 */
#include <nuv_state/failure/plan_from_states.hpp>

#include "failure_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace nuv_state::failure;
using namespace nuv_state::testing;

std::string json_of(const state::ExecutionPlan& plan) {
  nuv_core::json::Writer out;
  state::write_json(out, plan);
  return out.take();
}

state::NodeState with_parts(std::string run_id, state::DigestMap components) {
  state::NodeState recorded;
  recorded.fingerprint = state::Fingerprint::from_digests(std::move(components));
  recorded.run_id = std::move(run_id);
  return recorded;
}

// The returned function holds a reference to calls, so the counter must outlive it. Nodes other
// than model.shop.orders get an empty list.
UpstreamLookup counting_lookup(int& calls) {
  return [&calls](std::string_view node) {
    ++calls;
    return node == "model.shop.orders" ? std::vector<std::string>{"source.shop.raw.orders"} : std::vector<std::string>{};
  };
}

TEST(PlanFromStates, ARunWithoutNodesGivesAnEmptyPlan) {
  int calls = 0;
  EXPECT_EQ(json_of(plan_from_states(run_of("r2", {}), nullptr, nullptr, counting_lookup(calls))),
            R"({"schema_version":{"major":1,"minor":2},"based_on":null,"created_at":"1970-01-01T00:00:00Z","entries":[]})");
  EXPECT_EQ(calls, 0);
}

TEST(PlanFromStates, CodeChangedOnlyWhenThisRunRebuiltWithAnotherDigest) {
  const run_events::RunSummary run =
      run_of("r2", {node_run("model.shop.orders", NodeRunStatus::Success), node_run("model.shop.first", NodeRunStatus::Success),
                    node_run("model.shop.kept", NodeRunStatus::Error), node_run("model.shop.same", NodeRunStatus::Success),
                    node_run("model.shop.orders.v2", NodeRunStatus::Success), node_run("project", NodeRunStatus::Success)});
  state::StateSnapshot before;
  // Three parts differ from the state after the run: gone is dropped, new is added, sql goes from
  // s1 to s2. config is equal and stays out of changed_components.
  before.nodes.emplace("model.shop.orders", with_parts("r1", {{"config", "c1"}, {"gone", "g"}, {"sql", "s1"}}));
  before.nodes.emplace("model.shop.kept", with_parts("r1", {{"sql", "s1"}}));
  before.nodes.emplace("model.shop.same", with_parts("r1", {{"sql", "s1"}}));
  state::StateSnapshot after;
  after.nodes.emplace("model.shop.orders", with_parts("r2", {{"config", "c1"}, {"new", "n"}, {"sql", "s2"}}));
  // Has no state before the run, so there is nothing to compare with and no reason.
  after.nodes.emplace("model.shop.first", with_parts("r2", {{"sql", "s1"}}));
  after.nodes.emplace("model.shop.kept", with_parts("r1", {{"sql", "s9"}}));  // the last good state, kept
  // Rebuilt by r2 from the same parts, hence the same digest and no reason.
  after.nodes.emplace("model.shop.same", with_parts("r2", {{"sql", "s1"}}));
  int calls = 0;
  const state::ExecutionPlan plan = plan_from_states(run, &before, &after, counting_lookup(calls));
  // One lookup for each of the six nodes, with or without a state. It is checked here because the
  // calls further down raise the same counter.
  EXPECT_EQ(calls, 6);
  const std::string policy =
      R"("policy":{"lag_tolerance_secs":0,"require_fresh_data_from":"any","origin":{"kind":"conservative_default"},"unapplied":[],"unknown":[]},"depth":0})";
  // The entry of a node without a proven change: before and after stay null even when the
  // snapshots hold digests for it, as for model.shop.kept. The name is what follows the second
  // dot, so orders.v2 keeps its own dot, and project, without dots, is used whole.
  auto plain = [&](std::string_view node, std::string_view name) {
    return R"({"node":")" + std::string(node) + R"(","name":")" + std::string(name) +
           R"(","kind":"node","action":"build","reasons":[],"evidence":[],"depends_on":[],"before":null,"after":null,"changed_components":[],)" +
           policy;
  };
  EXPECT_EQ(json_of(plan),
            R"({"schema_version":{"major":1,"minor":2},"based_on":null,"created_at":"1970-01-01T00:00:00Z","entries":[)"
            R"({"node":"model.shop.orders","name":"orders","kind":"node","action":"build",)"
            R"("reasons":[{"code":"code_changed","message":"code changed"}],"evidence":[],"depends_on":["source.shop.raw.orders"],)"
            R"("before":")" + before.nodes.at("model.shop.orders").fingerprint.digest + R"(","after":")" +
                after.nodes.at("model.shop.orders").fingerprint.digest + R"(","changed_components":["gone","new","sql"],)" +
                policy + "," + plain("model.shop.first", "first") + "," + plain("model.shop.kept", "kept") + "," +
                plain("model.shop.same", "same") + "," + plain("model.shop.orders.v2", "orders.v2") + "," +
                plain("project", "project") + "]}");
  // Without either snapshot, or without the run's id, nothing has a reason.
  for (const state::ExecutionPlan& bare :
       {plan_from_states(run, nullptr, &after, counting_lookup(calls)), plan_from_states(run, &before, nullptr, counting_lookup(calls)),
        plan_from_states(run_of(std::nullopt, run.nodes), &before, &after, counting_lookup(calls))}) {
    for (const state::PlanEntry& entry : bare.entries) EXPECT_TRUE(entry.reasons.empty()) << entry.node;
  }
}

}  // namespace
