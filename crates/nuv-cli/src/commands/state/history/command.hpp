#pragma once
// `nuv state history`: the scope's snapshots, newest first, each with a short account of the run
// that made it (from the run's journal, when one is kept); and, with `--run`, what one run did
// node by node, read back from its journal, with its failures explained. Both only read: no state
// database is created, and nothing read after a run's journal can fail its history.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/state/history/run_summary.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_sdk/contracts/run_events_summary.hpp>
#include <nuv_sdk/contracts/state_store.hpp>

#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_plan {

// What a cell of the history shows for a value the journal doesn't tell.
inline constexpr std::string_view k_no_value = "—";

struct HistoryEntry {
  nuv_sdk::contracts::state_store::SnapshotSummary summary;
  std::optional<RunStats> run_stats;  // none when the run left no readable journal
};

struct HistoryReport {
  std::filesystem::path state_db;
  std::string scope;
  std::vector<HistoryEntry> snapshots;  // newest first

  static constexpr std::string_view k_command_id = "state.history";
  [[nodiscard]] present::view::ViewNode view() const;
  // {state_db, scope, snapshots: [{id, parent, created_at, run_id, nodes, run_stats}]}.
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return {state_db}; }
};

struct RunHistoryReport {
  // Shared with the explanation of its failures, which may still be under way.
  std::shared_ptr<const nuv_sdk::contracts::run_events::RunSummary> run;
  std::filesystem::path state_db;
  std::filesystem::path journal;
  std::uint64_t unreadable_lines = 0;
  std::uint64_t overlong_lines = 0;  // of the unreadable lines, those too long to be read
  // The run's failures explained, on a thread of their own while the run's nodes are drawn or
  // written.
  std::shared_future<std::vector<nuv_core::failure::ErrorExplanation>> explained;

  // The explanations, once they are made (waits for them); empty when nothing failed.
  [[nodiscard]] const std::vector<nuv_core::failure::ErrorExplanation>& failures() const;

  static constexpr std::string_view k_command_id = "state.history";
  [[nodiscard]] present::view::ViewNode view() const;
  // {state_db, journal, unreadable_lines, run, failures}.
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return {state_db, journal}; }
};

[[nodiscard]] cli::Command history_command();

// The snapshot list: at most --limit (20) of the scope's snapshots, newest first; an empty list,
// and no database created, when the state database file doesn't exist.
[[nodiscard]] std::expected<HistoryReport, exit::CliError> history(const cli::Matches& matches,
                                                                   const module::Context& context);

// One run from its journal. Fails ("NUV-E0403") only when the run id can't name a journal, the
// journal can't be read, or there is none.
[[nodiscard]] std::expected<RunHistoryReport, exit::CliError> run_history(const cli::Matches& matches,
                                                                          const module::Context& context);

// The snapshots recorded around one run, chosen from the scope's history (newest first): the one
// carrying the run's id is the state after it and its parent the state before; a run that
// recorded nothing has only a state before it, the newest snapshot of another run created at or
// before the run started (in whole seconds). Nothing without a run id or a start time.
struct StatesAround {
  std::optional<nuv_core::state::SnapshotId> before;
  std::optional<nuv_core::state::SnapshotId> after;
  friend bool operator==(const StatesAround&, const StatesAround&) = default;
};
[[nodiscard]] StatesAround states_around(std::span<const nuv_sdk::contracts::state_store::SnapshotSummary> history,
                                         const std::optional<std::string>& run_id,
                                         const std::optional<nuv_core::state::TimestampMs>& started_at);

}  // namespace nuv_cli::commands::state_plan
