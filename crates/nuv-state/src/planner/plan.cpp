/*
 * Plans a project in one pass. plan_scoped indexes and orders the nodes, then calls decide for
 * each and stores the result in context.decided before any reader is reached. decide runs
 * decide_recorded and then adjusts its result for the target, the relation and the tests; these
 * later steps can turn a reuse into a build, never the reverse. plan_with and reuse_candidates
 * share the pass and differ in their Scope and Output. Nodes outside the selection are decided
 * too, since their readers depend on the result, but they are left out of the output.
 */
#include <nuv_state/planner.hpp>
#include <nuv_state/tests_due.hpp>

#include "planner/inputs.hpp"

#include <nuv_core/util/overloaded.hpp>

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

// How one plan call treats the nodes. The reuse check plans every node as if no relation had
// been checked (without copying the project) and needs only the decisions.
struct Scope {
  const IdSet* selected = nullptr;  // nullptr: every node
  bool reuse_check = false;         // ignore stored relation results; keep only the reused ids
};

// `changed_components` is filled only by code_changed; the other paths leave it empty.
struct NodeDecision {
  Decision decision;
  std::vector<Evidence> evidence;
  std::vector<std::string> changed_components;
};

NodeDecision code_changed(const PlanContext& context, const NodeState& recorded, std::vector<std::string> changed) {
  // A changed "scheme" means the two fingerprints were made differently, so naming the other
  // components would mislead; the reason code is the same in both cases.
  const bool new_scheme = std::find(changed.begin(), changed.end(), "scheme") != changed.end();
  nuv_core::state::Reason why =
      new_scheme ? reason(context, ReasonCode::CodeChanged,
                          "NUV fingerprints code differently since run {}, so it can't be compared: built once",
                          recorded.run_id)
                 : reason(context, ReasonCode::CodeChanged, "code changed since run {}: {}", recorded.run_id,
                          fmt::join(changed, ", "));
  // `changed` is moved only now, after the message above has read it. The evidence is left empty
  // for the caller to fill.
  return {{PlanAction::Build, std::move(why)}, {}, std::move(changed)};
}

// Steps from "never built" to the data decision; the full refresh and the adjustments for the
// target and the relation are the caller's.
NodeDecision decide_recorded(const PlanContext& context, std::size_t position, const RelationCheck& relation,
                             Timestamp now, InputLists& lists) {
  const Node& node = context.project.nodes[position];
  const NodeState* recorded = context.recorded[position];
  // The steps rely on their order: `recorded` is dereferenced from here on, and the fingerprint
  // only after its error case has returned.
  if (recorded == nullptr) {
    return {{PlanAction::Build, reason(context, ReasonCode::NeverBuilt, "no successful build recorded by NUV")}, {}, {}};
  }
  // Comes before any comparison, so a node whose tests failed is built again even if neither its
  // code nor its inputs changed.
  if (recorded->checks_failed_in) {
    return {{PlanAction::Build, reason(context, ReasonCode::ChecksFailed, "its tests failed in run {}: built and tested again",
                                       *recorded->checks_failed_in)},
            {},
            {}};
  }
  if (!node.fingerprint) {
    return {{PlanAction::Build, reason(context, ReasonCode::CodeEvidenceIncomplete, "{}", node.fingerprint.error())},
            {},
            {}};
  }
  NodeDecision result;
  if (context.explain) {
    // An estimate: one entry for the fingerprint, one for the relation and two for each input, so
    // 3 inputs reserve 8. A source that brings more evidence of its own just makes the vector
    // grow.
    result.evidence.reserve(2 + 2 * node.depends_on.size());
    result.evidence.push_back(Evidence{"fingerprint", node.id, node.fingerprint->digest, Exactness::Exact});
  }
  const nuv_core::state::FingerprintDiff diff = node.fingerprint->diff(recorded->fingerprint);
  // A table known to be gone comes before a difference of code: an incremental model compiles
  // another branch without its table, which would read as a change of its code.
  if (!diff.empty() && std::holds_alternative<relation::Missing>(relation)) {
    result.decision = {PlanAction::Build, reason(context, ReasonCode::RelationMissing, "its table isn't in the warehouse")};
    // Added here because decide calls check_relation only for a reused node, so this build would
    // otherwise lack the evidence.
    if (context.explain) result.evidence.push_back(Evidence{"relation_exists", node.id, "missing", Exactness::Exact});
    return result;
  }
  if (!diff.empty()) {
    NodeDecision changed = code_changed(context, *recorded, diff.all());
    // code_changed returns no evidence, so the fingerprint entry gathered above is carried over.
    changed.evidence = std::move(result.evidence);
    return changed;
  }
  result.decision = decide_from_inputs(context, position, *recorded, now, lists, result.evidence);
  return result;
}

// A reused node is kept only while its table is known (or not required) to be there.
void check_relation(const PlanContext& context, const Node& node, const RelationCheck& relation,
                    bool relations_checked, NodeDecision& result) {
  const auto evidence = [&](std::optional<std::string> value, Exactness exactness) {
    if (context.explain) result.evidence.push_back(Evidence{"relation_exists", node.id, std::move(value), exactness});
  };
  // Expects a result that is still a reuse. Exists only adds evidence, Missing and Unverified
  // always turn the reuse into a build, and NotChecked does so depending on the options.
  std::visit(nuv_core::util::Overloaded{
                 [&](const relation::Exists& exists) { evidence(exists.note.value_or("present"), Exactness::Exact); },
                 [&](const relation::Missing&) {
                   evidence("missing", Exactness::Exact);
                   result.decision = {PlanAction::Build,
                                      reason(context, ReasonCode::RelationMissing, "its table isn't in the warehouse")};
                 },
                 [&](const relation::Unverified& unverified) {
                   // No value together with Exactness::None records that nothing is known, unlike
                   // "missing", which is an exact finding.
                   evidence(std::nullopt, Exactness::None);
                   result.decision = {PlanAction::Build,
                                      reason(context, ReasonCode::RelationUnverified,
                                             "couldn't check that its table is still in the warehouse: {}",
                                             unverified.reason)};
                 },
                 [&](const relation::NotChecked&) {
                   evidence(std::nullopt, Exactness::None);
                   // If the plan didn't check relations at all, the reuse stands. If it did, a
                   // node left unchecked can't be shown to have its table and is built.
                   if (!relations_checked) return;
                   result.decision = {PlanAction::Build,
                                      reason(context, ReasonCode::RelationUnverified,
                                             "couldn't check that its table is still in the warehouse: it wasn't "
                                             "checked")};
                 },
             },
             relation);
}

NodeDecision decide(const PlanContext& context, std::size_t position, bool selected, Timestamp now,
                    const PlanOptions& options, const Scope& scope, InputLists& lists) {
  const Node& node = context.project.nodes[position];
  // All three conditions are needed, so a node outside the selection keeps its ordinary decision
  // and its readers don't see a refresh that won't happen. Returning here skips the recorded state
  // and the relation.
  if (options.full_refresh && node.full_refresh && selected) {
    return {{PlanAction::Build,
             reason(context, ReasonCode::FullRefreshRequested, "full refresh requested: rebuilt from scratch")},
            {},
            {}};
  }
  // A named constant makes both arms of the conditional below lvalues of one type, so the
  // reference binds without copying the stored relation.
  const RelationCheck not_checked = relation::NotChecked{};
  const RelationCheck& relation = scope.reuse_check ? not_checked : node.relation;
  NodeDecision result = decide_recorded(context, position, relation, now, lists);
  // Only the explanation of a never-built node changes; it stays a build, and builds for other
  // reasons keep theirs.
  if (options.target_changed && result.decision.action == PlanAction::Build &&
      result.decision.reason.code == ReasonCode::NeverBuilt) {
    result.decision.reason =
        reason(context, ReasonCode::TargetChanged,
               "NUV's state for this environment was built in another target, so nothing in it is reused");
  }
  if (result.decision.action == PlanAction::Reuse) check_relation(context, node, relation, options.relations_checked, result);
  // The action is tested again because check_relation may just have turned the reuse into a build.
  // A node still reused here has a recorded state, since decide_recorded builds every node without
  // one.
  if (result.decision.action == PlanAction::Reuse && !options.without_tests && node.checks_need_build) {
    if (std::optional<nuv_core::state::Reason> due = tests_due(node, context.recorded[position])) {
      result.decision = {PlanAction::Build,
                         reason(context, due->code, "{}, and some of them run only when dbt builds it: built and tested",
                                due->message)};
    }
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
  // `before` is left unset for a node never built, and `after` for one whose fingerprint failed.
  if (recorded != nullptr) entry.before = recorded->fingerprint.digest;
  if (node.fingerprint) entry.after = node.fingerprint->digest;
  // The reason was moved into the entry above, so its code is read back from there.
  if (entry.reasons.front().code == ReasonCode::CodeChanged) entry.changed_components = std::move(decided.changed_components);
  entry.policy = node.policy;
  entry.depth = layer;
  return entry;
}

// Selection by node position, so deciding a node never searches the set.
std::vector<bool> selected_positions(const PlanContext& context, const IdSet* selected) {
  // Without a selection every position starts as true and is returned as it is.
  std::vector<bool> chosen(context.project.nodes.size(), selected == nullptr);
  if (selected == nullptr) return chosen;
  for (const std::string& id : *selected) {
    auto found = context.ids.find(id);
    // Selected ids that name no node, or only a source, are skipped without an error.
    if (found != context.ids.end() && found->second.node != IdRef::k_none) chosen[found->second.node] = true;
  }
  return chosen;
}

// Where one plan call's results go: the entries of a plan, or only the ids of reused nodes.
struct Output {
  // One of the two must be set: a plan also turns explanations on, and without a plan `reused` is
  // dereferenced unchecked.
  nuv_core::state::ExecutionPlan* plan = nullptr;
  std::vector<std::string>* reused = nullptr;
};

// The one pass in planning order. Decisions are kept by position as they are made, so every
// node's inputs are read from decisions already taken.
std::expected<void, PlanError> plan_scoped(const Project& project, const nuv_core::state::StateSnapshot* snapshot,
                                           Timestamp now, const PlanOptions& options, const Scope& scope,
                                           const Output& output) {
  auto index = index_nodes(project.nodes);
  if (!index) return std::unexpected(std::move(index.error()));
  PlanContext context(project, snapshot, std::move(*index));
  // The edges come from the inputs the context has already resolved, so no id is hashed again for
  // the order.
  auto ordered = order_by_position(project.nodes, context.node_edges());
  if (!ordered) return std::unexpected(std::move(ordered.error()));
  // Has to be set before the first decide call, which reads it to choose between full messages and
  // bare codes.
  context.explain = output.plan != nullptr;
  context.measured_after_builds = options.measured_after_builds;
  const std::vector<bool> selected = selected_positions(context, scope.selected);
  if (output.plan != nullptr) {
    // The selection may name ids that aren't nodes, so the node count limits the reservation: 500
    // selected ids in a project of 200 nodes reserve 200.
    output.plan->entries.reserve(scope.selected == nullptr ? ordered->size()
                                                           : std::min(ordered->size(), scope.selected->size()));
  }
  InputLists lists;
  for (const Placed& placed : *ordered) {
    NodeDecision decided = decide(context, placed.node, selected[placed.node], now, options, scope, lists);
    // Stored before the selection test, because readers need the decisions of unselected parents
    // too, and before `decided` is moved into an entry.
    context.decided[placed.node] = Decided{decided.decision.action, decided.decision.reason.code, true};
    if (!selected[placed.node]) continue;
    if (output.plan != nullptr) {
      output.plan->entries.push_back(
          entry_of(project.nodes[placed.node], context.recorded[placed.node], std::move(decided), placed.layer));
    } else if (decided.decision.action == PlanAction::Reuse) {
      // Ids are added in planning order, so a reused parent comes before its reused readers.
      output.reused->push_back(project.nodes[placed.node].id);
    }
  }
  return {};
}

}  // namespace

std::expected<nuv_core::state::ExecutionPlan, PlanError> plan_with(const Project& project,
                                                                   nuv_core::state::SnapshotId based_on,
                                                                   const nuv_core::state::StateSnapshot* snapshot,
                                                                   const IdSet& selected, Timestamp now,
                                                                   const PlanOptions& options) {
  nuv_core::state::ExecutionPlan plan;
  // Without a snapshot nothing is recorded for any node, so there is no base to name and
  // `based_on` keeps its default.
  if (snapshot != nullptr) plan.based_on = based_on;
  plan.created_at = now;
  auto planned = plan_scoped(project, snapshot, now, options, Scope{&selected, false}, Output{.plan = &plan});
  if (!planned) return std::unexpected(std::move(planned.error()));
  return plan;
}

std::expected<std::vector<std::string>, PlanError> reuse_candidates(const Project& project,
                                                                    nuv_core::state::SnapshotId based_on,
                                                                    const nuv_core::state::StateSnapshot* snapshot,
                                                                    Timestamp now, const PlanOptions& options) {
  // `based_on` only names the snapshot in a plan, and no plan is made here.
  static_cast<void>(based_on);
  // Only these three options are carried over; the full refresh request and `relations_checked`
  // keep their defaults whatever the caller passed.
  const PlanOptions kept{.target_changed = options.target_changed,
                         .measured_after_builds = options.measured_after_builds,
                         .without_tests = options.without_tests};
  std::vector<std::string> ids;
  // No selection is given, so every reused node is reported.
  auto planned = plan_scoped(project, snapshot, now, kept, Scope{nullptr, true}, Output{.reused = &ids});
  if (!planned) return std::unexpected(std::move(planned.error()));
  return ids;
}

}  // namespace nuv_state::planner
