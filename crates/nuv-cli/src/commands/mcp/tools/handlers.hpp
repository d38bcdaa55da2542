#pragma once
// The tool handlers: each takes the project and the call's arguments and gives the outcome.

#include "commands/mcp/tools/project.hpp"

#include <nuv_cli/commands/lineage/loaded.hpp>

#include <nuv_mcp/tool.hpp>

#include <nuv_erd/erd.hpp>

#include <nuv_lineage/exports/graph_document.hpp>
#include <nuv_lineage/graph/node_lineage.hpp>

#include <nuv_core/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace nuv_cli::commands::mcp_tools {

using nuv_core::json::Value;
using nuv_mcp::ToolOutput;

// The project loaded for a tool call (kept between calls while its artifacts are unchanged), or
// the error result of its load failure.
[[nodiscard]] std::expected<std::shared_ptr<const lineage::Loaded>, ToolOutput> load_for_tool(const Project& project);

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

// The diagram as text with the report (less the drawing) as structured value; for "json" the
// whole report.
[[nodiscard]] ToolOutput erd(const Project& project, const Value& arguments);
[[nodiscard]] ToolOutput test_gaps(const Project& project, const Value& arguments);
// Every suggestion, in order: untested keys, unique columns that may be null, references guessed
// from naming, join columns nothing tests. The snippets are written for the dbt version given
// (the newest form when unknown). A join column's reason names the joining nodes by `name_of`.
using GapNames = std::function<std::string(std::string_view)>;
[[nodiscard]] nuv_core::json::Array gap_suggestions(const nuv_erd::Erd& erd, const nuv_lineage::graph::ColumnGraph& graph,
                                                    const GapNames& name_of,
                                                    const std::optional<std::string>& dbt_version);
// {model, model_id, column, test, reason, yaml}.
[[nodiscard]] Value suggestion(const nuv_erd::Entity& entity, std::string_view column, std::string_view test,
                               std::string_view reason, std::string_view yaml);

}  // namespace nuv_cli::commands::mcp_tools
