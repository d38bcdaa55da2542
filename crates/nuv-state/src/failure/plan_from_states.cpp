/*
 * Derives an execution plan from a run's summary and the state snapshots before and after it, with
 * one entry per node summary, in the same order. Each entry gets the action Build whatever the
 * node's result was. A code change shows in the reason and the two digests, set only when both
 * snapshots hold the node, this run produced the later state and the digests differ. A null
 * snapshot is allowed and leaves the entries without those marks.
 */
#include <nuv_state/failure/plan_from_states.hpp>

#include <nuv_state/failure/explain_failure.hpp>

namespace nuv_state::failure {
namespace {

using nuv_core::state::NodeState;

const NodeState* state_in(const nuv_core::state::StateSnapshot* snapshot, std::string_view node) {
  if (snapshot == nullptr) return nullptr;
  auto found = snapshot->nodes.find(node);
  return found == snapshot->nodes.end() ? nullptr : &found->second;
}

}  // namespace

nuv_core::state::ExecutionPlan plan_from_states(const nuv_sdk::contracts::run_events::RunSummary& run,
                                                const nuv_core::state::StateSnapshot* before,
                                                const nuv_core::state::StateSnapshot* after,
                                                const UpstreamLookup& upstream) {
  nuv_core::state::ExecutionPlan plan;
  plan.created_at = nuv_core::state::Timestamp{};
  plan.entries.reserve(run.nodes.size());
  for (const nuv_sdk::contracts::run_events::NodeSummary& summary : run.nodes) {
    nuv_core::state::PlanEntry entry;
    entry.node = summary.node;
    entry.name = short_name(summary.node);
    entry.kind = "node";
    entry.action = nuv_core::state::PlanAction::Build;
    entry.depends_on = upstream(summary.node);
    const NodeState* was = state_in(before, summary.node);
    const NodeState* now = state_in(after, summary.node);
    // A state after the run that another run built means this run didn't rebuild the node.
    if (now != nullptr && (!run.run_id || now->run_id != *run.run_id)) now = nullptr;
    // before and after are filled together and only for differing digests, so an entry made here
    // never holds two equal ones: an unchanged node looks the same as one with no state to
    // compare.
    if (was != nullptr && now != nullptr && was->fingerprint.digest != now->fingerprint.digest) {
      entry.reasons.push_back({nuv_core::state::ReasonCode::CodeChanged, "code changed"});
      entry.changed_components = now->fingerprint.diff(was->fingerprint).all();  // changed, added, removed
      entry.before = was->fingerprint.digest;
      entry.after = now->fingerprint.digest;
    }
    plan.entries.push_back(std::move(entry));
  }
  return plan;
}

}  // namespace nuv_state::failure
