#pragma once
// What every MCP tool works on: where the project's artifacts are and how to read them. It holds
// no loaded data, so every call sees the artifacts as they are now.

#include <nuv_cli/commands/lineage/loaded.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::mcp_tools {

struct Project {
  std::filesystem::path target_dir;
  std::string artifacts = "auto";  // the --artifacts text as given
  lineage::SourceArgs source;
  lineage::ArtifactsMode artifacts_mode = lineage::ArtifactsMode::Auto;

  // "--target-dir={}", "--artifacts={}".
  [[nodiscard]] std::vector<std::string> target_cli_args() const;
  // Those, then "--dialect={}", "--observed={}" and "--trust-observed" (only with an observed
  // file), each when set, and the observed-export bound when `nuv mcp` was given one.
  [[nodiscard]] std::vector<std::string> cli_args() const;
  // "--observed-max-mib={}" when `nuv mcp` was given the bound, so the commands its tools run
  // read as large an export as it would; none otherwise.
  [[nodiscard]] std::optional<std::string> observed_bound_arg() const;
};

}  // namespace nuv_cli::commands::mcp_tools
