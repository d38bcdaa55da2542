#pragma once
// The dashboard `nuv serve` serves, built on every load of the project from the state commands'
// workspace, the state database opened for inspection only, the run journals beside it and a
// planner that makes the plan on demand. Nothing here writes a file, runs dbt or reaches the
// warehouse, and nothing fails: what can't be read becomes a state the dashboard shows, and a
// warning in the log.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>

#include <nuv_web/dashboard/model.hpp>

#include <nuv_lineage/exports/graph_document.hpp>
#include <nuv_lineage/graph/column_graph.hpp>

#include <nuv_sdk/contracts/state_store.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::serve_dashboard {

// A path as the user reads it (relative to the working directory, or under "~"), and in full.
struct ShownPath {
  std::string shown;
  std::string absolute;
};
[[nodiscard]] ShownPath shown_path(const std::filesystem::path& path);

// What the dashboard reads of the scope's recorded state.
struct StateRead {
  nuv_web::dashboard::state::SnapshotList snapshots;  // newest first, at most 51
  std::vector<nuv_web::dashboard::RunRecord> recent;  // the newest 5
  std::uint64_t listed = 0;
  std::optional<nuv_sdk::contracts::state_store::StoredSnapshot> head;
};

// Opens the database for inspection and reads the scope's history (at most 51 snapshots); the
// error's text when it can't be opened or read.
[[nodiscard]] std::expected<StateRead, std::string> read_state(const std::filesystem::path& state_db,
                                                               const nuv_sdk::contracts::state_store::StateScope& scope);

// The four modules of the home page: "State" is ready only when a run is recorded.
[[nodiscard]] std::vector<nuv_web::dashboard::Module> modules(bool recorded);

// The dashboard of the project the options name. `document` and `graph` are the served lineage,
// which tell the models without column lineage and their missing columns; either may be absent.
[[nodiscard]] nuv_web::dashboard::Dashboard load_dashboard(const cli::Matches& matches, const DbtSettings& settings,
                                                           const nuv_lineage::exports::GraphDocument* document,
                                                           const nuv_lineage::graph::ColumnGraph* graph);

}  // namespace nuv_cli::commands::serve_dashboard
