#pragma once
// The lineage page: the dashboard's lineage explorer as one complete document, with the graph,
// the State overlay and the preselected node embedded as JSON, the layout library, the live-run
// view and the explorer inlined; and the explorer's markup, which the offline explorer shares.

#include <nuv_web/dashboard/views.hpp>
#include <nuv_web/lineage/overlay.hpp>

#include <nuv_lineage/exports/graph_document.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_web::lineage {

// Appends JSON text for a script element with every "<" written as the six characters \u003c,
// so no text inside can close the element.
void append_script_json(std::string& out, std::string_view json);

// The graph document as the page embeds it: compact JSON, every "<" escaped.
[[nodiscard]] std::string graph_block(const nuv_lineage::exports::GraphDocument& document);

// The explorer's markup with its two toolbar slots filled (the offline explorer leaves both empty).
[[nodiscard]] std::string body(std::string_view overlay_slot, std::string_view impact_slot);

// The overlay as the page carries it: its compact JSON, embedded, or, with a `source` (a path
// relative to the page), an empty element naming it as its `data-src` for the explorer to fetch;
// `based_on` words the status pill either way.
struct PageOverlay {
  std::string_view json;
  std::optional<std::uint64_t> based_on;
  std::string_view source;
};

// The served page. `graph` is the graph block (`graph_block`, or the snapshot's shared copy);
// `selected` is the `node` query value, embedded as given. With a `graph_source` (a path relative
// to the page) the graph element is left empty and names it as its `data-src`: the explorer
// fetches the graph from there.
[[nodiscard]] std::string lineage_page(const dashboard::Shell& shell, std::string_view graph,
                                       const PageOverlay& overlay, const std::optional<std::string>& selected,
                                       std::uint64_t generation, std::string_view graph_source = {});
// The same with the overlay embedded.
[[nodiscard]] std::string lineage_page(const dashboard::Shell& shell, std::string_view graph,
                                       const LineageOverlay& overlay, const std::optional<std::string>& selected,
                                       std::uint64_t generation, std::string_view graph_source = {});

}  // namespace nuv_web::lineage
