#pragma once
// The live run sink of one dbt execution: for every run event it prints the finished-node line,
// appends the event to the run's journal and keeps it in memory for the run summary. Its creator
// reads the events, the journal path and the journal's warning once the executor returned.

#include "commands/state/journal/journal.hpp"
#include "commands/state/run/progress.hpp"

#include <nuv_sdk/contracts/executor_mode.hpp>
#include <nuv_sdk/contracts/run_events.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace nuv_cli::commands::state_run {

class Observed final : public nuv_sdk::contracts::run_events::RunEventSink {
 public:
  // A journal beside `state_db`; `mode` is the request's, and says "built" or "tested".
  Observed(const std::filesystem::path& state_db, const Progress& progress,
           nuv_sdk::contracts::executor::ExecutionMode mode)
      : journal_(state_db), progress_(progress), mode_(mode) {}

  // Sanitizes the event, prints a line only for a finished node, then journals the event, then
  // collects it. Each of the journal and the collector takes its own lock in turn, never one
  // inside the other, and the line is written before either. Never fails.
  void emit(nuv_sdk::contracts::run_events::RunEvent event) override;

  [[nodiscard]] const run_journal::JournalSink& journal() const { return journal_; }
  [[nodiscard]] const nuv_sdk::contracts::run_events::CollectedEvents& events() const { return events_; }

 private:
  run_journal::JournalSink journal_;
  const Progress& progress_;
  nuv_sdk::contracts::run_events::CollectedEvents events_;
  nuv_sdk::contracts::executor::ExecutionMode mode_;
};

// The progress line of a finished node: "{name} {word}", then " in {duration}", ", {rows} rows"
// and " ({details})" for what the statistics know.
[[nodiscard]] std::string finished_line(std::string_view node,
                                        const nuv_sdk::contracts::run_events::NodeRunStats& stats,
                                        nuv_sdk::contracts::executor::ExecutionMode mode);

}  // namespace nuv_cli::commands::state_run
