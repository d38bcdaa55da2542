/*
 * Reads a run's journal and folds its events into one summary, then cuts that down to the figures
 * shown beside a snapshot. `summarize_journal` keeps a missing file apart from a failed read,
 * while `run_stats_of` turns both into no value, because a listing can do without them.
 */
#include <nuv_cli/commands/state/history/run_summary.hpp>

#include "commands/state/journal/journal.hpp"

#include <nuv_sdk/run_journal.hpp>

namespace nuv_cli::commands::state_plan {

namespace {

namespace events = nuv_sdk::contracts::run_events;
using events::RunEvent;
using events::RunSummary;

}  // namespace

RunStats stats_of(const RunSummary& summary) {
  return RunStats{summary.outcome, summary.totals.duration_ms, summary.live, summary.totals};
}

std::expected<std::optional<JournalSummary>, std::string> summarize_journal(const std::filesystem::path& path) {
  RunFold fold;
  // Events are folded one at a time as they are read, so the journal is never held as a list.
  auto skipped = nuv_sdk::run_journal::read_each(path, [&](RunEvent&& event) { fold.apply(std::move(event)); });
  if (!skipped) return std::unexpected(run_journal::read_failure(path, skipped.error()));
  if (!*skipped) return std::nullopt;
  // `finish` uses up the fold, so it comes after the last event.
  return JournalSummary{std::move(fold).finish(), (*skipped)->unreadable, (*skipped)->overlong};
}

std::optional<RunStats> run_stats_of(const std::filesystem::path& state_db, std::string_view run_id) {
  const std::optional<std::filesystem::path> path = nuv_sdk::run_journal::path_for(state_db, run_id);
  // An id that can't name a journal is treated like a run without one.
  if (!path) return std::nullopt;
  auto journal = summarize_journal(*path);
  if (!journal || !*journal) return std::nullopt;
  return stats_of((*journal)->run);
}

void write_json(nuv_core::json::Writer& out, const RunStats& stats) {
  out.begin_object();
  out.key("outcome");
  if (stats.outcome) {
    out.string(events::to_string(*stats.outcome));
  } else {
    out.null();
  }
  out.key("duration_ms");
  if (stats.duration_ms) {
    out.unsigned_integer(*stats.duration_ms);
  } else {
    out.null();
  }
  out.key("live").boolean(stats.live);
  out.key("totals");
  events::write_json(out, stats.totals);
  out.end_object();
}

}  // namespace nuv_cli::commands::state_plan
