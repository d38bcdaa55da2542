// The tools an agent gets its bearings with: the project summary, the search, one model's columns
// and the whole lineage graph.

#include "commands/mcp/tools/arguments.hpp"
#include "commands/mcp/tools/handlers.hpp"
#include "commands/mcp/tools/run_cli.hpp"

#include <nuv_cli/commands/lineage/kept_project.hpp>
#include <nuv_cli/present/path_text.hpp>

#include <nuv_web/search/search.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>
#include <nuv_provider_dbt/project/state_config.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_cli::commands::mcp_tools {

namespace {

using nuv_core::json::Object;
using nuv_provider_dbt::artifacts::ResourceType;

// Gives an agent its first view of a project: what it contains, where a name occurs, one model's
// columns and the whole graph. `search` and `lineage_graph` go through `load_for_tool` and build
// the document of the full graph on each call. `project_summary` takes the kept project itself,
// because it needs the manifest and catalog next to the lineage. `get_node` checks its argument
// and leaves the rest to `node_view`, which runs the `lineage columns` command.
constexpr std::uint64_t k_search_default_limit = 20;
constexpr std::uint64_t k_search_max_limit = 200;

// An unknown text becomes an empty `Value`, so its key stays in the summary instead of
// disappearing.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

// `Summary` writes itself only to a JSON writer here, so its text is parsed again to nest it as an
// object rather than as a quoted string.
Value summary_value(const lineage::Summary& summary) {
  nuv_core::json::Writer out;
  summary.write_json(out);
  // The writer's own compact text always reads back.
  return nuv_core::json::parse(out.text()).value_or(Value());
}

// The empty second argument sets no focus, so the document isn't narrowed to particular nodes.
nuv_lineage::exports::GraphDocument whole_document(const lineage::Loaded& loaded) {
  return loaded.graph.document([&loaded](std::string_view id) { return loaded.short_name(id); }, {});
}

}  // namespace

// Turns a load failure into a `ToolOutput`, so that a handler can return the error unchanged. On
// success the caller shares ownership and must hold the pointer for as long as it uses references
// into the project.
std::expected<std::shared_ptr<const lineage::Loaded>, ToolOutput> load_for_tool(const Project& project) {
  auto loaded = lineage::shared_load(project.target_dir, project.source);
  if (!loaded) return std::unexpected(ToolOutput::error(error_text(loaded.error())));
  return std::move(*loaded);
}

ToolOutput project_summary(const Project& project, const Value& /*arguments*/) {
  auto kept = lineage::kept_project(project.target_dir, project.source);
  if (!kept) {
    return ToolOutput::error(fmt::format("{}; run `dbt compile` (or `dbt parse`) in the project first",
                                         nuv_provider_dbt::artifacts::to_string(kept.error())));
  }
  const lineage::KeptProject& read = **kept;
  // The artifacts can be readable while the lineage load over them failed, so this second check is
  // needed before `loaded` is dereferenced.
  if (!read.loaded) return ToolOutput::error(error_text(read.loaded.error()));
  const lineage::Loaded& loaded = *read.loaded;

  const nuv_provider_dbt::artifacts::Manifest& manifest = read.artifacts.manifest;
  std::uint64_t models = 0, python_models = 0, seeds = 0, snapshots = 0, sources = 0, data_tests = 0;
  for (const nuv_provider_dbt::artifacts::ManifestNode& node : manifest.nodes) {
    // Tested apart from the resource type, so a Python model adds one to `models` and one to
    // `python_models`: three SQL models and one Python model give 4 and 1.
    if (node.language == "python") ++python_models;
    switch (node.resource_type) {
      case ResourceType::Model: ++models; break;
      case ResourceType::Seed: ++seeds; break;
      case ResourceType::Snapshot: ++snapshots; break;
      case ResourceType::Source: ++sources; break;
      case ResourceType::Test: ++data_tests; break;
      // Nodes of other types appear under none of the type counts, so these needn't add up to the
      // number of nodes in the manifest.
      case ResourceType::Other: break;
    }
  }
  Object counts;
  counts.insert_or_assign("models", models);
  counts.insert_or_assign("python_models", python_models);
  counts.insert_or_assign("seeds", seeds);
  counts.insert_or_assign("snapshots", snapshots);
  counts.insert_or_assign("sources", sources);
  counts.insert_or_assign("data_tests", data_tests);

  Object summary;
  summary.insert_or_assign("target_dir", present::path_text(project.target_dir));
  summary.insert_or_assign("dbt_version", optional_text(manifest.dbt_version));
  // The lineage load took the adapter type out of the manifest.
  summary.insert_or_assign("adapter_type", optional_text(loaded.adapter_type));
  summary.insert_or_assign("artifacts", manifest.from_info_schema ? "dbt Information Schema (Parquet)" : "manifest.json");
  // Tells only whether a catalog was read; a project without one still gets its summary.
  summary.insert_or_assign("has_catalog", read.artifacts.catalog.has_value());
  summary.insert_or_assign("counts", std::move(counts));
  summary.insert_or_assign("lineage", summary_value(loaded.summary()));
  summary.insert_or_assign("uses_dbt_state", nuv_provider_dbt::state_config::resolve(manifest.nodes).uses_state);
  return ToolOutput::json(std::move(summary));
}

ToolOutput search(const Project& project, const Value& arguments) {
  const std::optional<std::string> query = text_argument(arguments, "query");
  // Tested before the load, so a call without a query fails at once and with this message,
  // whatever state the project is in.
  if (!query) return ToolOutput::error("`query` is required");
  auto loaded = load_for_tool(project);
  if (!loaded) return std::move(loaded.error());
  const nuv_lineage::exports::GraphDocument document = whole_document(**loaded);
  // No limit gives 20 hits at most, and a request for 500 is cut to 200. The answer doesn't say
  // how many matches lay beyond the limit.
  const std::uint64_t limit =
      std::min(count_argument(arguments, "limit").value_or(k_search_default_limit), k_search_max_limit);
  Object result;
  result.insert_or_assign("query", *query);
  result.insert_or_assign("hits", nuv_web::search::to_json(nuv_web::search::search(document, *query, limit)));
  return ToolOutput::json(std::move(result));
}

ToolOutput get_node(const Project& project, const Value& arguments) {
  const std::optional<std::string> node = text_argument(arguments, "node");
  if (!node) return ToolOutput::error("`node` is required");
  return node_view(project, *node);
}

// The node is passed on unchecked, so a name that matches nothing is for the command to answer.
// The project's own options go in ahead of `--model`.
ToolOutput node_view(const Project& project, std::string_view node) {
  std::vector<std::string> args = {"lineage", "columns"};
  for (std::string& arg : project.cli_args()) args.push_back(std::move(arg));
  args.push_back(fmt::format("--model={}", node));
  return run_cli(args);
}

// Takes no arguments and applies no limit of its own, so the answer grows with the project.
ToolOutput lineage_graph(const Project& project) {
  auto loaded = load_for_tool(project);
  if (!loaded) return std::move(loaded.error());
  return ToolOutput::json(whole_document(**loaded).to_json_value());
}

}  // namespace nuv_cli::commands::mcp_tools
