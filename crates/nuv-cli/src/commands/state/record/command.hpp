#pragma once
// `nuv state record`: a dbt run made without NUV (`dbt build`, `run`, `seed` or `snapshot`)
// becomes the scope's next snapshot, so that later plans reuse what it built. Only nodes that
// succeeded advance; the others keep their last recorded state. The commit is the only write.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_state/recorder.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_plan {

struct RecordReport {
  std::optional<nuv_core::state::SnapshotId> parent;  // the head before; none for a scope's first
  nuv_state::recorder::RecordOutcome recording;
  std::filesystem::path state_db;
  std::string scope;
  std::string run_id;  // dbt's invocation id
  nuv_core::state::SnapshotId snapshot;
  bool sources_recorded = false;  // the versions measured before the run became the nodes' inputs
  bool has_sources = false;       // the project has a source (for the view only)

  static constexpr std::string_view k_command_id = "state.record";
  [[nodiscard]] present::view::ViewNode view() const;
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return {state_db}; }
};

[[nodiscard]] cli::Command record_command();

[[nodiscard]] std::expected<RecordReport, exit::CliError> record(const cli::Matches& matches,
                                                                 const module::Context& context);

}  // namespace nuv_cli::commands::state_plan
