// The tools that hand an agent another command's answer: freshness policies and the comparison
// with observed lineage; and the answer of a tool this build does not have yet.

#include "commands/mcp/tools/arguments.hpp"
#include "commands/mcp/tools/handlers.hpp"
#include "commands/mcp/tools/run_cli.hpp"

#include <nuv_cli/present/path_text.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::mcp_tools {

ToolOutput state_policies(const Project& project, const Value& arguments) {
  std::vector<std::string> args = {"state", "policies"};
  for (std::string& arg : project.target_cli_args()) args.push_back(std::move(arg));
  if (const std::optional<std::string> model = text_argument(arguments, "model")) {
    args.push_back(fmt::format("--model={}", *model));
  }
  return run_cli(args);
}

ToolOutput compare_observed(const Project& project, const Value& arguments) {
  std::optional<std::string> observed = text_argument(arguments, "observed_file");
  if (!observed && project.source.observed) observed = present::path_text(*project.source.observed);
  if (!observed) {
    return ToolOutput::error(
        "`observed_file` is required (an export of system.access.column_lineage), or start `nuv mcp` with --observed");
  }
  std::vector<std::string> args = {"lineage", "compare"};
  for (std::string& arg : project.target_cli_args()) args.push_back(std::move(arg));
  if (project.source.dialect) args.push_back(fmt::format("--dialect={}", *project.source.dialect));
  args.push_back(fmt::format("--observed={}", *observed));
  if (auto bound = project.observed_bound_arg()) args.push_back(std::move(*bound));
  return run_cli(args);
}

}  // namespace nuv_cli::commands::mcp_tools
