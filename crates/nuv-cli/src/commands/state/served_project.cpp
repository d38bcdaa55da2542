#include <nuv_cli/commands/state/served_project.hpp>

#include "commands/state/plan/command.hpp"
#include "commands/state/workspace.hpp"

namespace nuv_cli::commands::state_plan {

std::expected<ServedProject, exit::CliError> load_served_project(const cli::Matches& matches,
                                                                 const DbtSettings& settings) {
  auto loaded = Workspace::load(matches, settings, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto workspace = std::make_shared<const Workspace>(std::move(*loaded));
  const auto& manifest = workspace->artifacts.manifest;
  ServedProject served{.workspace = workspace,
                       .project_name = manifest.project_name.value_or(""),
                       .scope = workspace->scope,
                       .state_db = workspace->state_db,
                       .target_dir = workspace->target_dir,
                       .adapter_type = manifest.adapter_type,
                       .invocation_id = workspace->manifest_invocation_id,
                       .node_kinds = {},
                       .parents = {},
                       .languages = {}};
  for (const nuv_state::Node& node : workspace->project.nodes) {
    ++served.node_kinds[node.kind];
    served.parents.insert_or_assign(node.id, node.depends_on);
  }
  for (const auto& node : manifest.nodes) {
    if (node.language) served.languages.insert_or_assign(node.unique_id, *node.language);
  }
  return served;
}

std::expected<std::pair<nuv_core::state::ExecutionPlan, std::vector<std::string>>, exit::CliError>
plan_served_project(const ServedProject& project, const DbtSettings& settings,
                    const nuv_sdk::contracts::state_store::StoredSnapshot* head, nuv_core::state::Timestamp now) {
  auto made = make_plan(*project.workspace, settings, head, {}, now);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::pair{std::move(made->plan), std::move(made->warnings)};
}

}  // namespace nuv_cli::commands::state_plan
