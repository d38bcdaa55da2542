#include <nuv_state/planner.hpp>

#include "planner/inputs.hpp"

#include <nuv_core/util/overloaded.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace nuv_state::planner {
namespace {

using nuv_core::state::Evidence;
using nuv_core::state::Exactness;
using nuv_core::state::NodeState;
using nuv_core::state::PlanAction;
using nuv_core::state::PlanEntry;
using nuv_core::state::ReasonCode;
using nuv_core::state::Timestamp;

// How one plan call treats the nodes: which get entries, and whether the relation results stored
// in the nodes count (the reuse check plans as if none had been checked, without copying).
struct Scope {
  const IdSet* selected = nullptr;  // nullptr: every node
  bool ignore_relations = false;
};

struct NodeDecision {
  Decision decision;
  std::vector<Evidence> evidence;
  std::vector<std::string> changed_components;
};

NodeDecision code_changed(const NodeState& recorded, std::vector<std::string> changed) {
  const bool new_scheme = std::find(changed.begin(), changed.end(), "scheme") != changed.end();
  std::string message =
      new_scheme ? fmt::format("NUV fingerprints code differently since run {}, so it can't be compared: built once",
                               recorded.run_id)
                 : fmt::format("code changed since run {}: {}", recorded.run_id, fmt::join(changed, ", "));
  return {{PlanAction::Build, {ReasonCode::CodeChanged, std::move(message)}}, {}, std::move(changed)};
}

// Steps from "never built" to the data decision; the full refresh and the adjustments for the
// target and the relation are the caller's.
NodeDecision decide_recorded(const PlanContext& context, const Node& node, const NodeState* recorded, Timestamp now) {
  if (recorded == nullptr) {
    return {{PlanAction::Build, {ReasonCode::NeverBuilt, "no successful build recorded by NUV"}}, {}, {}};
  }
  if (!node.fingerprint) {
    return {{PlanAction::Build, {ReasonCode::CodeEvidenceIncomplete, node.fingerprint.error()}}, {}, {}};
  }
  NodeDecision result;
  result.evidence.push_back(Evidence{"fingerprint", node.id, node.fingerprint->digest, Exactness::Exact});
  const nuv_core::state::FingerprintDiff diff = node.fingerprint->diff(recorded->fingerprint);
  if (!diff.empty()) {
    NodeDecision changed = code_changed(*recorded, diff.all());
    changed.evidence = std::move(result.evidence);
    return changed;
  }
  result.decision = decide_from_inputs(context, node, *recorded, now, result.evidence);
  return result;
}

// A reused node is kept only while its table is known (or not required) to be there.
void check_relation(const Node& node, const RelationCheck& relation, bool relations_checked, NodeDecision& result) {
  const auto rebuild = [&](ReasonCode code, std::string message) {
    result.decision = {PlanAction::Build, {code, std::move(message)}};
  };
  std::visit(nuv_core::util::Overloaded{
                 [&](const relation::Exists& exists) {
                   result.evidence.push_back(
                       Evidence{"relation_exists", node.id, exists.note.value_or("present"), Exactness::Exact});
                 },
                 [&](const relation::Missing&) {
                   result.evidence.push_back(Evidence{"relation_exists", node.id, "missing", Exactness::Exact});
                   rebuild(ReasonCode::RelationMissing, "its table isn't in the warehouse");
                 },
                 [&](const relation::Unverified& unverified) {
                   result.evidence.push_back(Evidence{"relation_exists", node.id, std::nullopt, Exactness::None});
                   rebuild(ReasonCode::RelationUnverified,
                           "couldn't check that its table is still in the warehouse: " + unverified.reason);
                 },
                 [&](const relation::NotChecked&) {
                   result.evidence.push_back(Evidence{"relation_exists", node.id, std::nullopt, Exactness::None});
                   if (relations_checked) {
                     rebuild(ReasonCode::RelationUnverified,
                             "couldn't check that its table is still in the warehouse: it wasn't checked");
                   }
                 },
             },
             relation);
}

NodeDecision decide(const PlanContext& context, const Node& node, bool selected, Timestamp now,
                    const PlanOptions& options, const Scope& scope) {
  if (options.full_refresh && node.full_refresh && selected) {
    return {{PlanAction::Build, {ReasonCode::FullRefreshRequested, "full refresh requested: rebuilt from scratch"}},
            {},
            {}};
  }
  const NodeState* recorded = nullptr;
  if (context.snapshot != nullptr) {
    if (auto found = context.snapshot->nodes.find(node.id); found != context.snapshot->nodes.end()) {
      recorded = &found->second;
    }
  }
  NodeDecision result = decide_recorded(context, node, recorded, now);
  if (options.target_changed && result.decision.action == PlanAction::Build &&
      result.decision.reason.code == ReasonCode::NeverBuilt) {
    result.decision.reason = {ReasonCode::TargetChanged,
                              "NUV's state for this environment was built in another target, so nothing in it is reused"};
  }
  if (result.decision.action == PlanAction::Reuse) {
    const RelationCheck not_checked = relation::NotChecked{};
    check_relation(node, scope.ignore_relations ? not_checked : node.relation, options.relations_checked, result);
  }
  return result;
}

PlanEntry entry_of(const Node& node, const NodeState* recorded, NodeDecision decided, std::uint32_t layer) {
  PlanEntry entry;
  entry.node = node.id;
  entry.name = node.name;
  entry.kind = node.kind;
  entry.action = decided.decision.action;
  entry.reasons.push_back(std::move(decided.decision.reason));
  entry.evidence = std::move(decided.evidence);
  entry.depends_on = node.depends_on;
  if (recorded != nullptr) entry.before = recorded->fingerprint.digest;
  if (node.fingerprint) entry.after = node.fingerprint->digest;
  if (entry.reasons.front().code == ReasonCode::CodeChanged) entry.changed_components = std::move(decided.changed_components);
  entry.policy = node.policy;
  entry.depth = layer;
  return entry;
}

std::expected<nuv_core::state::ExecutionPlan, PlanError> plan_scoped(
    const Project& project, nuv_core::state::SnapshotId based_on, const nuv_core::state::StateSnapshot* snapshot,
    Timestamp now, const PlanOptions& options, const Scope& scope) {
  auto ordered = order(project.nodes);
  if (!ordered) return std::unexpected(std::move(ordered.error()));
  PlanContext context(project, snapshot);
  nuv_core::state::ExecutionPlan plan;
  if (snapshot != nullptr) plan.based_on = based_on;
  plan.created_at = now;
  plan.entries.reserve(scope.selected == nullptr ? ordered->size() : std::min(ordered->size(), scope.selected->size()));
  for (const Placed& placed : *ordered) {
    const Node& node = project.nodes[placed.node];
    const bool selected = scope.selected == nullptr || scope.selected->contains(node.id);
    NodeDecision decided = decide(context, node, selected, now, options, scope);
    context.decided[placed.node] = Decided{decided.decision.action, decided.decision.reason.code, true};
    if (!selected) continue;
    const NodeState* recorded = nullptr;
    if (snapshot != nullptr) {
      if (auto found = snapshot->nodes.find(node.id); found != snapshot->nodes.end()) recorded = &found->second;
    }
    plan.entries.push_back(entry_of(node, recorded, std::move(decided), placed.layer));
  }
  return plan;
}

}  // namespace

std::expected<nuv_core::state::ExecutionPlan, PlanError> plan_with(const Project& project,
                                                                   nuv_core::state::SnapshotId based_on,
                                                                   const nuv_core::state::StateSnapshot* snapshot,
                                                                   const IdSet& selected, Timestamp now,
                                                                   const PlanOptions& options) {
  return plan_scoped(project, based_on, snapshot, now, options, Scope{&selected, false});
}

std::expected<std::vector<std::string>, PlanError> reuse_candidates(const Project& project,
                                                                    nuv_core::state::SnapshotId based_on,
                                                                    const nuv_core::state::StateSnapshot* snapshot,
                                                                    Timestamp now, const PlanOptions& options) {
  const PlanOptions kept{.target_changed = options.target_changed};
  auto plan = plan_scoped(project, based_on, snapshot, now, kept, Scope{nullptr, true});
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::vector<std::string> ids;
  for (PlanEntry& entry : plan->entries) {
    if (entry.action == PlanAction::Reuse) ids.push_back(std::move(entry.node));
  }
  return ids;
}

}  // namespace nuv_state::planner
