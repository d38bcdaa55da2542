// The catalog page, written into one buffer: the filter form of the facets, the tools row, the
// node table with its sort links, the legends and the small inline script.

#include <nuv_web/catalog_page/catalog_page.hpp>

#include <nuv_web/page/layout.hpp>
#include <nuv_web/state_pages/blocks.hpp>

#include "page/dashboard_assets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nuv_web::catalog_page {

namespace {

using page::append_attribute;
using page::append_text;
namespace db = dashboard;
namespace cat = catalog;

// Writes the catalog page as HTML, appending piece by piece to one string. catalog_page has body
// write the filters, the tools row, the table, the pager and the legends, then hands the result to
// the shared layout. Values from the project or the URL go through append_text or
// append_attribute, while fixed words and markup are appended as they are. Sort and page links are
// made by changing a copy of the current query and passing it to catalog_link, so filters and
// search survive a click. The small public helpers here write pills, badges and links and read the
// page number.
constexpr std::string_view k_reuse_relation = "not checked by this plan; checked when a run starts";
constexpr std::string_view k_no_layers = "No layers: the project doesn't say.";

// One table header. The sort name goes into the link, and the description into the title or the
// spoken label.
struct Column {
  std::string_view header;
  std::string_view sort;  // empty: not sortable
  std::string_view description;
};

// The order must be that of the cells row writes, and the count must agree with the colspan of 8
// in the empty table. A sort name here has to be one from_pairs accepts, or its link would fall
// back to the default order.
constexpr std::array<Column, 8> k_columns{{
    {"Name", "name", "name"},
    {"Type", "type", "type"},
    {"Layer*", "layer", "layer (inferred)"},
    {"Material.", "materialized", "materialization"},
    {"Lineage", "lineage", "lineage confidence"},
    {"Next run", "decision", "next-run decision"},
    {"Health", "", "Health signals come later"},
    {"Last built", "last_built", "last successful build"},
}};

// The decision's word doubles as its CSS class, so renaming the word also affects the styling.
std::string_view pill_class(db::Decision decision) { return db::to_string(decision); }

std::string_view empty_facet_text(std::string_view key) {
  if (key == "layer") return "No layers";
  if (key == "tag") return "No tags in this project";
  return "None";
}

// The dot class and the text of the basis chip.
std::pair<std::string_view, std::string> basis(const cat::DecisionSource& decisions) {
  // An error outranks the store state, so a state that looks fine can't hide it.
  if (decisions.error) return {"dot none", "decisions unknown: " + *decisions.error};
  switch (decisions.state) {
    case db::StoreState::Recorded:
      // A recorded state without a snapshot number leaves the switch and ends as "decisions
      // unknown".
      if (decisions.based_on) return {"dot", fmt::format("decisions against snapshot {}", *decisions.based_on)};
      break;
    case db::StoreState::NoRuns: return {"dot none", "no run recorded: every node is never built"};
    case db::StoreState::NoStore: return {"dot none", "no state store: every node is never built"};
    case db::StoreState::Unreadable: return {"dot none", "the state store can't be read: decisions unknown"};
    case db::StoreState::ProjectUnreadable: break;
  }
  return {"dot none", "decisions unknown"};
}

// Makes a facet word usable as a class name: "n/a" becomes "na", and words without a slash are
// unchanged.
std::string without_slashes(std::string_view word) {
  std::string out;
  for (const char c : word) {
    if (c != '/') out += c;
  }
  return out;
}

// Each value is a checkbox named after the facet key. Submitting the form therefore repeats the
// key once per checked box, as in type=model&type=seed, which is the form from_pairs reads.
void facet(std::string& out, const cat::Facet& facet) {
  out += "<fieldset data-facet=\"";
  append_attribute(out, facet.key);
  out += "\"><legend>";
  append_text(out, facet.label);
  out += "</legend>";
  if (facet.values.empty()) {
    out += "<span class=\"f-empty\">";
    out += empty_facet_text(facet.key);
    out += "</span>";
  }
  for (std::size_t index = 0; index < facet.values.size(); ++index) {
    const cat::FacetValue& value = facet.values[index];
    out += "<label class=\"";
    // Greys nothing out by itself: the box stays usable, and the class only tells the style sheet
    // that the count is 0.
    if (value.count == 0) out += "zero";
    out += "\"><input type=\"checkbox\" id=\"f-";
    append_attribute(out, facet.key);
    // The position within the facet makes the id unique, for instance "f-type-0", without putting
    // the value into it.
    out += fmt::format("-{}\" name=\"", index);
    append_attribute(out, facet.key);
    out += "\" value=\"";
    append_attribute(out, value.value);
    out += "\"";
    if (value.selected) out += " checked";
    out += ">";
    // Lineage and decision values get a coloured mark whose class comes from the value, as in the
    // badges and pills of the table.
    if (facet.key == "lineage") {
      out += "<span class=\"cdot ";
      append_attribute(out, without_slashes(value.value));
      out += "\"></span>";
    } else if (facet.key == "decision") {
      out += "<span class=\"sw ";
      append_attribute(out, value.value);
      out += "\"></span>";
    }
    out += "<span class=\"f-label\">";
    append_text(out, value.label);
    out += fmt::format("</span><span class=\"count\">{}</span></label>", value.count);
  }
  if (facet.note) {
    out += "<span class=\"f-note\">";
    append_text(out, *facet.note);
    out += "</span>";
  }
  out += "</fieldset>";
}

void header_cell(std::string& out, const Column& column, const cat::CatalogQuery& query) {
  // A column without a sort name becomes a plain header whose description is shown as a title.
  if (column.sort.empty()) {
    out += "<th title=\"";
    append_attribute(out, column.description);
    out += "\">";
    append_text(out, column.header);
    out += "</th>";
    return;
  }
  const bool current = query.sort == column.sort;
  cat::CatalogQuery target = query;
  target.sort = std::string(column.sort);
  // Clicking the current column reverses it, and any other column starts ascending. With name
  // ascending, the Name link asks for descending and the Type link for type ascending. The page
  // number isn't part of the query, so each of these links leads back to the first page.
  target.descending = current && !query.descending;
  out += "<th";
  if (current) out += query.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"";
  out += "><a href=\"";
  append_attribute(out, catalog_link(target));
  out += "\"";
  if (current) out += " class=\"on\"";
  // The name a reader hears begins with the header they see, so a spoken "click Materialized" finds it.
  out += " aria-label=\"";
  append_attribute(out, column.header);
  out += ": sort by ";
  append_attribute(out, column.description);
  out += "\">";
  append_text(out, column.header);
  out += "<span class=\"arrow\" aria-hidden=\"true\">";
  // A double arrow marks a column that isn't the current sort; otherwise the arrow shows the
  // present direction, not the one a click leads to. It is hidden from screen readers, which get
  // aria-sort instead.
  out += !current ? "\u2195" : query.descending ? "\u2193" : "\u2191";
  out += "</span></a></th>";
}

void optional_cell(std::string& out, const std::optional<std::string>& value) {
  out += "<td>";
  if (value) {
    append_text(out, *value);
  } else {
    out += "<span class=\"na\">n/a</span>";
  }
  out += "</td>";
}

// Writes the eight cells in the order of k_columns. The health cell is a fixed placeholder and
// doesn't depend on the row.
void row(std::string& out, const cat::CatalogRow& row) {
  out += "<tr data-node=\"";
  append_attribute(out, row.id);
  out += "\"><td class=\"name\"><span class=\"bar ";
  append_attribute(out, row.resource_type);
  out += "\"></span><a class=\"mono\" href=\"";
  append_attribute(out, row.href);
  out += "\" title=\"";
  append_attribute(out, row.id);
  out += "\">";
  append_text(out, row.name);
  out += "</a></td><td>";
  append_text(out, row.type_label);
  out += "</td>";
  optional_cell(out, row.layer);
  optional_cell(out, row.materialization);
  out += "<td>";
  out += confidence_badge(row.lineage);
  out += "</td><td>";
  out += small_pill(row.decision);
  out += "</td><td><span class=\"placeholder faint\" title=\"Health signals come later\">[n]</span></td><td "
         "class=\"last\">";
  if (!row.last_build) {
    out += "<span class=\"never\">never built</span>";
  } else {
    const cat::BuildRef& build = *row.last_build;
    // A build without a snapshot number shows "?", so the cell keeps its shape of snapshot and
    // run.
    const std::string snapshot = build.snapshot ? fmt::format("{}", *build.snapshot) : std::string("?");
    out += "<span class=\"mono\" title=\"";
    append_attribute(out, fmt::format("snapshot {}, run {}, finished {}", snapshot, build.run_id,
                                      nuv_core::state::to_string(build.built_at)));
    out += "\">";
    out += snapshot;
    out += " \u00b7 ";
    append_text(out, build.short_run_id);
    out += "</span>";
  }
  out += "</td></tr>";
}

// The query's link to another page of its rows: the first page is the query's own link.
std::string page_link(const cat::CatalogQuery& query, std::size_t page) {
  std::string link = catalog_link(query);
  // The first parameter needs "?" and later ones "&". Page 2 of the bare catalog is
  // "catalog?page=2", and with a sort it is "catalog?sort=type&page=2".
  if (page > 1) link += fmt::format("{}page={}", link.find('?') == std::string::npos ? '?' : '&', page);
  return link;
}

// "Rows {first}–{last} of {count}, page {n} of {pages}", then the links to the pages before and
// after this one.
void pager(std::string& out, const cat::CatalogDocument& view) {
  // The division rounds up, so a last page that is only partly full still counts.
  const std::size_t pages = (view.matched + k_rows_per_page - 1) / k_rows_per_page;
  // first is a zero-based row position, so this relies on the document having been cut into pages
  // of k_rows_per_page. At a size of 20, first = 40 would give page 3.
  const std::size_t page = view.first / k_rows_per_page + 1;
  out += fmt::format(
      "<nav class=\"cat-legend\" aria-label=\"Pages of the table\"><span>Rows {}\u2013{} of {}, page {} of {}</span>",
      view.first + 1, view.first + view.rows.size(), view.matched, page, pages);
  if (page > 1) {
    out += "<a href=\"";
    append_attribute(out, page_link(view.query, page - 1));
    out += "\" rel=\"prev\">\u2039 Previous page</a>";
  }
  if (page < pages) {
    out += "<a href=\"";
    append_attribute(out, page_link(view.query, page + 1));
    out += "\" rel=\"next\">Next page \u203a</a>";
  }
  out += "</nav>";
}

// The form covers only the filter column, and the search box sits outside it. Both still submit
// together, because the box names the form in its form attribute.
void body(std::string& out, const cat::CatalogDocument& view) {
  out += "<div class=\"catalog\"><aside class=\"filters\" aria-label=\"Filters\"><form id=\"facets\" method=\"get\" "
         "action=\"catalog\"><div class=\"f-head\"><h2>Filters</h2><a href=\"catalog\">Clear all</a></div>";
  for (const cat::Facet& one : view.facets) facet(out, one);
  // The sort and the direction have no visible field, so hidden inputs carry them through a
  // submit. Without them, applying a filter would reset the order. The default sort is left out to
  // keep the URL short.
  if (view.query.sort != "name") {
    out += "<input type=\"hidden\" name=\"sort\" value=\"";
    append_attribute(out, view.query.sort);
    out += "\">";
  }
  if (view.query.descending) out += "<input type=\"hidden\" name=\"desc\" value=\"1\">";
  out += "<button class=\"btn apply\" type=\"submit\">Apply</button></form></aside>";
  out += "<section class=\"cat-main\" aria-label=\"Nodes\">";
  out += "<div class=\"cat-tools\"><label class=\"cat-search\">";
  out += page::search_icon();
  out += "<input id=\"catq\" form=\"facets\" name=\"q\" value=\"";
  if (view.query.search) append_attribute(out, *view.query.search);
  // The shown number is written twice, as text and in data-shown. It is the count of matches over
  // all pages, and the total is the count before filtering.
  out += fmt::format(
      "\" aria-label=\"Search node names\" placeholder=\"Search names\" autocomplete=\"off\"><kbd>/</kbd></label><span "
      "class=\"muted\" data-shown=\"{0}\">{0} of {1} nodes</span>",
      std::max<std::uint64_t>(view.matched, view.rows.size()), view.total);
  // The first part is a fixed class name and goes out as it is. The second can contain an error
  // message, so it is escaped.
  const auto [dot, text] = basis(view.decisions);
  out += "<span class=\"cat-basis\"><span class=\"";
  out += dot;
  out += "\"></span>";
  append_text(out, text);
  out += "</span></div>";
  if (!view.decisions.warnings.empty()) {
    out += "<ul class=\"warnings\">";
    for (const std::string& warning : view.decisions.warnings) {
      out += "<li>";
      append_text(out, warning);
      out += "</li>";
    }
    out += "</ul>";
  }
  out += "<div class=\"cat-table\"><table class=\"cat\"><thead><tr>";
  for (const Column& column : k_columns) header_cell(out, column, view.query);
  out += "</tr></thead><tbody>";
  for (const cat::CatalogRow& one : view.rows) row(out, one);
  if (view.rows.empty()) {
    out += "<tr><td colspan=\"8\" class=\"none\">";
    // Tells an empty result apart from an empty catalog: with a total above 0 the filters removed
    // everything, otherwise there was nothing to show.
    out += view.total > 0 ? "No node matches these filters."
                          : "No nodes: the project's artifacts list none, or couldn't be read.";
    out += "</td></tr>";
  }
  out += "</tbody></table></div>";
  // The pager appears only when some matches are not on this page, so a result that fits in one
  // page has none.
  if (view.matched > view.rows.size()) pager(out, view);
  out += "<div class=\"cat-legend\"><span><span class=\"pill build\">BUILD</span>will run</span><span><span "
         "class=\"pill reuse\">REUSE</span>unchanged; its relation isn't checked by this plan (it is when a run "
         "starts)</span><span><span class=\"pill never_built\">NEVER BUILT</span>no recorded build: builds</span><span>"
         "<span class=\"pill unknown\">UNKNOWN</span>not known: see why</span><span class=\"right\">Last built: snapshot "
         "\u00b7 run</span></div>";
  out += "<div class=\"cat-legend\"><span><b>Layer*</b></span><span>";
  append_text(out, view.layer_source ? std::string_view(*view.layer_source) : k_no_layers);
  out += "</span></div><div class=\"cat-legend\"><span><b>Health</b></span><span><span class=\"placeholder "
         "faint\">[n]</span>health signals from run, test and freshness evidence come later</span></div>";
  // The script's text is appended raw, since a browser doesn't decode HTML escapes inside a script
  // element.
  out += "</section></div><script>";
  out += assets::catalog_js();
  out += "</script>";
}

}  // namespace

// Unknown leaves the switch and shares the final return, so a value outside the enum is labelled
// UNKNOWN as well.
std::string_view pill_label(db::Decision decision) {
  switch (decision) {
    case db::Decision::Build: return "BUILD";
    case db::Decision::Reuse: return "REUSE";
    case db::Decision::NeverBuilt: return "NEVER BUILT";
    case db::Decision::Unknown: break;
  }
  return "UNKNOWN";
}

// A reused node gets an added note that its relation hasn't been checked by this plan. Other
// decisions show their summary as it stands.
std::string pill_title(const db::NodeDecision& decision) {
  if (decision.decision == db::Decision::Reuse) return fmt::format("{}; its relation is {}", decision.summary, k_reuse_relation);
  return decision.summary;
}

std::string small_pill(const db::NodeDecision& decision) {
  std::string out = "<span class=\"pill ";
  out += pill_class(decision.decision);
  out += "\" title=\"";
  append_attribute(out, pill_title(decision));
  out += "\">";
  out += pill_label(decision.decision);
  out += "</span>";
  return out;
}

// Text and class come from the same word but differ for a node without lineage: the text reads
// "n/a" and the dot gets the class "na".
std::string confidence_badge(cat::LineageConfidence confidence) {
  const std::string_view word = cat::facet_word(confidence);
  std::string out = "<span class=\"conf\"><span class=\"cdot ";
  out += without_slashes(word);
  out += "\"></span>";
  append_text(out, word);
  out += "</span>";
  return out;
}

// Encodes pairs the way a browser submits a form, so links and submitted filters look alike: q
// with "a b&c" becomes "q=a+b%26c". This differs from encode_id, which writes a space as "%20" and
// keeps "~".
std::string form_encoded(const cat::QueryPairs& pairs) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  const auto encode = [&out, hex](std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // The high four bits give the first hex digit and the low four the second, so the byte
        // 0x26 is written as "%26". Working on an unsigned byte keeps both indexes within 0 to 15.
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
      }
    }
  };
  for (const auto& [key, value] : pairs) {
    // An empty buffer marks the first pair. This holds even for empty keys and values, since every
    // pair adds at least "=".
    if (!out.empty()) out += '&';
    encode(key);
    out += '=';
    encode(value);
  }
  return out;
}

// The link is relative, and the default query gives plain "catalog" with no "?". page_link depends
// on this when it picks its separator.
std::string catalog_link(const cat::CatalogQuery& query) {
  const cat::QueryPairs pairs = query.to_pairs();
  if (pairs.empty()) return "catalog";
  return "catalog?" + form_encoded(pairs);
}

std::string_view style_sheet() { return assets::catalog_css(); }

std::size_t page_number(std::optional<std::string_view> value) {
  // Nine digits at most keep the number at or below 999,999,999, so the sum below can't overflow.
  if (!value || value->empty() || value->size() > 9) return 1;
  std::size_t number = 0;
  for (const char digit : *value) {
    if (digit < '0' || digit > '9') return 1;
    number = number * 10 + static_cast<std::size_t>(digit - '0');
  }
  // Anything unusable, 0 included, means page 1, while "007" reads as 7. A number past the last
  // page is allowed here and is clamped in catalog_of.
  return number == 0 ? 1 : number;
}

std::string catalog_page(const db::Shell& shell, const cat::CatalogDocument& view, std::uint64_t generation) {
  std::string out;
  // Reserving up front saves repeated growth while the many small pieces are appended. A larger
  // page still works, as the string grows when needed.
  out.reserve(32 * 1024);
  body(out, view);
  page::PageFrame frame;
  frame.crumbs = state_pages::crumbs({{"Catalog", "catalog"}, {"Models", std::nullopt}}, false);
  frame.title = "Catalog";
  frame.root = "";
  frame.style = assets::catalog_css();
  frame.script = "";
  frame.current_item = "models";
  frame.search = false;
  return page::layout(shell, frame, out, generation);
}

}  // namespace nuv_web::catalog_page
