#include <nuv_cli/commands/state/history/run_summary.hpp>

#include "commands/state/journal/journal.hpp"

#include <nuv_sdk/run_journal.hpp>

#include <limits>
#include <type_traits>
#include <variant>

namespace nuv_cli::commands::state_plan {

namespace {

namespace events = nuv_sdk::contracts::run_events;
using events::NodeRunStatus;
using events::RunEvent;
using events::RunSummary;

bool is_unfinished(NodeRunStatus status) { return status == NodeRunStatus::Queued || status == NodeRunStatus::Running; }

// A copy of a value of a const event, the value itself moved out of an event given to consume.
template <typename T>
std::remove_const_t<T> given(T& value) {
  if constexpr (std::is_const_v<T>) {
    return value;
  } else {
    return std::move(value);
  }
}

// Applies one event's kind to the summary; the node index maps node ids to entries. `Event` is
// `const RunEvent` for events the caller keeps, `RunEvent` for events whose texts may be moved.
template <typename Event>
struct ApplyKind {
  // An event kind, const exactly when the event is.
  template <typename K>
  using Kind = std::conditional_t<std::is_const_v<Event>, const K, K>;

  RunSummary& summary;
  events::NodeIndex& index;
  Event& event;

  void operator()(Kind<events::RunStarted>& started) const {
    summary.started_at = event.at;
    summary.mode = started.mode;
    summary.live = started.live;
    summary.nodes.reserve(summary.nodes.size() + started.nodes.size());
    index.reserve(index.size() + started.nodes.size());
    for (const std::string& node : started.nodes) summary.node(index, node, true);
  }
  void operator()(Kind<events::NodeQueued>& queued) const {
    events::NodeRunStats& stats = summary.node(index, queued.node, false).stats;
    // A node that already finished stays finished when a late queued event arrives.
    if (is_unfinished(stats.status)) stats.status = NodeRunStatus::Queued;
  }
  void operator()(Kind<events::NodeStarted>& started) const {
    events::NodeRunStats& stats = summary.node(index, started.node, false).stats;
    stats.status = NodeRunStatus::Running;
    stats.started_at = event.at;
    stats.thread = given(started.thread);
  }
  void operator()(Kind<events::NodeFinished>& finished) const {
    events::NodeSummary& entry = summary.node(index, finished.node, false);
    entry.stats = events::finish_over(entry.stats, given(finished.stats));
  }
  void operator()(Kind<events::CheckFinished>& finished) const {
    summary.check_finished(index, events::CheckSummary{given(finished.check), given(finished.covers), finished.status,
                                                       finished.failures, given(finished.error)});
  }
  void operator()(Kind<events::RunFinished>& finished) const {
    summary.outcome = finished.outcome;
    summary.finished_at = event.at;
    for (events::NodeSummary& entry : summary.nodes) {
      if (is_unfinished(entry.stats.status)) entry.stats.status = NodeRunStatus::Unknown;
    }
  }
};

template <typename Event>
void apply_to(RunSummary& summary, events::NodeIndex& index, Event& event) {
  if (!summary.run_id) summary.run_id = event.run_id;
  if (!summary.scope && event.scope) summary.scope = event.scope;
  std::visit(ApplyKind<Event>{summary, index, event}, event.kind.value);
}

std::optional<std::uint64_t> run_duration(const RunSummary& summary) {
  if (!summary.started_at || !summary.finished_at) return std::nullopt;
  std::int64_t difference = 0;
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
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - totals.rows_affected;
      totals.rows_affected = *stats.rows_affected > room ? std::numeric_limits<std::uint64_t>::max()
                                                         : totals.rows_affected + *stats.rows_affected;
    } else if (stats.status != NodeRunStatus::Queued && stats.status != NodeRunStatus::Skipped) {
      ++totals.rows_unreported;
    }
  }
  totals.rows_at_least = totals.rows_unreported != 0;
  return totals;
}

}  // namespace

void RunFold::apply(const RunEvent& event) {
  apply_to(summary_, index_, event);
}

void RunFold::apply(RunEvent&& event) {
  apply_to(summary_, index_, event);
}

RunSummary RunFold::finish() && {
  summary_.totals = totals_of(summary_);
  return std::move(summary_);
}

RunSummary run_summary(std::span<const RunEvent> run_events) {
  RunFold fold;
  for (const RunEvent& event : run_events) fold.apply(event);
  return std::move(fold).finish();
}

RunStats stats_of(const RunSummary& summary) {
  return RunStats{summary.outcome, summary.totals.duration_ms, summary.live, summary.totals};
}

std::expected<std::optional<JournalSummary>, std::string> summarize_journal(const std::filesystem::path& path) {
  RunFold fold;
  auto unreadable = nuv_sdk::run_journal::read_each(path, [&](RunEvent&& event) { fold.apply(std::move(event)); });
  if (!unreadable) return std::unexpected(run_journal::read_failure(path, unreadable.error()));
  if (!*unreadable) return std::nullopt;
  return JournalSummary{std::move(fold).finish(), **unreadable};
}

std::optional<RunStats> run_stats_of(const std::filesystem::path& state_db, std::string_view run_id) {
  const std::optional<std::filesystem::path> path = nuv_sdk::run_journal::path_for(state_db, run_id);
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
