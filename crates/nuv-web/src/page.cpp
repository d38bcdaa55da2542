#include <nuv_web/page.hpp>

#include "page_assets.hpp"

#include <nuv_core/io/temporary_file.hpp>

#include <array>
#include <span>
#include <utility>

namespace nuv_web::page {

namespace {

struct Fill {
  std::string_view marker;
  std::string_view text;
};

// The template with each marker replaced once; replacements are not scanned again, so a document
// that happens to hold a marker's text stays as it is.
std::string fill_template(std::string_view page, std::span<const Fill> fills, std::size_t extra) {
  std::string out;
  out.reserve(page.size() + extra);
  std::size_t at = 0;
  while (at < page.size()) {
    const std::size_t next = page.find("@@", at);
    if (next == std::string_view::npos) break;
    const Fill* found = nullptr;
    for (const Fill& fill : fills) {
      if (page.substr(next, fill.marker.size()) == fill.marker) found = &fill;
    }
    if (found == nullptr) {
      out.append(page.substr(at, next + 2 - at));
      at = next + 2;
      continue;
    }
    out.append(page.substr(at, next - at));
    out.append(found->text);
    at = next + found->marker.size();
  }
  out.append(page.substr(at));
  return out;
}

std::string page_for(Source source, std::string_view graph) {
  // A page that carries its document needs no connection at all; the site's page fetches
  // graph.json from where it was served.
  const std::array<Fill, 5> fills = {{
      {"@@CONNECT@@", source == Source::Embedded ? "'none'" : "'self'"},
      {"@@STYLE@@", assets::explorer_css()},
      {"@@SOURCE@@", source_marker(source)},
      {"@@GRAPH@@", graph},
      {"@@SCRIPT@@", assets::explorer_js()},
  }};
  return fill_template(assets::explorer_html(), fills,
                       assets::explorer_css().size() + assets::explorer_js().size() + graph.size());
}

std::expected<void, std::error_code> replace_in(const std::filesystem::path& dir, std::string_view name,
                                                std::string_view bytes) {
  std::expected<nuv_core::io::Temporary, std::error_code> temporary =
      nuv_core::io::Temporary::create(dir, "." + std::string(name) + ".", 0666);
  if (!temporary) return std::unexpected(temporary.error());
  std::expected<void, std::error_code> step = temporary->write_all(bytes);
  if (!step) return step;
  return temporary->replace(dir / name);
}

}  // namespace

std::string_view source_marker(Source source) {
  switch (source) {
    case Source::Embedded:
      return "embedded";
    case Source::GraphJson:
      return "graph.json";
  }
  return "embedded";
}

std::string standalone_page(const nuv_lineage::exports::GraphDocument& document) {
  std::string graph;
  document.append_page_json(graph);
  return page_for(Source::Embedded, graph);
}

std::string site_page() {
  return page_for(Source::GraphJson, "");
}

std::expected<std::vector<std::filesystem::path>, std::error_code> export_site(
    const std::filesystem::path& dir, const nuv_lineage::exports::GraphDocument& document) {
  std::string document_json;
  document.append_compact_json(document_json);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(error);
  std::expected<void, std::error_code> written = replace_in(dir, "graph.json", document_json);
  if (!written) return std::unexpected(written.error());
  written = replace_in(dir, "index.html", site_page());
  if (!written) return std::unexpected(written.error());
  return std::vector<std::filesystem::path>{dir / "index.html", dir / "graph.json"};
}

}  // namespace nuv_web::page
