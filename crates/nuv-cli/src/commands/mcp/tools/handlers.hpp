#pragma once
// The tool handlers: each takes the project and the call's arguments and gives the outcome.

#include "commands/mcp/tools/project.hpp"

#include <nuv_cli/commands/lineage/loaded.hpp>

#include <nuv_mcp/tool.hpp>

#include <nuv_lineage/exports/graph_document.hpp>
#include <nuv_lineage/graph/node_lineage.hpp>

#include <nuv_core/json/value.hpp>

#include <expected>
#include <optional>
#include <string_view>

namespace nuv_cli::commands::mcp_tools {

using nuv_core::json::Value;
using nuv_mcp::ToolOutput;

// The project loaded for a tool call, or the error result of its load failure.
[[nodiscard]] std::expected<lineage::Loaded, ToolOutput> load_for_tool(const Project& project);

[[nodiscard]] ToolOutput project_summary(const Project& project, const Value& arguments);
[[nodiscard]] ToolOutput search(const Project& project, const Value& arguments);
[[nodiscard]] ToolOutput get_node(const Project& project, const Value& arguments);
// `lineage columns --model={node}` for the node as given.
[[nodiscard]] ToolOutput node_view(const Project& project, std::string_view node);
// The document of the whole column graph.
[[nodiscard]] ToolOutput lineage_graph(const Project& project);

[[nodiscard]] ToolOutput lineage(const Project& project, const Value& arguments);
[[nodiscard]] ToolOutput impact(const Project& project, const Value& arguments);
[[nodiscard]] ToolOutput list_opaque(const Project& project, const Value& arguments);
// The entry of a node whose column lineage is unknown, or none.
[[nodiscard]] std::optional<Value> opaque_entry(const lineage::IdMap& names, std::string_view id,
                                                const nuv_lineage::graph::NodeLineage& node);

[[nodiscard]] ToolOutput state_policies(const Project& project, const Value& arguments);
[[nodiscard]] ToolOutput compare_observed(const Project& project, const Value& arguments);

// The answer of a tool this build does not have yet: an error result naming it.
[[nodiscard]] ToolOutput not_yet_available(std::string_view tool);

}  // namespace nuv_cli::commands::mcp_tools
