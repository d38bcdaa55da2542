#pragma once
// The small texts every view of a run shares (the run and test reports, the run history, the
// explanations, the live progress lines), so a node's status, time and rows read the same
// everywhere. The duration's text is the explainer's own (`nuv_state::failure::duration_text`).

#include <nuv_cli/present/view.hpp>

#include <nuv_sdk/contracts/executor_mode.hpp>
#include <nuv_sdk/contracts/run_events_stats.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_cli::commands::state_run {

struct StatusWord {
  std::string_view word;  // "queued", "running", "built" or "tested", "failed", "skipped", "unknown"
  present::view::SpanStyle style;
  friend bool operator==(const StatusWord&, const StatusWord&) = default;
};

// The word and style of a node's status; a success reads "tested" in a test run, else "built".
[[nodiscard]] StatusWord status_word(const nuv_sdk::contracts::run_events::NodeRunStats& stats,
                                     nuv_sdk::contracts::executor::ExecutionMode mode);

// The rows affected as a number, or "—" when the node reported none.
[[nodiscard]] std::string rows_text(const nuv_sdk::contracts::run_events::NodeRunStats& stats);

// The extra facts of a node's run joined with "; ": its error message, "upstream {names} failed"
// for the nodes that blocked it, and "tests: {n} passed[, {n} failed][, {n} warned][, {n}
// skipped]"; empty when there are none.
[[nodiscard]] std::string node_detail_lines(const nuv_sdk::contracts::run_events::NodeRunStats& stats);

// The rows of a run: the sum, or "at least {sum} ({n} node(s) didn't report rows)", or, when none
// reported, "— (not reported: {n} node(s) didn't report rows)".
[[nodiscard]] std::string rows_summary(const nuv_sdk::contracts::run_events::RunTotals& totals);

// Three field rows for a run view: "totals" (duration and counts joined with " · "), "rows" and
// "stats" (whether the timings were reported live), the last one muted.
[[nodiscard]] std::vector<std::pair<std::string, present::view::Spans>> totals_view(
    const nuv_sdk::contracts::run_events::RunSummary& summary);

}  // namespace nuv_cli::commands::state_run
