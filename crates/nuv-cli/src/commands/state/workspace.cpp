/*
 * Builds the Workspace that the state commands work on from dbt's artifacts, the settings and the
 * optional source-freshness results. load reads the artifacts and hands them to prepared_from,
 * which does the remaining steps and only borrows them; load then moves them into the finished
 * workspace. Within prepared_from each step that can fail comes before the planner's nodes are
 * built, and source versions are chosen last, once both sources and readings exist.
 */
#include "commands/state/workspace.hpp"

#include <nuv_cli/commands/shared/artifacts_hint.hpp>
#include <nuv_cli/commands/state/planner_input.hpp>

#include "commands/state/store_access.hpp"

#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>
#include <nuv_provider_dbt/project/state_config.hpp>
#include <nuv_provider_dbt/runs/run_results.hpp>

namespace nuv_cli::commands::state_plan {

namespace {

using nuv_provider_dbt::artifacts::ArtifactSource;
using nuv_provider_dbt::runs::SourceFreshness;

// The results file to read: --sources as given, else sources.json in the target directory when
// it is a regular file; none otherwise.
std::optional<std::filesystem::path> results_file(const cli::Matches& matches, const std::filesystem::path& target_dir) {
  // A path given by the user is not checked here, so a mistyped one reaches SourceFreshness::read
  // instead of being taken for "no results".
  if (auto given = matches.get_one("sources")) return std::filesystem::path(std::string(*given));
  std::filesystem::path beside = target_dir / "sources.json";
  std::error_code failed;
  // The error_code overload returns false instead of throwing when the file can't be examined, so
  // that case counts as having no results.
  if (std::filesystem::is_regular_file(beside, failed)) return beside;
  return std::nullopt;
}

exit::CliError refusal(exit::ExitCode exit, std::string message) {
  return exit::CliError::make(exit, "NUV-E0403", std::move(message));
}

}  // namespace

ArtifactSource artifact_source(const cli::Matches& matches) {
  // An empty optional equals no string, so a missing option falls through both comparisons to
  // Auto, as "auto" itself does.
  const std::optional<std::string_view> given = matches.get_one("artifacts");
  if (given == "json") return ArtifactSource::Json;
  if (given == "info-schema") return ArtifactSource::InfoSchema;
  return ArtifactSource::Auto;
}

std::expected<Workspace, exit::CliError> Workspace::load(const cli::Matches& matches, const DbtSettings& settings,
                                                         bool skip_sources) {
  auto artifacts = nuv_provider_dbt::artifacts::Artifacts::load_with(settings.target_dir.value, artifact_source(matches));
  if (!artifacts) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0201",
                             nuv_provider_dbt::artifacts::to_string(artifacts.error()))
            .with_hint(artifacts_hint(artifacts.error(), "run `dbt compile` (or `run`/`build`) first")));
  }
  auto workspace = prepared_from(matches, settings, skip_sources, *artifacts);
  // The move has to wait until prepared_from has returned, because that call reads the manifest
  // through a reference to these same artifacts. On failure there is no workspace to move them
  // into, and they are dropped.
  if (workspace) workspace->artifacts = std::move(*artifacts);
  return workspace;
}

std::expected<Workspace, exit::CliError> Workspace::prepared_from(const cli::Matches& matches,
                                                                  const DbtSettings& settings, bool skip_sources,
                                                                  const nuv_provider_dbt::artifacts::Artifacts& artifacts) {
  const std::filesystem::path target_dir = settings.target_dir.value;
  // skip_sources wins over an explicit --sources: the option isn't even looked up.
  std::optional<std::filesystem::path> sources_file = skip_sources ? std::nullopt : results_file(matches, target_dir);
  std::optional<SourceFreshness> freshness;
  if (sources_file) {
    auto read = SourceFreshness::read(*sources_file);
    if (!read) return std::unexpected(refusal(exit::ExitCode::Failure, nuv_provider_dbt::artifacts::to_string(read.error())));
    freshness = std::move(*read);
  }
  // Computed once because both the freshness reading and the workspace's own field take it.
  const std::optional<nuv_core::state::Timestamp> measured_at =
      freshness ? state_plan::sources_measured_at(*freshness) : std::nullopt;

  const nuv_provider_dbt::artifacts::Manifest& manifest = artifacts.manifest;
  if (!manifest.project_name) {
    return std::unexpected(
        refusal(exit::ExitCode::Failure,
                "the dbt artifacts don't name the project, so its state can't be told apart from other projects'")
            .with_hint("use artifacts from dbt 1.7 or later (their metadata has `project_name`)"));
  }
  // Runs before any node is fingerprinted, so a refused project name or environment ends the load
  // without that work.
  auto scope = nuv_sdk::contracts::state_store::StateScope::create(*manifest.project_name, settings.environment.value);
  if (!scope) return std::unexpected(refusal(exit::ExitCode::Usage, std::move(scope.error())));

  nuv_state::Project project;
  {
    // The configurations and the index are needed only to plan nodes and sources, so the block
    // ends their lifetime there. Nodes and sources share one index, which is built a single time.
    const nuv_provider_dbt::state_config::StateConfigs configs = nuv_provider_dbt::state_config::resolve(manifest.nodes);
    const nuv_provider_dbt::fingerprint::FingerprintIndex index(manifest);
    project.nodes = planner_nodes(manifest, configs, index);
    project.sources = planner_sources(manifest, index);
  }
  std::vector<nuv_state::versions::VersionReading> readings;
  std::vector<std::string> unmeasured;
  // Without results both lists stay empty, and the version choice below still runs, with no
  // readings to choose from.
  if (freshness) {
    readings.push_back(freshness_reading(*freshness, measured_at));
    for (const auto& [id, status] : freshness->statuses) unmeasured.push_back(id);  // a sorted map
  }
  // Updates the sources in place, so it must come after they are planned and before the project is
  // moved into the result.
  nuv_state::versions::choose_source_versions(project.sources, readings);

  // The Information Schema has no invocation of its own to compare with run results.
  std::optional<std::string> invocation_id = manifest.from_info_schema ? std::nullopt : manifest.invocation_id;
  // Designated initializers must follow the order in which the struct declares its members; a new
  // field has to be put at the matching place here.
  return Workspace{
      .sources_measured_at = measured_at,
      .target_dir = target_dir,
      .project = std::move(project),
      .scope = std::move(*scope),
      .state_db = settings.state_db.value,
      .unmeasured_sources = std::move(unmeasured),
      .artifacts = {},
      .readings = std::move(readings),
      .sources_file = std::move(sources_file),
      .manifest_invocation_id = std::move(invocation_id),
  };
}

std::expected<nuv_store_sqlite::SqliteStateStore, exit::CliError> open_store(const Workspace& workspace) {
  return open_store_at(workspace.state_db);
}

std::expected<std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>, exit::CliError> latest_snapshot(
    const Workspace& workspace, const nuv_sdk::contracts::state_store::StateStore& store) {
  return latest_snapshot_of(store, workspace.scope);
}

}  // namespace nuv_cli::commands::state_plan
