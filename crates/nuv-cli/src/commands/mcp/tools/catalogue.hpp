#pragma once
// The 13 tools `nuv mcp` offers, in their fixed order: each a definition, a plain handler and the
// shared project. A call's answer is bounded here, once for every tool.

#include "commands/mcp/tools/project.hpp"

#include <nuv_mcp/tool.hpp>

#include <nuv_core/json/value.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::mcp_tools {

using Handler = nuv_mcp::ToolOutput (*)(const Project& project, const nuv_core::json::Value& arguments);

// The most text an answer may carry, and the most compact JSON its structured copy may.
inline constexpr std::size_t k_max_answer_text = std::size_t{1} << 20;
inline constexpr std::size_t k_max_structured = std::size_t{2} << 20;

class ProjectTool final : public nuv_mcp::Tool {
 public:
  // `narrowing` says how to ask for less when an answer is over the bound.
  ProjectTool(nuv_mcp::ToolDefinition definition, Handler handler, std::string narrowing,
              std::shared_ptr<const Project> project);

  [[nodiscard]] nuv_mcp::ToolDefinition definition() const override;
  // The handler's outcome: an answer whose text is over 1 MiB becomes an error result saying how
  // to narrow the question, and a structured copy over 2 MiB is left out (its text kept).
  [[nodiscard]] nuv_mcp::ToolOutput call(nuv_core::json::Value arguments) const override;

 private:
  nuv_mcp::ToolDefinition definition_;
  Handler handler_;
  std::string narrowing_;
  std::shared_ptr<const Project> project_;
};

// The bound of `ProjectTool::call` applied to one outcome.
[[nodiscard]] nuv_mcp::ToolOutput bounded_answer(nuv_mcp::ToolOutput output, std::string_view narrowing,
                                                 std::size_t max_text = k_max_answer_text,
                                                 std::size_t max_structured = k_max_structured);

// A definition with the annotations every tool shares (read-only, idempotent, closed world).
[[nodiscard]] nuv_mcp::ToolDefinition tool_definition(std::string_view name, std::string_view title,
                                                      std::string_view description, nuv_core::json::Value schema);

// {"type": "object", "properties", "required", "additionalProperties": false}.
[[nodiscard]] nuv_core::json::Value object_schema(const nuv_core::json::Object& properties,
                                                  const std::vector<std::string>& required);

// The catalogue, in order, each tool holding the project.
[[nodiscard]] std::vector<std::unique_ptr<nuv_mcp::Tool>> project_tools(std::shared_ptr<const Project> project);

}  // namespace nuv_cli::commands::mcp_tools
