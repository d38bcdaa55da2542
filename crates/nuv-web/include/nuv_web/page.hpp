#pragma once
// The offline lineage explorer: one HTML page that carries its style sheets, the layout library,
// the explorer script and the graph document, so it opens from a file with no network; and the
// static site of `index.html` beside `graph.json` for a web server to serve.

#include <nuv_lineage/exports/graph_document.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nuv_web::page {

// The offline template filled: the source ("embedded" or "graph.json") in the `nuv-source` meta,
// generation "0", the dashboard and lineage style sheets, the explorer markup without the
// overlay picker and the impact button, dagre, the explorer script, and the graph as compact JSON
// with every "<" written as \u003c (nothing without a graph, so the page fetches graph.json).
// The page's Content-Security-Policy lets it connect nowhere when the graph is embedded, and
// only to its own origin otherwise.
[[nodiscard]] std::string offline_page(const nuv_lineage::exports::GraphDocument* graph, std::string_view source);

// The single page with the graph embedded.
[[nodiscard]] std::string standalone_page(const nuv_lineage::exports::GraphDocument& document);

// Creates the directory and its missing parents, then writes graph.json (the document as compact
// JSON) and index.html (the page that fetches it), each with `write_atomically`. Returns the
// paths written, index.html first, or the first failure; index.html is not written when
// graph.json failed.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> export_site(
    const std::filesystem::path& dir, const nuv_lineage::exports::GraphDocument& document);

// Replaces the file whole: the bytes go to ".tmp" and six random characters beside it (created
// exclusively, 0666 before the umask, or the old file's permission bits when there was one),
// are flushed to the disk, and the temporary is renamed over the path. A reader sees the old file
// or the new one, never a part, and a power loss after the rename can't leave it empty.
[[nodiscard]] std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path,
                                                                    std::string_view content);

}  // namespace nuv_web::page
