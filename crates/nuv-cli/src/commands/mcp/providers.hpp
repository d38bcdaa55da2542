#pragma once
// The resources and prompts `nuv mcp` offers beside its tools: three standing documents and a
// node by id, each made afresh by a tool handler; four ready-made user messages.

#include "commands/mcp/tools/project.hpp"

#include <nuv_mcp/tool.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::mcp {

class ProjectResources final : public nuv_mcp::Resources {
 public:
  explicit ProjectResources(std::shared_ptr<const mcp_tools::Project> project) : project_(std::move(project)) {}

  [[nodiscard]] std::vector<nuv_mcp::ResourceDefinition> list() const override;
  [[nodiscard]] std::vector<nuv_mcp::ResourceTemplate> templates() const override;
  // The URI matched byte for byte; a text over 1 MiB fails with its size and how to ask for less.
  [[nodiscard]] nuv_mcp::ResourceRead read(std::string_view uri) const override;

 private:
  std::shared_ptr<const mcp_tools::Project> project_;
};

class ProjectPrompts final : public nuv_mcp::Prompts {
 public:
  [[nodiscard]] std::vector<nuv_mcp::PromptDefinition> list() const override;
  [[nodiscard]] nuv_mcp::PromptReply get(std::string_view name, const nuv_core::json::Value& arguments) const override;
};

// A tool's outcome as resource content of `mime_type`: a value pretty-printed, a text as it is
// (its structured copy dropped), an error as a failed read.
[[nodiscard]] nuv_mcp::ResourceRead resource_content(nuv_mcp::ToolOutput output, std::string_view mime_type);

}  // namespace nuv_cli::commands::mcp
