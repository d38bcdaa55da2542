// The column-lineage tools: a focused lineage graph, what must run for a change, and the nodes
// whose lineage is unknown.

#include "commands/mcp/tools/arguments.hpp"
#include "commands/mcp/tools/handlers.hpp"
#include "commands/mcp/tools/run_cli.hpp"

#include <nuv_core/json/reader.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::mcp_tools {

namespace {

using nuv_core::json::Array;
using nuv_core::json::Object;

// Answers questions about column lineage along two routes. `lineage` and `list_opaque` take the
// shared load from `load_for_tool` and read its graph directly, while `impact` turns its arguments
// into a command line and returns what `run_cli` makes of it. On the first route a failed load is
// already a finished error result and is returned as it stands.
constexpr std::string_view k_either_columns_or_base =
    "pass either `columns` (e.g. [\"orders.amount=removed\"]) or `base_dir`, not both";

Array text_array(const std::vector<std::string>& texts) {
  Array items;
  items.reserve(texts.size());
  for (const std::string& text : texts) items.emplace_back(text);
  return items;
}

}  // namespace

// Resolves every focus entry before the graph is cut down to them; the first that can't be
// resolved ends the call with its own error, so there is no partial answer. Any format other than
// "mermaid" gives JSON.
ToolOutput lineage(const Project& project, const Value& arguments) {
  const std::vector<std::string> focus = string_list(arguments, "focus");
  if (focus.empty()) return ToolOutput::error("`focus` is required: one or more `model` or `model.column` to trace");
  auto held = load_for_tool(project);
  if (!held) return std::move(held.error());
  // A reference into what `held` owns, so `held` must outlive its use.
  const lineage::Loaded& loaded = **held;
  nuv_lineage::exports::GraphFocus graph_focus;
  for (const std::string& entry : focus) {
    std::expected<lineage::Focus, exit::CliError> resolved = loaded.resolve_focus(entry);
    if (!resolved) return ToolOutput::error(error_text(resolved.error()));
    graph_focus.focus.push_back({std::move(resolved->node), std::move(resolved->column)});
  }
  // An absent count is passed on as unset, which is not the same as 0.
  graph_focus.upstream = count_argument(arguments, "upstream");
  graph_focus.downstream = count_argument(arguments, "downstream");
  const nuv_lineage::exports::GraphDocument document =
      loaded.graph.document([&](std::string_view id) { return loaded.short_name(id); }, graph_focus);
  Value json = document.to_json_value();
  if (text_argument(arguments, "format") == "mermaid") return ToolOutput::text(document.to_mermaid(), std::move(json));
  return ToolOutput::json(std::move(json));
}

ToolOutput impact(const Project& project, const Value& arguments) {
  std::vector<std::string> args = {"lineage", "impact"};
  for (std::string& arg : project.cli_args()) args.push_back(std::move(arg));
  const std::vector<std::string> columns = string_list(arguments, "columns");
  const std::optional<std::string> base_dir = text_argument(arguments, "base_dir");
  // True when both are given (true == true) and when neither is (false == false), so exactly one
  // of them gets past this line.
  if (base_dir.has_value() == !columns.empty()) return ToolOutput::error(std::string(k_either_columns_or_base));
  if (base_dir) {
    args.push_back(fmt::format("--base={}", *base_dir));
  } else {
    for (const std::string& column : columns) args.push_back(fmt::format("--column={}", column));
  }
  return run_cli(args);
}

// Decides from the node's lineage whether it is opaque and why. Lineage that is present and not
// marked opaque gives none; diagnostics are filled in only for lineage that is present but opaque.
std::optional<Value> opaque_entry(const lineage::IdMap& names, std::string_view id,
                                  const nuv_lineage::graph::NodeLineage& node) {
  std::string_view reason;
  std::vector<std::string> diagnostics;
  if (!node.lineage) {
    // A node that isn't a model and reads nothing has no lineage to miss, so it isn't reported. A
    // model without lineage is reported even when it has no parents.
    if (node.kind != nuv_lineage::graph::NodeKind::Model && node.parent_relations.empty()) return std::nullopt;
    reason = "no SQL to analyze (e.g. a Python model or snapshot)";
  } else if (node.lineage->opaque) {
    reason = node.lineage->confidence == nuv_sdk::contracts::sql_lineage::Confidence::Observed
                 ? "lineage observed at run time only"
                 : "SQL could not be analyzed";
    diagnostics = node.lineage->diagnostics;
  } else {
    return std::nullopt;
  }
  const auto named = names.find(id);
  Array reads;
  reads.reserve(node.parent_relations.size());
  for (const nuv_core::lineage::RelationName& relation : node.parent_relations) {
    reads.emplace_back(nuv_core::lineage::to_string(relation));
  }
  Object entry;
  entry.insert_or_assign("id", id);
  // A node missing from `names` goes by its id. Both branches are views, so no temporary string is
  // made.
  entry.insert_or_assign("name", named != names.end() ? std::string_view(named->second) : id);
  entry.insert_or_assign("kind", nuv_lineage::graph::to_string(node.kind));
  entry.insert_or_assign("reason", reason);
  entry.insert_or_assign("diagnostics", text_array(diagnostics));
  entry.insert_or_assign("reads", std::move(reads));
  return Value(std::move(entry));
}

ToolOutput list_opaque(const Project& project, const Value& /*arguments*/) {
  auto held = load_for_tool(project);
  if (!held) return std::move(held.error());
  const lineage::Loaded& loaded = **held;
  Array opaque;
  for (const auto& [id, node] : loaded.graph.nodes()) {
    // Nodes with known lineage give no entry, so a project without opaque nodes answers with an
    // empty list, not an error.
    if (std::optional<Value> entry = opaque_entry(loaded.short_names, id, node)) opaque.push_back(std::move(*entry));
  }
  Object result;
  result.insert_or_assign("opaque", std::move(opaque));
  result.insert_or_assign("note", "Any change to what an opaque node reads makes it run; its columns can't be traced.");
  return ToolOutput::json(std::move(result));
}

}  // namespace nuv_cli::commands::mcp_tools
