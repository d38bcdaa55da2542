/*
 * Turns the events of a running dbt execution into progress lines and feeds the same events to the
 * journal and the in-memory collector.
 */
#include "commands/state/run/observed.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>

#include "commands/state/run/view.hpp"

#include <nuv_state/failure/duration_text.hpp>

#include <fmt/format.h>

#include <variant>

namespace nuv_cli::commands::state_run {

namespace events = nuv_sdk::contracts::run_events;

std::string finished_line(std::string_view node, const events::NodeRunStats& stats,
                          nuv_sdk::contracts::executor::ExecutionMode mode) {
  std::string line = fmt::format("{} {}", state_plan::display_name(node), status_word(stats, mode).word);
  if (const std::optional<std::uint64_t> took = stats.took_ms()) {
    line += " in " + nuv_state::failure::duration_text(*took);
  }
  // Tests whether a count is known, not its value, so a known count of 0 still prints ", 0 rows".
  if (stats.rows_affected) line += fmt::format(", {} rows", *stats.rows_affected);
  if (const std::string detail = node_detail_lines(stats); !detail.empty()) line += fmt::format(" ({})", detail);
  return line;
}

void Observed::emit(events::RunEvent event) {
  // Sanitizing comes first, so the printed line, the journal and the collector all get the same
  // cleaned event.
  event = std::move(event).sanitized();
  if (const auto* finished = std::get_if<events::NodeFinished>(&event.kind.value)) {
    progress_.line(std::nullopt, finished_line(finished->node, finished->stats, mode_));
  }
  journal_.emit(event);
  // Must stay last: the move gives the event away, and `finished` points into it.
  events_.emit(std::move(event));
}

}  // namespace nuv_cli::commands::state_run
