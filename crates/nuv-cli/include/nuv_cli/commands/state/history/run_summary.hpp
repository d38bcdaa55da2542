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

// The fold lives beside the summary it makes, where the web reaches it too.
using nuv_sdk::contracts::run_events::run_summary;
using nuv_sdk::contracts::run_events::RunFold;

// A journal folded as it is read.
struct JournalSummary {
  nuv_sdk::contracts::run_events::RunSummary run;
  std::uint64_t unreadable_lines = 0;  // lines the reader skipped
  std::uint64_t overlong_lines = 0;    // of those, the lines too long to be read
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
