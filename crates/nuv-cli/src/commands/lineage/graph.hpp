#pragma once
// `lineage graph` and `lineage view`: the project's column graph, whole or narrowed to what is
// connected to a focus, written as a document in one of five formats, as the offline explorer
// page, or as a static site.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/commands/shared/relation_links.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::lineage {

struct GraphReport {
  Summary summary;
  std::string format;                 // the --format value; "html" for view, "site" with --site
  std::filesystem::path output_file;  // as typed; the site's index.html with --site
  std::uint64_t nodes = 0;            // counts of the document written
  std::uint64_t node_edges = 0;
  std::uint64_t column_edges = 0;
  bool opened = false;  // handed to a browser

  static constexpr std::string_view k_command_id = "lineage.graph";
  [[nodiscard]] present::view::ViewNode view() const;
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const;
};

// The document of the loaded graph under the --focus, --upstream and --downstream options, with
// every node's warehouse link attached. A focus that names nothing fails as `resolve_focus` does.
[[nodiscard]] std::expected<nuv_lineage::exports::GraphDocument, exit::CliError> focused_document(
    const Loaded& loaded, const cli::Matches& args, const relation_links::LinkerChoice& links);

// Builds the document first (so a bad focus writes nothing), then writes it: `graph` in its
// --format, `view` as the offline page (--output-file, default lineage.html) or, with --site, as
// a static site; `view --open` hands the page to a browser. A file that can't be written fails
// with "cannot write `{}`: {}", a site with "cannot write the site to `{}`: {}" (NUV-E0201).
[[nodiscard]] std::expected<GraphReport, exit::CliError> graph_or_view(const Loaded& loaded, const cli::Matches& args,
                                                                       bool view,
                                                                       const relation_links::LinkerChoice& links);

// The document as pretty JSON with two-space indents and no final line feed.
[[nodiscard]] std::string document_json(const nuv_lineage::exports::GraphDocument& document);

// The text of `graph --format`: "json", "dot", "dot-columns", "mermaid", anything else GraphML.
[[nodiscard]] std::string render_format(const nuv_lineage::exports::GraphDocument& document, std::string_view format);

}  // namespace nuv_cli::commands::lineage
