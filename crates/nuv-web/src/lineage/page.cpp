// The served lineage page and the explorer markup it shares with the offline explorer.

#include <nuv_web/lineage/page.hpp>

#include <nuv_web/page/layout.hpp>

#include "lineage/lineage_assets.hpp"

#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

namespace nuv_web::lineage {

namespace {

// Fills the overlay slot of body(). "State decision" is preselected and "None" is the other choice
// open to the user; the planned entries are disabled, so the browser shows them but won't let them
// be picked.
constexpr std::string_view k_overlay_picker =
    "<label class=\"lin-muted\" for=\"lin-overlay\">Overlay</label>\n"
    "<select id=\"lin-overlay\" title=\"What colours the nodes\">"
    "<option value=\"state\" selected>State decision</option>"
    "<option value=\"none\">None</option>"
    "<option disabled>Resource type (planned)</option>"
    "<option disabled>Freshness evidence (planned)</option>"
    "<option disabled>Lineage confidence (planned)</option>"
    "<option disabled>Latest status (planned)</option>"
    "</select>";

constexpr std::string_view k_impact_button =
    "<button type=\"button\" id=\"lin-impact\" class=\"lin-primary\" title=\"What must run if the selected node or "
    "column changes\">Simulate impact</button>";

// Tests whether a snapshot number is present, not its value, so snapshot 0 still reads "plan
// against snapshot 0".
std::string status_pill(std::optional<std::uint64_t> based_on) {
  if (based_on) {
    return fmt::format(
        "<span class=\"pill-snap lin-status\" title=\"The overlay is the plan against this snapshot\"><span "
        "class=\"dot\"></span>plan against snapshot {}</span>",
        *based_on);
  }
  return "<span class=\"pill-snap lin-status\" title=\"Without recorded state there is no plan to compare with\"><span "
         "class=\"dot none\"></span>no recorded state</span>";
}

}  // namespace

// An HTML parser ends a script element at the first closing script tag, even inside a JSON string.
// Writing '<' as a JSON escape keeps such a tag from forming, and JSON.parse turns it back into
// the same character. In valid JSON a '<' can stand only inside a string, where that escape is
// allowed.
void append_script_json(std::string& out, std::string_view json) {
  // A replaced character grows from one byte to six. The extra sixteenth is a guess that saves
  // regrowth, not a limit: 1600 bytes get room for 20 replacements, and more just make the string
  // grow.
  out.reserve(out.size() + json.size() + json.size() / 16);
  // `done` is the first byte not yet copied. For the five bytes "a<b" with its quotes, the '<' is
  // found at 2, bytes 0 and 1 are copied, the escape is added and `done` becomes 3; the append
  // after the loop copies the rest. If '<' is the last byte, that append adds nothing.
  std::size_t done = 0;
  for (std::size_t at = json.find('<'); at != std::string_view::npos; at = json.find('<', done)) {
    out.append(json, done, at - done);
    out += "\\u003c";
    done = at + 1;
  }
  out.append(json, done, std::string_view::npos);
}

// Gives the graph text already escaped for a script element. lineage_page pastes its `graph`
// argument as it stands, so text handed to it must have been through this escaping first.
std::string graph_block(const nuv_lineage::exports::GraphDocument& document) {
  std::string compact;
  compact.reserve(128);
  document.append_compact_json(compact);
  std::string out;
  append_script_json(out, compact);
  return out;
}

// Both slots are pasted as raw HTML, so callers must pass finished markup, not plain text. An
// empty slot drops the control together with its line break, and the rest of the bar is unchanged.
std::string body(std::string_view overlay_slot, std::string_view impact_slot) {
  std::string out;
  out.reserve(2048);
  out += "<div class=\"lin\" id=\"lin\">\n"
         "<a class=\"lin-skip\" href=\"#lin-panel\">Skip to the selected node's details</a>\n"
         "<section class=\"lin-main\" aria-label=\"Lineage graph\">\n"
         "<div class=\"lin-bar\">\n"
         "<div class=\"lin-find\">\n"
         "<label class=\"lin-sel\" for=\"lin-search\"><span class=\"lin-muted\">search</span>"
         "<input id=\"lin-search\" type=\"search\" autocomplete=\"off\" spellcheck=\"false\" "
         "placeholder=\"model or column\" aria-label=\"Search model and column names\" role=\"combobox\" "
         "aria-autocomplete=\"list\" aria-expanded=\"false\" aria-controls=\"lin-results\"></label>\n"
         "<div id=\"lin-results\" role=\"listbox\" aria-label=\"Matching models and columns\"></div>\n"
         "</div>\n";
  if (!overlay_slot.empty()) {
    out += overlay_slot;
    out += "\n";
  }
  out += "<label class=\"lin-check\"><input type=\"checkbox\" id=\"lin-columns\"> Columns</label>\n"
         "<label class=\"lin-check\" title=\"Column view: also show inputs that shape rows (joins, filters, "
         "grouping)\"><input type=\"checkbox\" id=\"lin-indirect\" checked> Indirect edges</label>\n"
         "<button type=\"button\" id=\"lin-fit\" class=\"lin-fit\">Fit</button>\n";
  if (!impact_slot.empty()) {
    out += impact_slot;
    out += "\n";
  }
  out += "</div>\n"
         "<div class=\"lin-canvas\" id=\"lin-canvas\">\n"
         "<svg id=\"lin-svg\" role=\"group\" aria-label=\"Lineage graph: each node reads the nodes to its left\">"
         "<g id=\"lin-viewport\"><g id=\"lin-edges\"></g><g id=\"lin-nodes\"></g></g></svg>\n"
         "<div class=\"lin-legend\" id=\"lin-legend\"></div>\n"
         "<div class=\"lin-corner\"><span id=\"lin-stats\"></span>"
         "<label class=\"lin-check\" title=\"Show only the selection and what it connects to\">"
         "<input type=\"checkbox\" id=\"lin-focus\"> Focus on selection</label></div>\n"
         "</div>\n"
         "</section>\n"
         "<aside class=\"lin-panel\" id=\"lin-panel\" aria-label=\"Selected node\" tabindex=\"-1\"></aside>\n"
         "</div>";
  return out;
}

// Writes the overlay to text and passes it on with an empty source, so this form embeds the
// overlay in the page. The local text outlives the call that reads it.
std::string lineage_page(const dashboard::Shell& shell, std::string_view graph, const LineageOverlay& overlay,
                         const std::optional<std::string>& selected, std::uint64_t generation,
                         std::string_view graph_source) {
  std::string overlay_json;
  overlay.write(overlay_json);
  return lineage_page(shell, graph, PageOverlay{overlay_json, overlay.based_on, {}}, selected, generation, graph_source);
}

// The graph and the overlay are each either embedded or named by a data-src address, independently
// of one another. A non-empty source wins: the block is then left empty and the text passed beside
// it is ignored.
std::string lineage_page(const dashboard::Shell& shell, std::string_view graph, const PageOverlay& overlay,
                         const std::optional<std::string>& selected, std::uint64_t generation,
                         std::string_view graph_source) {
  nuv_core::json::Writer selection;
  // No selection becomes the JSON word null, while an empty name becomes an empty JSON string, so
  // the block holds valid JSON in both cases and the two stay distinct.
  if (selected) {
    selection.string(*selected);
  } else {
    selection.null();
  }
  const std::string selection_json = selection.take();

  const std::string_view dagre = assets::dagre_js();
  const std::string_view live = live_view_js();
  const std::string_view explorer = assets::lineage_js();
  std::string content;
  content.reserve(graph.size() + overlay.json.size() + dagre.size() + live.size() + explorer.size() + 4096);
  content += "<meta name=\"nuv-source\" content=\"api\">\n";
  content += body(k_overlay_picker, k_impact_button);
  // Inline scripts run as the parser reaches them, so the order matters: the markup and the layout
  // library come first, then the JSON blocks, then the live script, and the explorer last, when
  // everything before it is already in the document. The application/json blocks are data and
  // aren't run.
  content += "\n<script>";
  content += dagre;
  content += "</script>\n<script type=\"application/json\" id=\"nuv-graph\"";
  if (!graph_source.empty()) {
    content += " data-src=\"";
    page::append_attribute(content, graph_source);
    content += "\">";
  } else {
    content += ">";
    // Pasted without escaping, unlike the overlay and the selection below, because the graph has
    // to arrive escaped; escaping it here would mean scanning a large text for every page.
    content += graph;
  }
  content += "</script>\n<script type=\"application/json\" id=\"nuv-overlay\"";
  if (!overlay.source.empty()) {
    content += " data-src=\"";
    page::append_attribute(content, overlay.source);
    content += "\">";
  } else {
    content += ">";
    append_script_json(content, overlay.json);
  }
  content += "</script>\n<script type=\"application/json\" id=\"nuv-selected\">";
  append_script_json(content, selection_json);
  content += "</script>\n<script>";
  content += live;
  content += "</script>\n<script>";
  content += explorer;
  content += "</script>";

  std::string style;
  style.reserve(assets::lineage_css().size() + assets::state_css().size() + live_view_css().size());
  // Between rules of equal weight the later one wins, so changing the order of these sheets can
  // change the look of the page.
  style += assets::lineage_css();
  style += assets::state_css();
  style += live_view_css();

  page::PageFrame frame;
  frame.header_right = status_pill(overlay.based_on);
  frame.title = "Lineage";
  frame.style = style;
  frame.search = false;
  return page::layout(shell, frame, content, generation);
}

}  // namespace nuv_web::lineage
