#pragma once
// A plan for a run explained later from its journal, which kept no plan of its own: one build
// entry per node of the run, marked code_changed when the states recorded before and after the
// run hold different fingerprints for it.

#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_state::failure {

// Gives the ids a node reads (upstream nodes and sources); empty for a node the caller doesn't know.
using UpstreamLookup = std::function<std::vector<std::string>(std::string_view node)>;

// Entries in the run's node order, named like `short_name`, created at the epoch, not based on a
// snapshot. A node counts as rebuilt by the run only when the state after it carries the run's id;
// without either snapshot no entry has a reason. `upstream` is called once per entry.
[[nodiscard]] nuv_core::state::ExecutionPlan plan_from_states(const nuv_sdk::contracts::run_events::RunSummary& run,
                                                              const nuv_core::state::StateSnapshot* before,
                                                              const nuv_core::state::StateSnapshot* after,
                                                              const UpstreamLookup& upstream);

}  // namespace nuv_state::failure
