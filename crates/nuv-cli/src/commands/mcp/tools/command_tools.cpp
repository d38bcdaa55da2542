// The tools that hand an agent another command's answer, made from the kept project as that
// command makes it: freshness policies and the comparison with observed lineage.

#include "commands/mcp/tools/arguments.hpp"
#include "commands/mcp/tools/handlers.hpp"
#include "commands/mcp/tools/run_cli.hpp"

#include <nuv_cli/commands/lineage/compare.hpp>
#include <nuv_cli/commands/lineage/kept_project.hpp>
#include <nuv_cli/commands/state/command.hpp>
#include <nuv_cli/present/path_text.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::mcp_tools {

ToolOutput state_policies(const Project& project, const Value& arguments) {
  const std::optional<std::string> model = text_argument(arguments, "model");
  // The policies come from the artifacts alone, which the kept project holds however its lineage
  // load went.
  auto kept = lineage::kept_project(project.target_dir, project.source);
  if (!kept) return ToolOutput::error(error_text(state::unreadable_policy_artifacts(kept.error())));
  auto report = state::policies_of(project.target_dir, (*kept)->artifacts.manifest.nodes, model);
  if (!report) return ToolOutput::error(error_text(report.error()));
  return report_outcome(*report);
}

ToolOutput compare_observed(const Project& project, const Value& arguments) {
  std::optional<std::string> observed = text_argument(arguments, "observed_file");
  if (!observed && project.source.observed) observed = present::path_text(*project.source.observed);
  if (!observed) {
    return ToolOutput::error(
        "`observed_file` is required (an export of system.access.column_lineage), or start `nuv mcp` with --observed");
  }
  // The kept project's graph from SQL alone against the export; a project that doesn't load is
  // left to the command, which reports what it can't read in its own words.
  if (auto held = lineage::shared_load(project.target_dir, project.source)) {
    auto report = lineage::compare_with_export(**held, *observed, project.source.observed_max_bytes());
    if (!report) return ToolOutput::error(error_text(report.error()));
    return report_outcome(*report);
  }
  std::vector<std::string> args = {"lineage", "compare"};
  for (std::string& arg : project.target_cli_args()) args.push_back(std::move(arg));
  if (project.source.dialect) args.push_back(fmt::format("--dialect={}", *project.source.dialect));
  args.push_back(fmt::format("--observed={}", *observed));
  if (auto bound = project.observed_bound_arg()) args.push_back(std::move(*bound));
  return run_cli(args);
}

}  // namespace nuv_cli::commands::mcp_tools
