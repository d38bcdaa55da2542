/*
 * Builds the `ServedProject` that the planning and last-run code here works from, either by
 * loading a workspace or from dbt artifacts the caller already has. Both ways end in one builder,
 * which copies the small facts out of the workspace and the manifest and indexes the nodes. The
 * workspace and the artifacts are held by shared pointers to const, so copies of a served project
 * share them. A lighter copy without the artifacts can then be made for planning, which reads the
 * workspace alone. The last run is read separately, from the path of the state database.
 */
#include <nuv_cli/commands/state/served_project.hpp>

#include "commands/state/plan/command.hpp"
#include "commands/state/retry/command.hpp"
#include "commands/state/workspace.hpp"

#include <nuv_provider_dbt/errors/catalogue.hpp>

namespace nuv_cli::commands::state_plan {

// Needs a project that still holds its artifacts: one from `planner_project` has a null pointer
// there.
const nuv_provider_dbt::artifacts::Manifest& served_manifest(const ServedProject& project) {
  return project.artifacts->manifest;
}

std::expected<ServedProject, exit::CliError> load_served_project(const cli::Matches& matches,
                                                                 const DbtSettings& settings) {
  auto loaded = Workspace::load(matches, settings, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return served_project(std::move(*loaded), settings);
}

std::expected<ServedProject, exit::CliError> served_project(
    const cli::Matches& matches, const DbtSettings& settings, const nuv_provider_dbt::artifacts::Artifacts& artifacts,
    const std::function<nuv_provider_dbt::artifacts::Artifacts()>& take) {
  // The workspace is prepared from `artifacts` first and `take` is called after that succeeds, so
  // on an error the caller's artifacts are never taken. What `take` returns then replaces whatever
  // the prepared workspace held.
  auto prepared = Workspace::prepared_from(matches, settings, false, artifacts);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  prepared->artifacts = take();
  return served_project(std::move(*prepared), settings);
}

nuv_provider_dbt::artifacts::ArtifactSource served_artifact_source(const cli::Matches& matches) {
  return artifact_source(matches);
}

ServedProject served_project(Workspace loaded, const DbtSettings& settings) {
  // A plan reads the manifest's adapter type alone, so the workspace every plan shares keeps that
  // and the manifest itself (compiled code of every node) lives only as long as the load.
  auto artifacts = std::make_shared<const nuv_provider_dbt::artifacts::Artifacts>(std::move(loaded.artifacts));
  // The move left this member in an unspecified state, so it is reset before use, and the adapter
  // type is read back from the new owner.
  loaded.artifacts = nuv_provider_dbt::artifacts::Artifacts{};
  loaded.artifacts.manifest.adapter_type = artifacts->manifest.adapter_type;
  return served_project(std::make_shared<const Workspace>(std::move(loaded)), std::move(artifacts), settings);
}

ServedProject served_project(std::shared_ptr<const Workspace> workspace,
                             std::shared_ptr<const nuv_provider_dbt::artifacts::Artifacts> artifacts,
                             const DbtSettings& settings) {
  const auto& manifest = artifacts->manifest;
  ServedProject served{.workspace = workspace,
                       .artifacts = artifacts,
                       .project_name = manifest.project_name.value_or(""),
                       .scope = workspace->scope,
                       .state_db = workspace->state_db,
                       .target_dir = workspace->target_dir,
                       .adapter_type = manifest.adapter_type,
                       .invocation_id = workspace->manifest_invocation_id,
                       .node_kinds = {},
                       .parents = {},
                       .languages = {},
                       .index = {}};
  // Counts start at zero on a kind's first node, so three nodes of one kind give 3. Should an id
  // repeat, the later node's parents win.
  for (const nuv_state::Node& node : workspace->project.nodes) {
    ++served.node_kinds[node.kind];
    served.parents.insert_or_assign(node.id, node.depends_on);
  }
  // A node without a language gets no entry, so a lookup has to allow for a missing id.
  for (const auto& node : manifest.nodes) {
    if (node.language) served.languages.insert_or_assign(node.unique_id, *node.language);
  }
  // Compiled files are named from the project directory, as failure explanations show them.
  const std::filesystem::path project_dir = settings.project_dir ? settings.project_dir->value : ".";
  // This compares the paths as text, without touching the disk: `/p/target` against `/p` gives
  // `target`. With one path absolute and the other relative, as `/p/target` against the default
  // `.`, the result is empty and the target directory is kept as it is.
  std::filesystem::path target = workspace->target_dir.lexically_relative(project_dir);
  if (target.empty()) target = workspace->target_dir;
  served.index = nuv_provider_dbt::error_catalogue::project_index(manifest, target.string());
  return served;
}

// Shares the workspace but not the artifacts, so holding this copy doesn't keep the whole manifest
// in memory. The parents, languages and index are left empty, while the node counts are kept.
ServedProject planner_project(const ServedProject& project) {
  return ServedProject{.workspace = project.workspace,
                       .artifacts = nullptr,
                       .project_name = project.project_name,
                       .scope = project.scope,
                       .state_db = project.state_db,
                       .target_dir = project.target_dir,
                       .adapter_type = project.adapter_type,
                       .invocation_id = project.invocation_id,
                       .node_kinds = project.node_kinds,
                       .parents = {},
                       .languages = {},
                       .index = {}};
}

std::expected<std::pair<nuv_core::state::ExecutionPlan, std::vector<std::string>>, exit::CliError>
plan_served_project(const ServedProject& project, const DbtSettings& settings,
                    const nuv_sdk::contracts::state_store::StoredSnapshot* head, nuv_core::state::Timestamp now) {
  // Only the workspace is read from `project`, which is why a `planner_project` copy is enough
  // here.
  auto made = make_plan(*project.workspace, settings, head, {}, now);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::pair{std::move(made->plan), std::move(made->warnings)};
}

std::optional<nuv_web::dashboard::state::LastRun> served_last_run(const std::filesystem::path& state_db) {
  std::optional<state_retry::LastRun> record = state_retry::last_run(state_db);
  if (!record) return std::nullopt;
  const std::string file = state_retry::last_run_path(state_db).string();
  // The fields set to `nullopt` are placeholders for the `with_` calls at the end. A recorded
  // command `build` is shown as `nuv state build`.
  nuv_web::dashboard::state::LastRun view{.command_line = state_retry::retry_command_line(*record),
                                          .command = "nuv state " + record->command,
                                          .file = {file, file},
                                          .outcome = std::nullopt,
                                          .retry_failed = std::nullopt,
                                          .retry = std::nullopt,
                                          .scope = std::nullopt,
                                          .run_id = std::nullopt,
                                          .recorded_at = record->recorded_at};
  std::optional<nuv_web::dashboard::state::LastRunOutcome> outcome;
  if (record->outcome) {
    // Copies the ids in the order their container yields them; nothing is reordered here.
    const auto sorted = [](const auto& ids) { return std::vector<std::string>(ids.begin(), ids.end()); };
    outcome = nuv_web::dashboard::state::LastRunOutcome{sorted(record->outcome->failed), sorted(record->outcome->skipped),
                                                        sorted(record->outcome->failed_source_tests)};
  }
  // A record without an outcome passes `nullopt` on. The second retry hint is left out for `test`,
  // so a `build` record asks for both hints and a `test` record for the first alone.
  return std::move(view)
      .with_outcome(std::move(outcome))
      .with_run(record->scope, record->run_id)
      .with_retry(state_retry::retry_hint(*record, false),
                  record->command == "test" ? std::nullopt : std::optional(state_retry::retry_hint(*record, true)));
}

}  // namespace nuv_cli::commands::state_plan
