#pragma once
// The one fold of a run's events into its summary, used by every place that shows a run: the
// report of the run just made, the history of one run and the earlier runs that failure
// explanations consult. Events may come from a journal or from the collector of a running build.

#include <nuv_sdk/contracts/run_events.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv_cli::commands::state_plan {

// Applies the events in the order given and fills the totals after the last one. Any sequence
// gives a summary: a node first seen in any event gets an entry, a later run_started or
// run_finished overwrites what an earlier one set, and no events give the empty summary. Pure;
// linear in the events (node and check lookups go through indexes).
[[nodiscard]] nuv_sdk::contracts::run_events::RunSummary run_summary(
    std::span<const nuv_sdk::contracts::run_events::RunEvent> events);

// The same fold one event at a time, for events read one by one (a journal streamed from disk,
// so that its events are never all held at once). `finish` computes the totals.
class RunFold {
 public:
  void apply(const nuv_sdk::contracts::run_events::RunEvent& event);
  // The same, moving the event's texts into the summary instead of copying them.
  void apply(nuv_sdk::contracts::run_events::RunEvent&& event);
  [[nodiscard]] nuv_sdk::contracts::run_events::RunSummary finish() &&;

 private:
  nuv_sdk::contracts::run_events::RunSummary summary_;
  nuv_sdk::contracts::run_events::NodeIndex index_;
};

// A journal folded as it is read.
struct JournalSummary {
  nuv_sdk::contracts::run_events::RunSummary run;
  std::uint64_t unreadable_lines = 0;  // lines the reader skipped
};

// `run_summary` of a journal's readable events, read and folded in one pass so that they are
// never all in memory: none when the file does not exist; a read failure is the text of
// `run_journal::read_journal`'s.
[[nodiscard]] std::expected<std::optional<JournalSummary>, std::string> summarize_journal(
    const std::filesystem::path& path);

// The short account of one run that the history shows beside each snapshot whose run left a
// journal.
struct RunStats {
  std::optional<nuv_sdk::contracts::run_events::RunOutcome> outcome;
  std::optional<std::uint64_t> duration_ms;
  bool live = false;
  nuv_sdk::contracts::run_events::RunTotals totals;
  friend bool operator==(const RunStats&, const RunStats&) = default;
};

// The stats of a folded run: its outcome, its totals' duration, whether it was reported live.
[[nodiscard]] RunStats stats_of(const nuv_sdk::contracts::run_events::RunSummary& summary);

// The stats of the run's journal beside the state database, folded from its readable events;
// none when the run id can't name a journal, or the journal is gone or can't be read (the read
// error is not reported: the stats are an extra, and the history shows the snapshot anyway).
[[nodiscard]] std::optional<RunStats> run_stats_of(const std::filesystem::path& state_db, std::string_view run_id);

// {outcome, duration_ms, live, totals}; outcome and duration_ms are null when unknown.
void write_json(nuv_core::json::Writer& out, const RunStats& stats);

}  // namespace nuv_cli::commands::state_plan
