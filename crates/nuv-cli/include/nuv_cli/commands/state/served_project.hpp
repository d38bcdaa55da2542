#pragma once
// The project as the dashboard of `nuv serve` needs it from the state commands: loaded once per
// load of the project as `nuv state plan` loads it, then planned on demand against a head read
// earlier, exactly as `nuv state plan` plans without `--select`.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>

#include <nuv_web/dashboard/model.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_sdk/contracts/error_catalogue.hpp>
#include <nuv_sdk/contracts/state_store.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuv_provider_dbt::artifacts {
struct Artifacts;
enum class ArtifactSource : std::uint8_t;
}  // namespace nuv_provider_dbt::artifacts

namespace nuv_cli::commands::state_plan {

struct Workspace;

// What a load reads once and hands on: the planner keeps only `workspace` (which no longer holds
// the artifacts' nodes, macros or catalog); the rest serves the load and goes with it.
struct ServedProject {
  std::shared_ptr<const Workspace> workspace;  // shared with every plan made later
  // The artifacts as read (the whole manifest and catalog), for the catalog and the last builds.
  std::shared_ptr<const nuv_provider_dbt::artifacts::Artifacts> artifacts;
  std::string project_name;                    // empty when the manifest names none
  nuv_sdk::contracts::state_store::StateScope scope;
  std::filesystem::path state_db;
  std::filesystem::path target_dir;
  std::optional<std::string> adapter_type;
  std::optional<std::string> invocation_id;
  std::map<std::string, std::uint64_t, std::less<>> node_kinds;                 // planner nodes by kind word
  std::map<std::string, std::vector<std::string>, std::less<>> parents;         // planner node to what it reads
  std::map<std::string, std::string, std::less<>> languages;                    // manifest node to its language
  nuv_sdk::contracts::error_catalogue::ProjectIndex index;                      // for failure explanations
};

// Loads the workspace with its source-freshness results; the failure of `Workspace::load`. The
// artifacts are taken out of the workspace into `artifacts`; it keeps the manifest's adapter
// type, the one part of them a plan reads.
[[nodiscard]] std::expected<ServedProject, exit::CliError> load_served_project(const cli::Matches& matches,
                                                                               const DbtSettings& settings);
// The same of a workspace loaded already (without skipping the source-freshness results), whose
// artifacts are taken out as `load_served_project` takes them.
[[nodiscard]] ServedProject served_project(Workspace workspace, const DbtSettings& settings);
// The same of a workspace without its artifacts (one `served_project` gave) and the artifacts read
// again, which must be the ones that workspace was made of.
[[nodiscard]] ServedProject served_project(std::shared_ptr<const Workspace> workspace,
                                           std::shared_ptr<const nuv_provider_dbt::artifacts::Artifacts> artifacts,
                                           const DbtSettings& settings);
// The same of artifacts read once (from `settings`' target directory, in the artifacts mode of
// `matches`) that another reader may still be reading: the workspace is made of them as they
// stand, then `take` (which may wait for that reader to finish) hands them over. `take` isn't
// called when the workspace can't be made.
[[nodiscard]] std::expected<ServedProject, exit::CliError> served_project(
    const cli::Matches& matches, const DbtSettings& settings, const nuv_provider_dbt::artifacts::Artifacts& artifacts,
    const std::function<nuv_provider_dbt::artifacts::Artifacts()>& take);
// The artifacts --artifacts names, as the state commands read them.
[[nodiscard]] nuv_provider_dbt::artifacts::ArtifactSource served_artifact_source(const cli::Matches& matches);
// What a planner holds of the project: the workspace and the names, without the artifacts and what
// the load alone reads of them (parents, languages, the project index).
[[nodiscard]] ServedProject planner_project(const ServedProject& project);
// The manifest of a project that holds its artifacts.
[[nodiscard]] const nuv_provider_dbt::artifacts::Manifest& served_manifest(const ServedProject& project);

// The plan `nuv state plan` makes at `now` against `head`, with its warnings.
[[nodiscard]] std::expected<std::pair<nuv_core::state::ExecutionPlan, std::vector<std::string>>, exit::CliError>
plan_served_project(const ServedProject& project, const DbtSettings& settings,
                    const nuv_sdk::contracts::state_store::StoredSnapshot* head, nuv_core::state::Timestamp now);

// The retry record beside the state database as the dashboard shows the last run (its `file` is
// the record's path as it is); none when there is none or it can't be read (logged).
[[nodiscard]] std::optional<nuv_web::dashboard::state::LastRun> served_last_run(const std::filesystem::path& state_db);

}  // namespace nuv_cli::commands::state_plan
