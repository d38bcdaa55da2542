#pragma once
// The one fold of a run's events into its summary, used by every place that shows a run: the
// report of the run just made, the history of one run and the earlier runs that failure
// explanations consult. Events may come from a journal or from the collector of a running build.

#include <nuv_sdk/contracts/run_events.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <span>

namespace nuv_cli::commands::state_plan {

// Applies the events in the order given and fills the totals after the last one. Any sequence
// gives a summary: a node first seen in any event gets an entry, a later run_started or
// run_finished overwrites what an earlier one set, and no events give the empty summary. Pure;
// linear in the events (node and check lookups go through indexes).
[[nodiscard]] nuv_sdk::contracts::run_events::RunSummary run_summary(
    std::span<const nuv_sdk::contracts::run_events::RunEvent> events);

}  // namespace nuv_cli::commands::state_plan
