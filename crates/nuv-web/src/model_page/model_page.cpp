// The model page: the header with the node's pill, chips, actions and facts, the tabs, and the
// sections of the selected tab, each written straight into one buffer; and the not-found page.

#include <nuv_web/model_page/model_page.hpp>

#include <nuv_web/catalog_page/catalog_page.hpp>
#include <nuv_web/page/layout.hpp>
#include <nuv_web/state_pages/blocks.hpp>
#include <nuv_web/state_pages/run_blocks.hpp>

#include "page/dashboard_assets.hpp"

#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nuv_web::model_page {

namespace {

using page::append_attribute;
using page::append_text;
namespace db = dashboard;
namespace cat = catalog;

// Builds the HTML of a node's page by appending to one string: the header with its tab bar, then
// the body of the one selected tab, then the page's script. tab() turns the requested key into one
// that can be shown, and model_page picks the function for that tab by the same key. Text from the
// project is escaped as it is appended, while fixed text and markup from helpers goes in as it is.
// The finished content is wrapped by page::layout, with links written relative to one level below
// the root.
constexpr std::string_view k_cube_icon =
    "<svg width=\"28\" height=\"28\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.75\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\"><path d=\"M21 16V8a2 2 0 0 0-1-1.7l-7-4a2 "
    "2 0 0 0-2 0l-7 4A2 2 0 0 0 3 8v8a2 2 0 0 0 1 1.7l7 4a2 2 0 0 0 2 0l7-4a2 2 0 0 0 1-1.7z\"/><path d=\"M3.3 7 12 "
    "12l8.7-5M12 22V12\"/></svg>";

constexpr std::string_view k_warehouse_title =
    "Where the project's manifest says the relation is, in the warehouse's own UI. NUV hasn't checked that it exists.";

constexpr std::string_view k_offline_note =
    "Reuse is decided offline: a reused node's relation isn't checked by this plan (it is when a run starts).";

// The key stands in the `?tab=` link and in data-tab. A tab that isn't available is drawn as
// planned, without a link, and tab() doesn't select it.
struct Tab {
  std::string_view key;
  std::string_view label;
  bool available;
};

// The order here is the order on the page. A key made available also needs its branch in
// model_page, or it shows the overview.
constexpr std::array<Tab, 8> k_tabs{{
    {"overview", "Overview", true},
    {"code", "Code", true},
    {"columns", "Columns", true},
    {"lineage", "Lineage", true},
    {"state", "State", true},
    {"tests", "Tests", true},
    {"relationships", "Relationships", false},
    {"usage", "Usage", false},
}};

// The switch has no default, so the compiler can warn when a new decision isn't handled. Unknown
// falls through to the return at the end.
std::string_view state_label(db::Decision decision) {
  switch (decision) {
    case db::Decision::Build: return "Build";
    case db::Decision::Reuse: return "Reuse";
    case db::Decision::NeverBuilt: return "Build (never built)";
    case db::Decision::Unknown: break;
  }
  return "Unknown";
}

// Derived from the decision alone; nothing is looked up in the warehouse for it.
std::string_view relation_text(db::Decision decision) {
  switch (decision) {
    case db::Decision::Build:
    case db::Decision::NeverBuilt: return "not needed: it builds";
    case db::Decision::Reuse: return "not checked by this plan; checked when a run starts";
    case db::Decision::Unknown: break;
  }
  return "unknown";
}

// Writes the full timestamp three times: for machines, as the title and as the visible text. It
// can therefore be read even if no script acts on data-relative.
void time_element(std::string& out, nuv_core::state::Timestamp at) {
  const std::string text = nuv_core::state::to_string(at);
  out += "<time datetime=\"";
  append_attribute(out, text);
  out += "\" title=\"";
  append_attribute(out, text);
  out += "\" data-relative>";
  append_text(out, text);
  out += "</time>";
}

// A node without a page of its own becomes a span with the same class and title. The closing tag
// is chosen by the same test as the opening one, and the two must agree.
void node_reference(std::string& out, const cat::NodeLink& link) {
  if (link.href) {
    out += "<a class=\"mono\" href=\"../";
    append_attribute(out, *link.href);
    out += "\" title=\"";
  } else {
    out += "<span class=\"mono\" title=\"";
  }
  append_attribute(out, link.id);
  out += "\">";
  append_text(out, link.name);
  out += link.href ? "</a>" : "</span>";
}

// The text is appended unescaped, so it has to be fixed text, as it is in the calls here; the href
// is escaped.
void relative_link(std::string& out, std::string_view href, std::string_view text) {
  out += "<a href=\"../";
  append_attribute(out, href);
  out += "\">";
  out += text;
  out += "</a>";
}

// Treats a missing text and one of white space alike. When it returns false the text is there, and
// callers dereference it on that ground.
bool blank(const std::optional<std::string>& text) {
  return !text || nuv_core::text::trim_white_space(*text).empty();
}

void chip(std::string& out, std::string_view title, std::string_view text) {
  out += "<span class=\"tagchip\" title=\"";
  append_attribute(out, title);
  out += "\">";
  append_text(out, text);
  out += "</span>";
}

// The label gives the decision and the text after it what the next run does. The two decisions
// with a fixed wording come first; otherwise the first reason's label is used, or plain "next run"
// if there is no reason.
void big_pill(std::string& out, const db::NodeDecision& decision) {
  std::string next;
  if (decision.decision == db::Decision::NeverBuilt) {
    next = "builds next run";
  } else if (decision.decision == db::Decision::Unknown) {
    next = "next run unknown";
  } else if (!decision.reasons.empty()) {
    next = "next run \u00b7 " + decision.reasons.front().label;
  } else {
    next = "next run";
  }
  out += "<span class=\"pill big ";
  // The decision's name doubles as the CSS class, so renaming one changes the look of the pill.
  out += db::to_string(decision.decision);
  out += "\" title=\"";
  append_attribute(out, catalog_page::pill_title(decision));
  out += "\">";
  out += catalog_page::pill_label(decision.decision);
  out += ' ';
  append_text(out, next);
  out += "</span>";
}

// Expects a key that tab() has already resolved. It leaves no element open, so the body can follow
// directly.
void header(std::string& out, const cat::NodeDocument& view, std::string_view tab_key) {
  out += "<div class=\"model-head\"><div class=\"mh-row\"><span class=\"cube\">";
  out += k_cube_icon;
  out += "</span><h1 class=\"mono\" title=\"";
  append_attribute(out, view.id);
  out += "\">";
  append_text(out, view.name);
  out += "</h1>";
  big_pill(out, view.decision);
  chip(out, "Type", view.type_label);
  if (view.materialization) chip(out, "Materialization", *view.materialization);
  // The title says where the layer came from if that is known, and just "Layer" if not.
  if (view.layer) chip(out, view.layer_source ? std::string_view(*view.layer_source) : "Layer", *view.layer);
  for (const std::string& tag : view.tags) chip(out, "Tag", "#" + tag);
  out += "<span class=\"mh-actions\">";
  // The button comes back as markup and isn't escaped again here.
  out += state_pages::warehouse_link_button(view.relation_link, "btn", k_warehouse_title);
  out += "<a class=\"btn\" href=\"../";
  append_attribute(out, view.links.lineage);
  out += "\">View lineage</a><button class=\"btn\" id=\"copylink\" type=\"button\" hidden>Copy link</button></span></div>"
         "<div class=\"mh-meta\">";

  if (view.relation) {
    out += "<span>Relation <code class=\"fg\">";
    append_text(out, *view.relation);
    out += "</code>";
    // The relation's name is shown in either case; the remark about its expected location is added
    // when there is a URL for it.
    if (view.relation_link.relation_url) {
      out += " <span class=\"muted\" title=\"";
      append_attribute(out, k_warehouse_title);
      out += "\">expected location</span>";
    }
    out += "</span>";
  }
  const std::string reason = state_pages::missing_link_reason(view.relation_link);
  // An empty reason means there is nothing to explain, so no element is written.
  if (!reason.empty()) {
    out += "<span class=\"nolink\" data-state=\"no_relation_link\">";
    out += state_pages::inline_code(reason);
    out += "</span>";
  }
  out += "<span>Last successful build ";
  if (!view.last_build) {
    out += "<span class=\"fg\">never</span>";
  } else {
    const cat::BuildRef& build = *view.last_build;
    out += "<span class=\"fg\">";
    // The snapshot is optional: with snapshot 7 the line begins "snapshot 7", and without one it
    // begins with the run.
    if (build.snapshot) out += fmt::format("snapshot {} \u00b7 ", *build.snapshot);
    out += "run <span class=\"mono\" title=\"";
    append_attribute(out, build.run_id);
    out += "\">";
    append_text(out, build.short_run_id);
    out += "</span> \u00b7 ";
    time_element(out, build.built_at);
    out += "</span>";
  }
  out += "</span>";
  if (view.file) {
    out += "<span>File <code class=\"fg\">";
    append_text(out, *view.file);
    out += "</code></span>";
  }

  out += "</div><nav class=\"tabs\" aria-label=\"Sections of this node\">";
  for (const Tab& tab : k_tabs) {
    if (tab.available) {
      // A link made of the query alone keeps the current path, so the same markup serves each
      // node.
      out += "<a href=\"?tab=";
      out += tab.key;
      out += "\"";
      // The keys are distinct and tab_key is one of the available ones, so exactly one tab is
      // marked as current.
      if (tab.key == tab_key) out += " aria-current=\"page\"";
      out += " data-tab=\"";
      out += tab.key;
      out += "\">";
      out += tab.label;
      out += "</a>";
    } else {
      out += "<span class=\"tab-planned\" title=\"";
      out += tab.label;
      out += " is planned\" data-tab=\"";
      out += tab.key;
      out += "\">";
      out += tab.label;
      out += "<span class=\"chip\">Planned</span></span>";
    }
  }
  out += "</nav></div>";
}

void description_card(std::string& out, const cat::NodeDocument& view) {
  out += "<section class=\"card\" aria-label=\"Description\"><h2>Description</h2>";
  if (blank(view.description)) {
    out += "<p class=\"desc muted\">No description.</p>";
  } else {
    out += "<p class=\"desc\">";
    append_text(out, *view.description);
    out += "</p>";
  }
  out += "</section>";
}

// Puts the separator between texts, not after the last, and gives an empty string for an empty
// list. Nothing is escaped here; the callers escape the result.
std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index > 0) out += separator;
    out += texts[index];
  }
  return out;
}

// Writes one of three forms: unknown when no type is recorded, a type marked as declared, or a
// type from the warehouse catalog. A source other than Declared is treated as the catalog.
void type_cell(std::string& out, const cat::ColumnView& column) {
  if (!column.data_type) {
    out += "<span class=\"unknown-type\" title=\"Not in the artifacts: generate the warehouse catalog, or declare a data "
           "type\">unknown</span>";
    return;
  }
  if (column.type_source == cat::TypeSource::Declared) {
    out += "<span class=\"mono\" title=\"Declared in the project; not checked against the warehouse\">";
    append_text(out, *column.data_type);
    out += " <span class=\"muted\">(declared)</span></span>";
    return;
  }
  const std::string source = column.type_as_of
                                 ? fmt::format("From the warehouse catalog, as of {}", *column.type_as_of)
                                 : std::string("From the warehouse catalog, as of when it was written");
  out += "<span class=\"mono\" title=\"";
  append_attribute(out, source);
  out += "\">";
  append_text(out, *column.data_type);
  out += "</span>";
}

// `full` chooses between the six-column table of the Columns tab and the three-column one of the
// overview. The head and the row code below each branch on it, so a column added to one must be
// added to the other.
void columns_card(std::string& out, const cat::NodeDocument& view, bool full) {
  out += fmt::format(
      "<section class=\"card\" aria-label=\"Columns\"><div class=\"card-head\"><h2>Columns <span class=\"muted "
      "count\">{}</span></h2><input id=\"colfilter\" class=\"colfilter\" aria-label=\"Filter columns\" "
      "placeholder=\"Filter columns\" autocomplete=\"off\" hidden></div>",
      view.columns.size());
  // This path leaves early and so closes the section itself.
  if (view.columns.empty()) {
    out += "<p class=\"muted\">No columns are known: the artifacts list none for this node.</p></section>";
    return;
  }
  out += full ? "<table class=\"cols full\"><thead><tr><th>Column</th><th>Type</th><th>Description</th><th>Tests</th>"
                "<th>Constraints</th><th>Computed from</th></tr></thead><tbody>"
              : "<table class=\"cols\"><thead><tr><th>Column</th><th>Description</th><th>Tests \u00b7 lineage</th></tr>"
                "</thead><tbody>";
  bool inferred_note = false;
  for (const cat::ColumnView& column : view.columns) {
    // The cell contents are made as escaped markup first, so that both table forms can append them
    // as they are.
    std::string name;
    append_text(name, column.name);
    if (column.possibly_stale) {
      name += " <span class=\"stale\" title=\"Only the warehouse catalog lists it; the project and the lineage of its "
              "current code don't, so it may have been dropped since\">possibly dropped</span>";
    }
    std::string description;
    if (!blank(column.description)) append_text(description, *column.description);
    std::string tests;
    append_text(tests, joined(column.tests, " \u00b7 "));
    std::string lineage;
    if (!column.upstream.empty()) {
      append_text(lineage, joined(column.upstream, ", "));
      // Set inside the test for upstream columns, so the note under the table appears only if at
      // least one row carries the mark.
      if (column.upstream_inferred) {
        lineage += " <span class=\"inferred\" title=\"Not parsed from the code: inferred\">inferred</span>";
        inferred_note = true;
      }
    }
    out += "<tr data-column=\"";
    // Holds the bare column name, without the "possibly dropped" mark that the visible cell may
    // contain.
    append_attribute(out, column.name);
    out += "\"><td class=\"mono\">";
    out += name;
    if (full) {
      out += "</td><td>";
      type_cell(out, column);
      out += "</td><td class=\"muted\">";
      out += description;
      out += "</td><td>";
      out += tests;
      out += "</td><td>";
      append_text(out, joined(column.constraints, " \u00b7 "));
      out += "</td><td class=\"muted\">";
      out += lineage;
    } else {
      out += "</td><td class=\"muted\">";
      out += description;
      out += "</td><td class=\"muted meta\">";
      // The compact form puts tests and lineage in one cell, so an empty one leaves out its span;
      // the full form keeps an empty cell to hold the columns in line.
      if (!column.tests.empty()) out += "<span>" + tests + "</span>";
      if (!lineage.empty()) out += "<span>" + lineage + "</span>";
    }
    out += "</td></tr>";
  }
  out += "</tbody></table>";
  if (full) {
    out += "<p class=\"f-note\">A type is only shown when the artifacts record it: from the warehouse catalog, or "
           "declared in the project (marked declared).";
    // The note gives the date of the first column that has one. Each catalog type also has its own
    // date in its title.
    const auto dated = std::find_if(view.columns.begin(), view.columns.end(),
                                    [](const cat::ColumnView& column) { return column.type_as_of.has_value(); });
    if (dated != view.columns.end()) {
      out += " Warehouse types are as of its catalog, written ";
      append_text(out, *dated->type_as_of);
      out += ".";
    }
    out += "</p>";
  }
  if (inferred_note) {
    out += "<p class=\"f-note\">Column lineage marked inferred wasn't parsed from the code; it may be incomplete or "
           "wrong.</p>";
  }
  out += "</section>";
}

// Shows at most four nodes and counts the rest: six nodes give four and "+2 more", four give no
// count. `empty` is fixed text and is appended unescaped.
void mini_column(std::string& out, const std::vector<cat::NodeLink>& nodes, std::string_view empty) {
  out += "<span class=\"mini-col\">";
  if (nodes.empty()) {
    out += "<span class=\"muted mini-none\">";
    out += empty;
    out += "</span>";
  }
  for (std::size_t index = 0; index < nodes.size() && index < 4; ++index) {
    out += "<span class=\"mini-node\">";
    node_reference(out, nodes[index]);
    out += "</span>";
  }
  if (nodes.size() > 4) out += fmt::format("<span class=\"muted\">+{} more</span>", nodes.size() - 4);
  out += "</span>";
}

// Lays out two stacks: the description and the compact columns on one side, the state and the
// nearest lineage on the other. The State and Lineage tabs show the same facts at more length.
void overview_tab(std::string& out, const cat::NodeDocument& view) {
  out += "<div class=\"model-grid\"><div class=\"stack\">";
  description_card(out, view);
  columns_card(out, view, false);
  out += "</div><div class=\"stack\">";
  out += "<section class=\"card\" aria-label=\"State\"><h2>State</h2><div class=\"kv\"><span class=\"muted\">Next "
         "run</span><span class=\"next ";
  out += db::to_string(view.decision.decision);
  out += "\">";
  out += state_label(view.decision.decision);
  // The reason may name a node longer than the card is wide: cut after two lines, whole in the title.
  out += "</span></div><div class=\"kv\"><span class=\"muted\">Because</span><span class=\"reason\" title=\"";
  append_attribute(out, view.decision.summary);
  out += "\">";
  append_text(out, view.decision.summary);
  out += "</span></div><div class=\"kv\"><span class=\"muted\">Relation</span><span>";
  out += relation_text(view.decision.decision);
  out += "</span></div>";
  relative_link(out, view.links.why, "Why this decision");
  out += "</section>";
  out += "<section class=\"card\" aria-label=\"Lineage\"><h2>Lineage</h2><div class=\"mini\">";
  mini_column(out, view.upstream, "no parents");
  out += "<span class=\"arrow\">\u2192</span><span class=\"mini-node self mono\">";
  append_text(out, view.name);
  out += "</span><span class=\"arrow\">\u2192</span>";
  mini_column(out, view.downstream, "no children");
  out += "</div>";
  relative_link(out, view.links.lineage, "Expand");
  out += "</section></div></div>";
}

// Shows the code as written, escaped. For compiled code it writes just the reason for leaving it
// out, so the page never carries that text.
void code_tab(std::string& out, const cat::NodeDocument& view) {
  out += "<div class=\"stack\">";
  if (!view.code.raw) {
    out += "<section class=\"card\" aria-label=\"Code\"><h2>Code</h2><p class=\"muted\">The artifacts carry no code for "
           "this node (a seed is loaded from its file).</p></section>";
  } else {
    out += "<section class=\"card\" aria-label=\"Code\"><div class=\"card-head\"><h2>Code</h2><span class=\"muted\">";
    // The language is named when it is known, with "code" in its place otherwise.
    append_text(out, view.code.language ? std::string_view(*view.code.language) : "code");
    out += ", as written</span></div><pre class=\"code\"><code>";
    append_text(out, *view.code.raw);
    out += "</code></pre></section><section class=\"card\" aria-label=\"Compiled code\"><h2>Compiled</h2><p "
           "class=\"muted\">Not shown: compiled code can contain resolved secrets (from environment variables, "
           "variables or macros). It is in the project's <code>target/compiled/</code> folder on the machine that "
           "compiled it.</p></section>";
  }
  out += "</div>";
}

// Shows the next run's decision with its reasons beside the last successful build. The reasons are
// listed in the order given; with none, the summary stands in for them.
void state_tab(std::string& out, const cat::NodeDocument& view) {
  out += "<div class=\"model-grid\"><div class=\"stack\"><section class=\"card\" aria-label=\"Next run\"><div "
         "class=\"card-head\"><h2>Next run</h2>";
  out += catalog_page::small_pill(view.decision);
  out += "</div>";
  if (!view.decision.reasons.empty()) {
    out += "<ol class=\"reasons\">";
    for (const db::DecisionReason& reason : view.decision.reasons) {
      // The title shows the label as a code, with spaces turned into underscores: a label "never
      // built" would give "never_built".
      std::string code = reason.label;
      std::replace(code.begin(), code.end(), ' ', '_');
      out += "<li><code title=\"";
      append_attribute(out, code);
      out += "\">";
      append_text(out, reason.label);
      out += "</code> ";
      append_text(out, reason.message);
      out += "</li>";
    }
    out += "</ol>";
  } else {
    out += "<p>";
    append_text(out, view.decision.summary);
    out += "</p>";
  }
  std::string note;
  // An error is looked at first, so a plan that failed isn't described as made, even if a snapshot
  // to compare with is set.
  if (view.decisions.error) {
    note = "The plan couldn't be made: " + *view.decisions.error;
  } else if (view.decisions.based_on) {
    note = fmt::format("From the plan against snapshot {}, made offline for this request (nuv state plan).",
                       *view.decisions.based_on);
  } else {
    note = "No plan: nothing is recorded to compare with.";
  }
  out += "<div class=\"kv\"><span class=\"muted\">Relation</span><span>";
  out += relation_text(view.decision.decision);
  out += "</span></div><p class=\"f-note\">";
  // The note can contain the text of an error, so it is escaped here as a whole.
  append_text(out, note);
  out += "</p>";
  // Said for a reused node alone, since a node that builds doesn't need its relation to be there
  // already.
  if (view.decision.decision == db::Decision::Reuse) {
    out += "<p class=\"f-note\">";
    out += k_offline_note;
    out += "</p>";
  }
  relative_link(out, view.links.why, "Why this decision");
  out += "</section></div><div class=\"stack\"><section class=\"card\" aria-label=\"Last build\"><h2>Last successful "
         "build</h2>";
  if (!view.last_build) {
    out += "<p class=\"muted\">Never: no successful build is recorded.</p>";
  } else {
    const cat::BuildRef& build = *view.last_build;
    out += "<div class=\"kv\"><span class=\"muted\">Snapshot</span><span>";
    // This row is always written, so a missing snapshot reads "unknown"; the header leaves it out
    // instead.
    out += build.snapshot ? fmt::format("{}", *build.snapshot) : std::string("unknown");
    out += "</span></div><div class=\"kv\"><span class=\"muted\">Run</span><span class=\"mono\" title=\"";
    append_attribute(out, build.run_id);
    out += "\">";
    append_text(out, build.short_run_id);
    out += "</span></div><div class=\"kv\"><span class=\"muted\">Finished</span>";
    time_element(out, build.built_at);
    out += "</div>";
  }
  out += "</section></div></div>";
}

// Outcomes come from one record for the whole node, the run in which its checks passed together,
// and the paragraph above the table says so. Without that record, a node that has tests gets a
// line saying that none is recorded.
void tests_tab(std::string& out, const cat::NodeDocument& view) {
  out += fmt::format(
      "<div class=\"stack\"><section class=\"card\" aria-label=\"Tests\"><h2>Tests <span class=\"muted "
      "count\">{}</span></h2>",
      view.tests.size());
  if (view.checks_passed) {
    const cat::ChecksPassed& checks = *view.checks_passed;
    out += "<p class=\"checks\">The last build's recorded checks passed together in run <span class=\"mono\" title=\"";
    append_attribute(out, checks.run_id);
    out += "\">";
    // Shows the first eight characters of the run id; the whole id is in the title.
    append_text(out, db::first_characters(checks.run_id, 8));
    out += "</span>, ";
    time_element(out, checks.at);
    out += ". Outcomes aren't kept per test yet: a test reads <i>passed</i> when it is one of those checks.";
    // The passing run is still named when the checks have changed, but this sentence takes back
    // what it would say about them.
    if (checks.checks_changed_since) {
      out += " The checks changed since, so that record no longer vouches for any of them.";
    }
    out += "</p>";
  } else if (!view.tests.empty()) {
    out += "<p class=\"checks muted\">No passing run of its checks is recorded for its current build.</p>";
  }
  if (view.tests.empty()) {
    out += "<p class=\"muted\">No tests on this node.</p>";
  } else {
    out += "<table class=\"cols full\"><thead><tr><th>Test</th><th>Column</th><th>Kind</th><th>Last outcome</th></tr>"
           "</thead><tbody>";
    for (const cat::TestView& test : view.tests) {
      out += "<tr><td class=\"mono\" title=\"";
      append_attribute(out, test.id);
      out += "\">";
      append_text(out, test.name);
      out += "</td><td class=\"mono\">";
      if (test.column) append_text(out, *test.column);
      out += "</td><td>";
      out += cat::to_string(test.kind);
      out += "</td><td>";
      // A test's own outcome comes first. Without one, the cell says that the checks changed since
      // the recorded run if they did, and otherwise just that nothing is recorded.
      if (test.last_outcome) {
        const cat::TestOutcome& outcome = *test.last_outcome;
        out += "<span class=\"passed\" title=\"Passed with the node's other checks, ";
        append_attribute(out, nuv_core::state::to_string(outcome.at));
        out += "\">";
        append_text(out, outcome.outcome);
        out += " \u00b7 run <span class=\"mono\">";
        append_text(out, db::first_characters(outcome.run_id, 8));
        out += "</span></span>";
      } else if (view.checks_passed && view.checks_passed->checks_changed_since) {
        out += "<span class=\"muted\" title=\"A test was added, removed or edited since the checks last passed\">checks "
               "changed since run <span class=\"mono\">";
        append_text(out, db::first_characters(view.checks_passed->run_id, 8));
        out += "</span>: not recorded</span>";
      } else {
        out += "<span class=\"muted\" title=\"Not among the checks a recorded build passed\">not recorded</span>";
      }
      out += "</td></tr>";
    }
    out += "</tbody></table>";
  }
  out += "</section></div>";
}

// The title is used twice, as the label and as the heading, and isn't escaped, nor is `empty`;
// both have to be fixed text, as in the calls below.
void node_list_card(std::string& out, std::string_view title, const std::vector<cat::NodeLink>& nodes,
                    std::string_view empty) {
  out += fmt::format("<section class=\"card\" aria-label=\"{0}\"><h2>{0} <span class=\"muted count\">{1}</span></h2>",
                     title, nodes.size());
  if (nodes.empty()) {
    out += "<p class=\"muted\">";
    out += empty;
    out += "</p>";
  } else {
    out += "<ul class=\"nodes\">";
    for (const cat::NodeLink& node : nodes) {
      out += "<li>";
      node_reference(out, node);
      out += "</li>";
    }
    out += "</ul>";
  }
  out += "</section>";
}

// Lists the neighbouring nodes in full, where the overview cuts them off at four, and adds how far
// the column lineage can be relied on.
void lineage_tab(std::string& out, const cat::NodeDocument& view) {
  out += "<div class=\"model-grid\"><div class=\"stack\">";
  node_list_card(out, "Upstream", view.upstream, "It reads no other node.");
  node_list_card(out, "Downstream", view.downstream, "No node reads it.");
  out += "</div><div class=\"stack\"><section class=\"card\" aria-label=\"Column lineage\"><h2>Column lineage</h2><div "
         "class=\"kv\"><span class=\"muted\">Confidence</span>";
  out += catalog_page::confidence_badge(view.lineage);
  out += "</div>";
  // The notes are data, so they are escaped; the paragraph after them is fixed and appears with or
  // without notes.
  for (const std::string& note : view.lineage_notes) {
    out += "<p class=\"f-note\">";
    append_text(out, note);
    out += "</p>";
  }
  out += "<p class=\"f-note\">Upstream and downstream are the build graph's edges: which node reads which. They are not "
         "relationships between tables.</p>";
  relative_link(out, view.links.lineage, "Open in the lineage explorer");
  out += "</section></div></div>";
}

// The settings that the model page and the not-found page share. The root of "../" goes with the
// relative links written in this namespace: both pages must be served one level below the root.
page::PageFrame frame_of(std::string crumbs, std::string title) {
  page::PageFrame frame;
  frame.crumbs = std::move(crumbs);
  frame.title = std::move(title);
  frame.root = "../";
  frame.style = assets::catalog_css();
  // Left empty because model_page writes its script into the content itself, and the not-found
  // page adds none.
  frame.script = "";
  frame.current_item = "models";
  frame.search = true;
  return frame;
}

}  // namespace

// Gives the key of an available tab. A missing, unknown or planned one, such as "usage", gives
// "overview". The view returned points at constant text, not at the caller's, so it stays valid
// after the request's own text is gone.
std::string_view tab(std::optional<std::string_view> value) {
  if (value) {
    for (const Tab& tab : k_tabs) {
      if (tab.available && tab.key == *value) return tab.key;
    }
  }
  return "overview";
}

// Accepts any tab key, as it is resolved again here. The header and the choice of section then use
// the same resolved key, so the marked tab is the one shown.
std::string model_page(const db::Shell& shell, const cat::NodeDocument& view, std::string_view tab_key,
                       std::uint64_t generation) {
  const std::string_view selected = tab(tab_key);
  std::string out;
  // A guess at the size that saves regrowing the string, not a limit: ten columns reserve 16384 +
  // 2560 = 18944 bytes.
  out.reserve(16 * 1024 + view.columns.size() * 256);
  header(out, view, selected);
  out += "<div class=\"model-body\">";
  // Each available tab except the overview needs a branch here; a key without one ends in the last
  // else.
  if (selected == "code") {
    code_tab(out, view);
  } else if (selected == "columns") {
    out += "<div class=\"stack\">";
    columns_card(out, view, true);
    out += "</div>";
  } else if (selected == "lineage") {
    lineage_tab(out, view);
  } else if (selected == "state") {
    state_tab(out, view);
  } else if (selected == "tests") {
    tests_tab(out, view);
  } else {
    overview_tab(out, view);
  }
  out += "</div><script>";
  // Appended as it is, since HTML escapes aren't decoded inside a script element. The asset must
  // therefore not contain a closing script tag.
  out += assets::model_js();
  out += "</script>";
  const std::string crumbs =
      state_pages::crumbs({{"Catalog", "../catalog"}, {"Models", "../catalog"}, {view.name, std::nullopt}}, true);
  return page::layout(shell, frame_of(crumbs, view.name + " \u00b7 Catalog"), out, generation);
}

// Builds the page alone; the response status is for the caller to set. The id has no node behind
// it, so it is shown as escaped text and left out of the title and the crumbs.
std::string not_found_page(const db::Shell& shell, std::string_view id, std::uint64_t generation) {
  std::string out = "<div class=\"content\"><section class=\"card empty\" data-state=\"not_found\"><h2>No such node</h2>"
                    "<p>The project has no node <code>";
  append_text(out, id);
  out += "</code>. It may have been renamed or removed since the link was made.</p><p><a href=\"../catalog\">Back to the "
         "Catalog</a></p></section></div>";
  const std::string crumbs = state_pages::crumbs({{"Catalog", "../catalog"}, {"Not found", std::nullopt}}, false);
  return page::layout(shell, frame_of(crumbs, "Not found"), out, generation);
}

}  // namespace nuv_web::model_page
