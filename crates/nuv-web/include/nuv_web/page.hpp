#pragma once
// The offline lineage explorer: one HTML page that carries its styles, its script and the graph
// document, so it opens from a file with no network; and the static site of `index.html` beside
// `graph.json` for a web server to serve.

#include <nuv_lineage/exports/graph_document.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nuv_web::page {

// Where the page finds the graph document, written into the page as its source marker.
enum class Source : unsigned char {
  Embedded,   // inside the page itself: "embedded"
  GraphJson,  // fetched from graph.json beside the page: "graph.json"
};

[[nodiscard]] std::string_view source_marker(Source source);

// The explorer page with the document inside it, as compact JSON whose every "<" is written as
// "\u003c" (which the page's JSON reader turns back into "<"), so no name in the document can end
// the script element that holds it.
[[nodiscard]] std::string standalone_page(const nuv_lineage::exports::GraphDocument& document);

// The explorer page that loads graph.json from beside itself.
[[nodiscard]] std::string site_page();

// Creates the directory and its missing parents, then writes graph.json (the document as compact
// JSON) and index.html (`site_page`), each through a temporary file in the directory that is then
// renamed over its name. Returns the paths written, index.html first, or the first failure.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> export_site(
    const std::filesystem::path& dir, const nuv_lineage::exports::GraphDocument& document);

}  // namespace nuv_web::page
