/*
 * Folds the events of one run into a summary, and reduces that to the few figures a report shows.
 * run_summary applies the events in the order given, with one node index shared by all of them,
 * and computes the totals after the last one. run_stats_of does the same for a run stored in a
 * journal on disk, and write_json writes the resulting figures.
 */
#include <nuv_cli/commands/state_plan/run_summary.hpp>

#include <nuv_cli/commands/run_journal.hpp>

#include <nuv_sdk/run_journal.hpp>

#include <limits>
#include <variant>

namespace nuv_cli::commands::state_plan {

namespace {

namespace events = nuv_sdk::contracts::run_events;
using events::NodeRunStatus;
using events::RunEvent;
using events::RunSummary;

bool is_unfinished(NodeRunStatus status) { return status == NodeRunStatus::Queued || status == NodeRunStatus::Running; }

// Applies one event's kind to the summary; the node index maps node ids to entries.
struct ApplyKind {
  RunSummary& summary;
  events::NodeIndex& index;
  const RunEvent& event;

  void operator()(const events::RunStarted& started) const {
    summary.started_at = event.at;
    summary.mode = started.mode;
    summary.live = started.live;
    for (const std::string& node : started.nodes) summary.node(index, node, true);
  }
  void operator()(const events::NodeQueued& queued) const {
    events::NodeRunStats& stats = summary.node(index, queued.node, false).stats;
    // A node that already finished stays finished when a late queued event arrives.
    if (is_unfinished(stats.status)) stats.status = NodeRunStatus::Queued;
  }
  void operator()(const events::NodeStarted& started) const {
    events::NodeRunStats& stats = summary.node(index, started.node, false).stats;
    stats.status = NodeRunStatus::Running;
    stats.started_at = event.at;
    stats.thread = started.thread;
  }
  void operator()(const events::NodeFinished& finished) const {
    events::NodeSummary& entry = summary.node(index, finished.node, false);
    // Combines the node's earlier stats with the finishing ones through finish_over instead of
    // overwriting the entry.
    entry.stats = events::finish_over(entry.stats, finished.stats);
  }
  void operator()(const events::CheckFinished& finished) const {
    summary.check_finished(index, events::CheckSummary{finished.check, finished.covers, finished.status,
                                                       finished.failures, finished.error});
  }
  void operator()(const events::RunFinished& finished) const {
    summary.outcome = finished.outcome;
    summary.finished_at = event.at;
    // Once the run is over, a node still queued or running will have no known result, so it
    // becomes Unknown. If the events stop before a RunFinished, such nodes keep their last status.
    for (events::NodeSummary& entry : summary.nodes) {
      if (is_unfinished(entry.stats.status)) entry.stats.status = NodeRunStatus::Unknown;
    }
  }
};

// Gives milliseconds, or none when a time is missing or the clock went backwards. A start at 1000
// and a finish at 4500 give 3500; a finish at 900 gives none, since a negative value would turn
// into a huge unsigned one.
std::optional<std::uint64_t> run_duration(const RunSummary& summary) {
  if (!summary.started_at || !summary.finished_at) return std::nullopt;
  std::int64_t difference = 0;
  // The builtin reports overflow instead of running into the undefined behaviour of a signed
  // subtraction.
  if (__builtin_sub_overflow(summary.finished_at->millis(), summary.started_at->millis(), &difference)) {
    return std::nullopt;
  }
  if (difference < 0) return std::nullopt;
  return static_cast<std::uint64_t>(difference);
}

events::RunTotals totals_of(const RunSummary& summary) {
  events::RunTotals totals;
  totals.duration_ms = run_duration(summary);
  for (const events::NodeSummary& entry : summary.nodes) {
    const events::NodeRunStats& stats = entry.stats;
    ++totals.by_status[stats.status];
    if (stats.rows_affected) {
      // The sum stops at the largest value instead of wrapping round. With room for 5 more rows, a
      // node reporting 10 sets the total to the maximum.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - totals.rows_affected;
      totals.rows_affected = *stats.rows_affected > room ? std::numeric_limits<std::uint64_t>::max()
                                                         : totals.rows_affected + *stats.rows_affected;
    } else if (stats.status != NodeRunStatus::Queued && stats.status != NodeRunStatus::Skipped) {
      // Counts nodes that gave no row count although they got past waiting; queued and skipped
      // ones are not expected to have touched rows. One such node is enough to make the total a
      // lower bound, which rows_at_least records.
      ++totals.rows_unreported;
    }
  }
  totals.rows_at_least = totals.rows_unreported != 0;
  return totals;
}

}  // namespace

RunSummary run_summary(std::span<const RunEvent> run_events) {
  RunSummary summary;
  events::NodeIndex index;
  for (const RunEvent& event : run_events) {
    // The first event sets the run id, while the scope comes from the first event that has one,
    // which may be later.
    if (!summary.run_id) summary.run_id = event.run_id;
    if (!summary.scope && event.scope) summary.scope = event.scope;
    std::visit(ApplyKind{summary, index, event}, event.kind.value);
  }
  // Must follow the loop, because a RunFinished event still changes node statuses and sets the end
  // time that the duration needs.
  summary.totals = totals_of(summary);
  return summary;
}

RunStats stats_of(const RunSummary& summary) {
  return RunStats{summary.outcome, summary.totals.duration_ms, summary.live, summary.totals};
}

// No path for the id, a failed read and an absent journal all give none, so the caller can't tell
// them apart.
std::optional<RunStats> run_stats_of(const std::filesystem::path& state_db, std::string_view run_id) {
  const std::optional<std::filesystem::path> path = nuv_sdk::run_journal::path_for(state_db, run_id);
  if (!path) return std::nullopt;
  auto journal = run_journal::read_journal(*path);
  // Two levels are tested: whether the read succeeded, and whether it found a journal.
  if (!journal || !*journal) return std::nullopt;
  return stats_of(run_summary((*journal)->events));
}

void write_json(nuv_core::json::Writer& out, const RunStats& stats) {
  out.begin_object();
  out.key("outcome");
  // Unknown outcome and duration are written as null, so both keys are present for every run.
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
