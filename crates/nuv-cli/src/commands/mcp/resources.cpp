/*
 * Serves project data as readable resources by calling the same handlers the tools use. The read
 * method matches the URI, runs one handler, turns its output into content through
 * resource_content, and passes that through bounded_read, which replaces an oversized text with a
 * failure. Nothing is cached here, so each read runs its handler again. The URIs and MIME types
 * announced by list and templates are repeated in read and have to agree with it.
 */
#include "commands/mcp/providers.hpp"

#include "commands/mcp/tools/catalogue.hpp"
#include "commands/mcp/tools/handlers.hpp"

#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::mcp {

namespace {

constexpr std::string_view k_node_prefix = "nuv://node/";
constexpr std::string_view k_json_mime = "application/json";

// Over the bound an agent can take, a read fails and says how to ask for less.
nuv_mcp::ResourceRead bounded_read(nuv_mcp::ResourceRead read, std::string_view narrowing) {
  // A failed read holds no content and passes through unchanged. A text of exactly
  // k_max_answer_text bytes still fits; one byte more fails. The 1 MiB in the message is written
  // out, so it has to change together with that constant.
  const auto* content = std::get_if<nuv_mcp::ResourceContent>(&read.value);
  if (content == nullptr || content->text.size() <= mcp_tools::k_max_answer_text) return read;
  return {nuv_mcp::ResourceRead::Failed{
      fmt::format("the resource is {} bytes, over the 1 MiB an agent can take; {}", content->text.size(), narrowing)}};
}

}  // namespace

std::vector<nuv_mcp::ResourceDefinition> ProjectResources::list() const {
  return {
      {"nuv://project/summary", "project-summary",
       "The dbt project: versions, node counts, lineage coverage, dbt State usage", std::string(k_json_mime)},
      {"nuv://erd", "erd", "Entity-relationship diagram (Mermaid) of tested and declared keys", "text/vnd.mermaid"},
      {"nuv://lineage/graph", "lineage-graph",
       "The whole column-level lineage graph (NUV graph JSON, schema_version 1)", std::string(k_json_mime)},
  };
}

std::vector<nuv_mcp::ResourceTemplate> ProjectResources::templates() const {
  return {{"nuv://node/{id}", "node", "A model, seed, snapshot or source: its columns and where each comes from",
           std::string(k_json_mime)}};
}

nuv_mcp::ResourceRead ProjectResources::read(std::string_view uri) const {
  // The project pointer is dereferenced unchecked, so the constructor must be given a non-null
  // one.
  const mcp_tools::Project& project = *project_;
  if (uri == "nuv://project/summary") {
    return bounded_read(resource_content(mcp_tools::project_summary(project, nuv_core::json::Object{}), k_json_mime),
                        "use `nuv_search` and `nuv_get_node`");
  }
  if (uri == "nuv://erd") {
    // Empty arguments leave the format at the Mermaid default announced in the catalogue, which is
    // what makes this MIME type right.
    return bounded_read(resource_content(mcp_tools::erd(project, nuv_core::json::Object{}), "text/vnd.mermaid"),
                        "use `nuv_erd` with `select`");
  }
  if (uri == "nuv://lineage/graph") {
    return bounded_read(resource_content(mcp_tools::lineage_graph(project), k_json_mime),
                        "use `nuv_lineage` with a `focus`");
  }
  if (uri.starts_with(k_node_prefix) && uri.size() > k_node_prefix.size()) {
    return bounded_read(resource_content(mcp_tools::node_view(project, uri.substr(k_node_prefix.size())), k_json_mime),
                        "use `nuv_lineage` with a `focus`");
  }
  return {nuv_mcp::ResourceRead::NotFound{}};
}

nuv_mcp::ResourceRead resource_content(nuv_mcp::ToolOutput output, std::string_view mime_type) {
  if (auto* json = std::get_if<nuv_mcp::ToolOutput::Json>(&output.value)) {
    return {nuv_mcp::ResourceContent{std::string(mime_type), nuv_core::json::to_pretty(json->value)}};
  }
  if (auto* text = std::get_if<nuv_mcp::ToolOutput::Text>(&output.value)) {
    return {nuv_mcp::ResourceContent{std::string(mime_type), std::move(text->text)}};
  }
  // Error is taken to be the only alternative left. If ToolOutput gained another, std::get would
  // throw here.
  return {nuv_mcp::ResourceRead::Failed{std::move(std::get<nuv_mcp::ToolOutput::Error>(output.value).text)}};
}

}  // namespace nuv_cli::commands::mcp
