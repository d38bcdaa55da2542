#pragma once
// The loaded picture of a dbt project that every state command works on: the artifacts, the
// scope its state is kept under, the source-freshness results, and the planner's nodes and
// sources with the data version chosen for each source. Built once per command from the target
// directory, never changed afterwards.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <nuv_state/project.hpp>
#include <nuv_state/versions.hpp>

#include <nuv_sdk/contracts/state_store.hpp>
#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/state/timestamp.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_plan {

struct Workspace {
  // When the source-freshness results were measured; absent without results or a readable time.
  std::optional<nuv_core::state::Timestamp> sources_measured_at;
  std::filesystem::path target_dir;
  // The planner's nodes (models other than ephemeral ones, seeds, snapshots) and sources, in the
  // artifacts' order; each source with its chosen data version.
  nuv_state::Project project;
  nuv_sdk::contracts::state_store::StateScope scope;
  std::filesystem::path state_db;
  std::vector<std::string> unmeasured_sources;  // ascending; empty without results
  nuv_provider_dbt::artifacts::Artifacts artifacts;
  std::vector<nuv_state::versions::VersionReading> readings;  // the freshness reading, or none
  std::optional<std::filesystem::path> sources_file;          // the results file read
  std::optional<std::string> manifest_invocation_id;

  // Loads in a fixed order, the first failure ending it: the artifacts ("NUV-E0201"), the
  // source-freshness results unless `skip_sources` ("NUV-E0403"), the project name
  // ("NUV-E0403"), the scope ("NUV-E0403", status 2). Prints nothing.
  [[nodiscard]] static std::expected<Workspace, exit::CliError> load(const cli::Matches& matches,
                                                                     const DbtSettings& settings, bool skip_sources);
  // The same from artifacts read already (from `settings`' target directory, in the artifacts
  // mode of `matches`), which are only read: every field but `artifacts`, which is left empty
  // for the caller to move the same artifacts into once nothing else reads them.
  [[nodiscard]] static std::expected<Workspace, exit::CliError> prepared_from(
      const cli::Matches& matches, const DbtSettings& settings, bool skip_sources,
      const nuv_provider_dbt::artifacts::Artifacts& artifacts);
};

// The artifacts --artifacts names: "json", "info-schema", else (also without the option) auto.
[[nodiscard]] nuv_provider_dbt::artifacts::ArtifactSource artifact_source(const cli::Matches& matches);

// The workspace's state database opened for writing (created and migrated when needed), as
// `open_store_at` opens it.
[[nodiscard]] std::expected<nuv_store_sqlite::SqliteStateStore, exit::CliError> open_store(const Workspace& workspace);

// The head snapshot of the workspace's scope with its id; none when the scope has no head.
[[nodiscard]] std::expected<std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>, exit::CliError>
latest_snapshot(const Workspace& workspace, const nuv_sdk::contracts::state_store::StateStore& store);

}  // namespace nuv_cli::commands::state_plan
