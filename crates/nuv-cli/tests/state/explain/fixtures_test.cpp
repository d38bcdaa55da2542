// The explainer on every real manifest of the shared fixtures: a project compared with the state
// recorded from itself shows nothing changed, the sources each node reads agree with a plain walk
// of its dependencies, and a failure's impact through skipped nodes is exactly what lies downstream
// of it in the plan.

#include <nuv_cli/commands/state/planner_input.hpp>

#include <nuv_provider_dbt/errors/catalogue.hpp>

#include <nuv_state/explain/diff.hpp>
#include <nuv_state/failure/explain_failure.hpp>
#include <nuv_state/planner.hpp>
#include <nuv_state/recorder.hpp>

#include <gtest/gtest.h>

#include <nuv_testing/fixtures.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace state = nuv_core::state;
namespace run_events = nuv_sdk::contracts::run_events;
using nuv_provider_dbt::artifacts::Manifest;
using nuv_provider_dbt::fingerprint::FingerprintIndex;

using nuv_testing::fixture_manifests;

// The sources a node reads, by a plain walk of `depends_on` from the node alone.
std::set<std::string> sources_by_walk(const nuv_state::Project& project, const std::string& start) {
  // The keys are views of strings owned by `project`, so the maps and sets below are valid only
  // while it stays unchanged.
  std::map<std::string_view, const nuv_state::Node*> nodes;
  for (const nuv_state::Node& node : project.nodes) nodes.emplace(node.id, &node);
  std::set<std::string_view> sources;
  for (const nuv_state::Source& source : project.sources) sources.insert(source.id);
  std::set<std::string> found;
  // Starting with `start` already seen keeps a cycle back to it from queueing it again. Each node
  // is pushed at most once, so the walk ends.
  std::set<std::string_view> seen{start};
  std::vector<std::string_view> stack{start};
  while (!stack.empty()) {
    auto node = nodes.find(stack.back());
    stack.pop_back();
    // A dependency that is neither a source nor a node of the project has no entry here, and the
    // walk stops at it.
    if (node == nodes.end()) continue;
    for (const std::string& dependency : node->second->depends_on) {
      // A source is a leaf: it is collected and not followed. One reached by several paths is kept
      // once, since `found` is a set.
      if (sources.contains(dependency)) {
        found.insert(dependency);
      } else if (seen.insert(dependency).second) {
        stack.push_back(dependency);
      }
    }
  }
  return found;
}

// The plan entries downstream of a node, by a plain walk of the entries' `depends_on`.
std::vector<std::string> downstream_by_walk(const state::ExecutionPlan& plan, const std::string& start) {
  // The set also gives the result its order: the vector returned is sorted and free of duplicates,
  // which the binary search and the list comparisons in the test rely on.
  std::set<std::string> found;
  std::vector<std::string> stack{start};
  while (!stack.empty()) {
    // The name is copied out because `pop_back` destroys the string that `back()` refers to.
    const std::string at = stack.back();
    stack.pop_back();
    for (const state::PlanEntry& entry : plan.entries) {
      // Entries name what they depend on, not their readers, so each step scans the whole plan.
      // With b reading a and c reading b, a walk from a finds b, then from b finds c, and returns
      // {b, c}.
      if (std::find(entry.depends_on.begin(), entry.depends_on.end(), at) != entry.depends_on.end() &&
          found.insert(entry.node).second) {
        stack.push_back(entry.node);
      }
    }
  }
  return {found.begin(), found.end()};
}

// Each manifest goes through three checks that build on each other: the snapshot recorded from the
// project is compared with it, then serves as the state the plan is made against, then as the
// state the failure is explained with.
TEST(StateExplainFixtures, DifferencesSourcesAndImpactOnEveryManifest) {
  const std::vector<fs::path> manifests = fixture_manifests();
  if (manifests.empty()) GTEST_SKIP() << "NUV_FIXTURES is not set";
  // Counts the manifests that were read, since unreadable ones are passed over silently below.
  std::size_t read = 0;
  for (const fs::path& path : manifests) {
    auto manifest = Manifest::read(path);
    if (!manifest) continue;  // a schema the readers don't support
    SCOPED_TRACE(path.string());
    ++read;
    const FingerprintIndex fingerprints(*manifest);
    const nuv_state::Project project{
        nuv_cli::commands::state_plan::planner_nodes(*manifest, nuv_provider_dbt::state_config::resolve(manifest->nodes),
                                                     fingerprints),
        nuv_cli::commands::state_plan::planner_sources(*manifest, fingerprints)};
    nuv_state::IdSet all;
    std::vector<nuv_state::recorder::NodeRun> runs;
    std::vector<std::string> unprintable;
    for (const nuv_state::Node& node : project.nodes) {
      // Each node is selected for the plan and recorded as succeeded, so a missing fingerprint is
      // what the test expects to keep a node out of the recorded state.
      all.insert(node.id);
      runs.push_back({node.id, nuv_state::recorder::RunStatus::Succeeded, state::Timestamp(), false});
      if (!node.fingerprint) unprintable.push_back(node.id);
    }
    // The comparison with `added` below is between lists, so order counts, and the project's nodes
    // come in no order this test relies on.
    std::sort(unprintable.begin(), unprintable.end());

    // Recorded from itself: only the nodes that can't be fingerprinted (never recorded) differ.
    const state::StateSnapshot recorded =
        nuv_state::recorder::record(project, {}, nullptr, runs, "fixture-run", state::Timestamp(), true).snapshot;
    const nuv_state::explain::StateDiff against_itself = nuv_state::explain::diff_project(recorded, project);
    EXPECT_EQ(against_itself.added, unprintable);
    EXPECT_TRUE(against_itself.removed.empty());
    EXPECT_TRUE(against_itself.changed.empty());
    EXPECT_EQ(nuv_state::explain::diff_states(recorded, recorded), nuv_state::explain::StateDiff{});

    const auto reads = nuv_state::explain::sources_read(project);
    for (const nuv_state::Node& node : project.nodes) {
      // `at` throws for an id that isn't there, so a node that reads no source still needs an
      // entry, an empty one.
      const nuv_state::IdSet& sources = reads.at(node.id);
      EXPECT_EQ(std::set<std::string>(sources.begin(), sources.end()), sources_by_walk(project, node.id)) << node.id;
    }

    // The first node that others read fails; everything else downstream is skipped without a blocker.
    auto plan = nuv_state::planner::plan_with(project, {}, &recorded, all, state::Timestamp(), {});
    ASSERT_TRUE(plan) << nuv_state::planner::to_string(plan.error());
    // The first in plan order whose walk finds a reader; a failure with nothing downstream would
    // have no impact to compare.
    const auto failing = std::find_if(plan->entries.begin(), plan->entries.end(), [&](const state::PlanEntry& entry) {
      return !downstream_by_walk(*plan, entry.node).empty();
    });
    // A plan without such a node has had its differences and sources checked and still counts as
    // read.
    if (failing == plan->entries.end()) continue;
    const std::vector<std::string> downstream = downstream_by_walk(*plan, failing->node);
    run_events::RunSummary run;
    run.run_id = "fixture-run-2";
    for (const state::PlanEntry& entry : plan->entries) {
      run_events::NodeSummary node;
      node.node = entry.node;
      // With b reading a, and c reading neither, a failure of a gives a Error, b Skipped and c
      // Success. The binary search needs `downstream` sorted, as the walk returns it.
      node.stats.status = entry.node == failing->node ? run_events::NodeRunStatus::Error
                          : std::binary_search(downstream.begin(), downstream.end(), entry.node)
                              ? run_events::NodeRunStatus::Skipped
                              : run_events::NodeRunStatus::Success;
      run.nodes.push_back(std::move(node));
    }
    const nuv_sdk::contracts::error_catalogue::ProjectIndex index =
        nuv_provider_dbt::error_catalogue::project_index(*manifest, std::nullopt);
    nuv_state::failure::FailureInput input;
    input.subject = failing->node;
    input.catalogue = nuv_provider_dbt::error_catalogue::DbtErrorCatalogue().catalogue();
    // The fields set by address below point at locals of this iteration, which have to outlive the
    // call to `explain_failure`.
    input.run = &run;
    input.plan = &*plan;
    input.snapshot = &recorded;
    input.index = &index;
    const nuv_core::failure::ErrorExplanation explanation = nuv_state::failure::explain_failure(input);
    ASSERT_TRUE(explanation.impact.has_value());
    EXPECT_EQ(explanation.impact->blocked, downstream);
    // Blocked nodes split by whether the snapshot holds them: if b and c are blocked and b alone
    // was recorded, `kept` is {b}. It follows the sorted order of `downstream`.
    std::vector<std::string> kept;
    for (const std::string& node : downstream) {
      if (recorded.nodes.contains(node)) kept.push_back(node);
    }
    EXPECT_EQ(explanation.impact->kept, kept);
  }
  // Without a lower bound, readers that rejected each manifest would skip the whole loop and still
  // pass.
  EXPECT_GE(read, 10u);
}

}  // namespace
