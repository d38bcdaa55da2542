/*
 * Turns a project's stored settings back into command-line words, so that a tool can run another
 * `nuv` command over the same artifacts. The target words come first, then those of the source
 * options.
 */
#include "commands/mcp/tools/project.hpp"

#include <nuv_cli/present/path_text.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::mcp_tools {

std::vector<std::string> Project::target_cli_args() const {
  return lineage::target_cli_args(target_dir, artifacts);
}

std::vector<std::string> Project::cli_args() const {
  std::vector<std::string> args = target_cli_args();
  if (source.dialect) args.push_back(fmt::format("--dialect={}", *source.dialect));
  if (source.observed) {
    args.push_back(fmt::format("--observed={}", present::path_text(*source.observed)));
    if (source.trust_observed) args.emplace_back("--trust-observed");
  }
  // Added even without an observed file, unlike the trust flag, so a bound given alone is kept.
  if (auto bound = observed_bound_arg()) args.push_back(std::move(*bound));
  return args;
}

std::optional<std::string> Project::observed_bound_arg() const {
  if (!source.observed_max_mib) return std::nullopt;
  return fmt::format("--observed-max-mib={}", *source.observed_max_mib);
}

}  // namespace nuv_cli::commands::mcp_tools
