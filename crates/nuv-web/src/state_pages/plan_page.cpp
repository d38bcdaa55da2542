/*
 * Renders the plan page from a PlanView whose decisions are already made. plan_html fills the main
 * part with an empty card, an error card or the table from plan_body, then adds why_panel for the
 * selected node and hands the result to the page layout. The helpers append to one shared string,
 * so the order of calls is the order on the page, and tags one step leaves open must be closed by
 * its caller or a later step. The filter and the selected node are carried in the query string of
 * the links, which is why `action` is passed down through the panel.
 */
#include <nuv_web/state_pages/plan_page.hpp>

#include <nuv_web/page/layout.hpp>
#include <nuv_web/state_pages/blocks.hpp>

#include "page/dashboard_assets.hpp"

#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_web::state_pages {

namespace {

using page::append_attribute;
using page::append_text;
namespace db = dashboard;
namespace cs = nuv_core::state;

std::string encoded(std::string_view id) {
  std::string out;
  page::append_percent_encoded(out, id);
  return out;
}

// A link whose href is a query string (attribute-escaped) and an optional fragment.
void query_link(std::string& out, const std::vector<QueryPair>& pairs, std::string_view fragment,
                std::string_view extra_attributes) {
  // The anchor is left open: the caller writes the label and the closing tag. `extra_attributes`
  // goes in without escaping and must begin with a space, so pass literals such as "
  // class=\"mono\"" and no text from the view.
  out += "<a";
  out += extra_attributes;
  out += " href=\"";
  append_attribute(out, query_string(pairs));
  append_attribute(out, fragment);
  out += "\">";
}

// The third tile has three forms. With 12 reused nodes it reads "0 of 12 reused relations" when
// none was checked and "12 / 12" when all were found; with none reused it shows a dash.
void plan_tiles(std::string& out, const db::state::PlanView& view) {
  const auto& counts = view.counts;
  out += fmt::format(
      "<div class=\"st-tiles3\"><div class=\"st-tile\" data-tile=\"build\"><span class=\"st-label\">To build</span>"
      "<span class=\"st-value build\">{}</span></div><div class=\"st-tile\" data-tile=\"reuse\"><span "
      "class=\"st-label\">To reuse</span><span class=\"st-value reuse\">{}</span></div><div class=\"st-tile\" "
      "data-tile=\"relations\"><span class=\"st-label\">Relations checked</span>",
      counts.build, counts.reuse);
  // Tested before the check count, since with nothing reused a count of 0 would otherwise read as
  // a check that was skipped.
  if (counts.reuse == 0) {
    out += "<span class=\"st-value st-dim\" aria-label=\"none to check\">\u2014</span><span class=\"st-note\">nothing "
           "is reused</span>";
  } else if (counts.relations_checked == 0) {
    out += fmt::format(
        "<span class=\"st-value st-dim small\">not checked</span><span class=\"st-note\">0 of {} reused relations "
        "\u00b7 planned offline \u00b7 <code>nuv state build --dry-run</code> checks them</span>",
        counts.reuse);
  } else {
    out += fmt::format("<span class=\"st-value\">{} / {}</span><span class=\"st-note\">reused relations found in the "
                       "warehouse</span>",
                       counts.relations_checked, counts.reuse);
  }
  out += "</div></div>";
}

void plan_body(std::string& out, const db::state::PlanView& view) {
  // "all" becomes an empty value, which query_string drops, so links in the unfiltered table read
  // "?node=x" with no action. Both views point into `view` and hold as long as it does.
  const std::string_view action = view.filter == "all" ? std::string_view() : view.filter;
  const std::string_view selected = view.selected ? std::string_view(view.selected->node) : std::string_view();
  plan_tiles(out, view);
  // Goes by the counts and not the listed rows, so the chosen filter has no effect on the notice.
  // The test of the total keeps an empty plan from claiming that every node is reused.
  if (view.counts.build == 0 && view.counts.total > 0) {
    out += "<div class=\"st-notice\" data-state=\"nothing_to_build\"><svg width=\"16\" height=\"16\" viewBox=\"0 0 24 "
           "24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" "
           "aria-hidden=\"true\"><circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 11v5M12 8h.01\"/></svg><span>"
           "<strong>Nothing to build:</strong> every node reuses its recorded build. <code>nuv state build "
           "--dry-run</code> also checks that each reused relation is still in the warehouse.</span></div>";
  }
  if (!view.commands.empty()) {
    const db::CommandHint& first = view.commands.front();
    out += "<div class=\"st-cmdbar\"><code>";
    append_text(out, first.command);
    out += "</code><span class=\"st-cmd-does\">";
    append_text(out, first.does);
    out += "</span>";
    out += copy_button(first.command, "Copy", "Copy the command nuv state build");
    out += "</div>";
  }
  out += "<nav class=\"st-pills\" aria-label=\"Filter by action\">";
  // `value` is what the link sends and `filter` is what the view's filter is compared with. They
  // differ for All alone, which sends nothing but is matched as "all".
  const struct {
    std::string_view label;
    std::uint64_t count;
    std::string_view value;
    std::string_view filter;
  } pills[] = {{"All", view.counts.total, "", "all"},
               {"Build", view.counts.build, "build", "build"},
               {"Reuse", view.counts.reuse, "reuse", "reuse"}};
  for (const auto& pill : pills) {
    // The selected node stays in the link, so changing the filter keeps it chosen.
    query_link(out, {{"action", pill.value}, {"node", selected}}, "",
               view.filter == pill.filter ? " aria-current=\"page\"" : "");
    out += fmt::format("{} <span class=\"st-count\">{}</span></a>", pill.label, pill.count);
  }
  out += "</nav>";
  // The pills are already written at this point, so a reader who lands on an empty filter can
  // still switch to another one.
  if (view.rows.empty()) {
    out += "<p class=\"st-small\">No node has this action.</p>";
    return;
  }
  out += "<table class=\"st-table\" aria-label=\"Decisions, builds first\"><thead><tr><th scope=\"col\">Node</th>"
         "<th scope=\"col\">Type</th><th scope=\"col\">Action</th><th scope=\"col\">Why</th></tr></thead><tbody>";
  for (std::size_t index = 0; index < view.rows.size(); ++index) {
    const db::state::PlanRow& row = view.rows[index];
    // The row's id is the target of its own link's fragment: choosing the fourth row opens the
    // page at #r3, back at that row. The index counts the rows of this listing, so it fits because
    // the link keeps the same filter.
    out += fmt::format("<tr id=\"r{}\"", index);
    if (row.selected) out += " class=\"selected\" aria-current=\"true\"";
    out += " data-node=\"";
    append_attribute(out, row.node);
    out += "\"><th scope=\"row\">";
    query_link(out, {{"action", action}, {"node", row.node}}, fmt::format("#r{}", index), " class=\"st-node\"");
    append_text(out, row.name);
    out += "</a></th><td class=\"st-kind\">";
    append_text(out, row.kind);
    out += "</td><td>";
    out += row.action == cs::PlanAction::Build ? "<span class=\"st-pill build\">BUILD</span>"
                                               : "<span class=\"st-pill reuse\">REUSE</span>";
    out += "</td><td class=\"st-why-cell\">";
    append_text(out, row.why);
    if (row.unknown_evidence) {
      out += " <span class=\"st-grade unknown\" title=\"It builds because evidence is missing, not because something "
             "changed\">unknown evidence</span>";
    }
    out += "</td></tr>";
  }
  out += "</tbody></table>";
}

// Writes the first step of the explanation. Without a recorded build it says whether a snapshot
// was there to look in or nothing is recorded at all, and stops.
void recorded_build_step(std::string& out, const db::WhyView& why) {
  if (!why.last_build) {
    out += "<li><strong>No recorded build</strong><span class=\"st-sub\">";
    out += why.based_on ? fmt::format("snapshot {} has none for it", why.based_on->value)
                        : std::string("nothing is recorded yet");
    out += "</span></li>";
    return;
  }
  const db::state::LastBuildView& last = *why.last_build;
  const std::string run = mono_title_span(last.run_id, last.short_run_id);
  std::string text;
  // Say the snapshot compared with is 7. A build made in 7 reads "in snapshot 7"; one made in 5
  // reads "(snapshot 5), still current in snapshot 7"; when the snapshot of the build isn't known,
  // just the last part is given.
  if (last.built_in && *last.built_in == last.snapshot) {
    text = fmt::format("built by run {} in snapshot {}", run, last.built_in->value);
  } else if (last.built_in) {
    text = fmt::format("built by run {} (snapshot {}), still current in snapshot {}", run, last.built_in->value,
                       last.snapshot.value);
  } else {
    text = fmt::format("built by run {}, still current in snapshot {}", run, last.snapshot.value);
  }
  out += "<li><strong>Recorded build found</strong><span class=\"st-sub\">";
  // Appended as it is because it holds the span from mono_title_span; escaping it here would show
  // the tags as text.
  out += text;
  out += ", at <span class=\"mono st-ts\">";
  append_text(out, cs::to_string(last.built_at));
  out += "</span></span></li>";
}

// The summary is always shown; the parts and digests follow only when there was an earlier
// fingerprint to compare with.
void fingerprint_step(std::string& out, const db::WhyView& why) {
  const db::state::FingerprintView& print = why.fingerprint;
  out += "<li><strong>Fingerprint ";
  append_text(out, print.summary);
  out += "</strong>";
  if (print.compared) {
    out += "<div class=\"st-grid2\">";
    std::size_t unchanged = 0;
    // One pass writes the changed parts and counts the others, which the second loop lists in a
    // folded block. With 6 parts of which 2 changed, two rows are in plain sight and the fold
    // reads "4 unchanged".
    for (const auto& component : print.components) {
      if (!component.changed) {
        ++unchanged;
        continue;
      }
      out += "<span class=\"muted\">";
      append_text(out, component.name);
      out += "</span><span class=\"st-changed\">changed</span>";
    }
    out += "</div>";
    if (unchanged > 0) {
      out += fmt::format("<details class=\"st-more\"><summary>{} unchanged</summary><div class=\"st-grid2\">", unchanged);
      for (const auto& component : print.components) {
        if (component.changed) continue;
        out += "<span class=\"muted\">";
        append_text(out, component.name);
        out += "</span><span>unchanged</span>";
      }
      out += "</div></details>";
    }
    // Needs both digests, and they must differ: an arrow between equal values would suggest a
    // change that isn't there.
    if (print.before && print.after && *print.before != *print.after) {
      out += "<span class=\"st-sub\">digest <span class=\"mono\">";
      append_text(out, *print.before);
      out += "</span> \u2192 <span class=\"mono\">";
      append_text(out, *print.after);
      out += "</span>. Snapshots keep digests, not code, so the change itself isn't shown.</span>";
    }
  }
  out += "</li>";
}

// Lists the parent nodes first and then the sources, as one step. A node that reads nothing gets
// no step at all.
void reads_step(std::string& out, const db::WhyView& why, std::string_view action) {
  const std::size_t count = why.parents.size() + why.sources.size();
  if (count == 0) return;
  // Up to 3 entries are shown open; from 4 on the list is folded and the summary gives the count.
  // The closing tags at the end of the function depend on the same limit, so change both together.
  if (count < 4) {
    out += "<li><strong>What it reads</strong><ul class=\"st-reads\">";
  } else {
    out += fmt::format(
        "<li><details class=\"st-more\"><summary><strong>What it reads</strong> ({})</summary><ul class=\"st-reads\">",
        count);
  }
  for (const auto& parent : why.parents) {
    out += "<li>";
    // The #why fragment brings the reader to the panel of the parent, which matters where the
    // panel lies below a long table.
    query_link(out, {{"action", action}, {"node", parent.node}}, "#why", " class=\"mono\"");
    append_text(out, parent.name);
    out += parent.builds ? "</a> <span class=\"st-changed\">" : "</a> <span class=\"muted\">";
    // Works on a copy, since the view is const: a decision such as "a_b" is shown as "a b".
    std::string decision = parent.decision;
    std::replace(decision.begin(), decision.end(), '_', ' ');
    append_text(out, decision);
    out += "</span></li>";
  }
  for (const auto& source : why.sources) {
    out += "<li><span class=\"mono\">";
    append_text(out, source.name);
    out += "</span> ";
    out += grade_badge(source.grade);
    out += " <span class=\"muted\">";
    // Two different cases: no version at all, and a version that is known but can't support reuse,
    // which is still shown with a remark.
    if (!source.version) {
      out += "no usable version: its readers build";
    } else {
      out += "version ";
      append_text(out, *source.version);
      if (!source.usable) out += " (not usable for reuse)";
    }
    out += "</span>";
    // The notes are gathered before anything is written, so the separator falls between the ones
    // that exist: a strategy and two passed-over entries make three notes and two dots.
    std::vector<std::string> notes;
    if (source.strategy) notes.push_back("strategy " + *source.strategy);
    if (source.origin) notes.push_back("from " + *source.origin);
    for (const std::string& skipped : source.skipped) notes.push_back("passed over " + skipped);
    if (!notes.empty()) {
      out += "<span class=\"st-sub\">";
      for (std::size_t index = 0; index < notes.size(); ++index) {
        if (index > 0) out += " \u00b7 ";
        append_text(out, notes[index]);
      }
      out += "</span>";
    }
    out += "</li>";
  }
  // Must mirror the opening above, or the details element stays open and swallows the steps after
  // it.
  out += count < 4 ? "</ul></li>" : "</ul></details></li>";
}

// Draws the side panel in one of two forms, the steps or the raw JSON. Both share the heading and
// the links. `action` is the cleaned filter from plan_html, empty for all, and goes into the
// panel's query links so that following one keeps the table as it is.
void why_panel(std::string& out, const db::WhyView& why, bool as_json, std::string_view action) {
  const bool reused = why.action == cs::PlanAction::Reuse;
  out += "<aside class=\"st-side w380 st-why\" id=\"why\" aria-label=\"Why ";
  append_attribute(out, why.name);
  out += reused ? " is reused\">" : " builds\">";
  out += "<div class=\"st-side-head\"><span class=\"st-label\">";
  out += reused ? "Why it's reused" : "Why it builds";
  out += "</span><span class=\"st-why-name mono\">";
  append_text(out, why.name);
  out += "</span><div class=\"st-head-links\"><nav class=\"st-toggle\" aria-label=\"Show as\">";
  query_link(out, {{"action", action}, {"node", why.node}}, "", as_json ? "" : " aria-current=\"page\"");
  out += "Explanation</a>";
  // The Explanation link leaves `view` out, and that alone leads back from the JSON form.
  query_link(out, {{"action", action}, {"node", why.node}, {"view", "json"}}, "", as_json ? " aria-current=\"page\"" : "");
  out += "JSON</a></nav><span class=\"st-links\"><a href=\"../lineage?node=";
  // Encoded once for the three links that use it, as a query value and as a path segment.
  // Attribute escaping is still applied each time it is written.
  const std::string id = encoded(why.node);
  append_attribute(out, id);
  out += "\">Lineage</a> \u00b7 <a href=\"../catalog/";
  append_attribute(out, id);
  out += "\">Model page</a></span></div></div>";
  // This form closes the aside itself and returns, so anything added further down appears in the
  // explanation form alone.
  if (as_json) {
    out += "<div class=\"st-pad st-json-wrap\"><p class=\"st-small\">The same as <a href=\"../api/state/plan/";
    append_attribute(out, id);
    out += "\"><code>api/state/plan/\u2026</code></a>.</p><pre class=\"st-json\">";
    nuv_core::json::Writer pretty(true);
    why.serialize(pretty);
    // JSON text may hold < and &, so it is escaped like any other text inside the pre element.
    append_text(out, pretty.text());
    out += "</pre></div></aside>";
    return;
  }
  out += "<ol class=\"st-steps\">";
  // Each of these adds its own list items to the open ol, in the order a reader should follow.
  // reads_step may add none.
  recorded_build_step(out, why);
  fingerprint_step(out, why);
  reads_step(out, why, action);
  out += "<li><strong>Relation check</strong> ";
  // When no check was needed there is no evidence to grade, so just the note is shown.
  if (why.relation.status != "not_needed") out += grade_badge(why.relation.grade);
  out += "<span class=\"st-sub\">";
  append_text(out, why.relation.note);
  out += "</span></li><li><strong>Decision: ";
  out += reused ? "REUSE" : "BUILD";
  out += "</strong><ul class=\"st-reasons\">";
  for (const auto& reason : why.reasons) {
    out += "<li>";
    append_text(out, reason.message);
    out += "</li>";
  }
  out += "</ul>";
  // Still inside the Decision item, which is closed after this block. A single reader gives "One
  // reader rebuilds with it: x.", three give "3 readers rebuild with it: " and the names.
  if (!why.readers.empty()) {
    out += "<span class=\"st-sub\">";
    out += why.readers.size() == 1 ? std::string("One reader rebuilds")
                                   : fmt::format("{} readers rebuild", why.readers.size());
    out += " with it: ";
    for (std::size_t index = 0; index < why.readers.size(); ++index) {
      if (index > 0) out += ", ";
      query_link(out, {{"action", action}, {"node", why.readers[index].node}}, "#why", " class=\"mono\"");
      append_text(out, why.readers[index].name);
      out += "</a>";
    }
    out += ".</span>";
  }
  out += "</li></ol>";
  out += "<details class=\"st-pad st-chain\"><summary>Reason chain \u00b7 as <code>nuv state explain</code></summary>"
         "<p class=\"st-verdict\">";
  append_text(out, why.verdict);
  out += "</p><ul class=\"st-tree\">";
  // reason_chain writes list items and no outer list, so the ul around them belongs to the caller.
  reason_chain(out, why.chain);
  out += "</ul></details>";
  if (!why.evidence.empty()) {
    out += fmt::format("<details class=\"st-pad st-evidence\"><summary>All evidence ({})</summary><ul>",
                       why.evidence.size());
    for (const auto& item : why.evidence) {
      out += "<li><span class=\"mono\">";
      append_text(out, item.kind);
      out += "</span> of ";
      append_text(out, item.subject);
      if (item.value) {
        out += " = ";
        append_text(out, *item.value);
      }
      out += " ";
      out += grade_badge(item.grade);
      out += "</li>";
    }
    out += "</ul></details>";
  }
  out += "<details class=\"st-pad st-evidence\"><summary>In a terminal</summary>";
  for (const db::CommandHint& hint : why.commands) out += next_step(hint);
  out += "</details></aside>";
}

}  // namespace

// Turns a flat list of lines with depths into nested lists. For depths 0, 1, 1, 0 the second line
// nests in the first, the third closes one level before it opens its own, the fourth closes two,
// and the end closes the last. The first line must have depth 0 and a depth may rise by at most
// one per line; after a jump from 0 to 2, a sibling at 2 would nest inside the line before it.
void reason_chain(std::string& out, const std::vector<db::state::ChainLine>& chain) {
  std::uint64_t open = 0;  // lines whose inner list is still open
  for (const db::state::ChainLine& line : chain) {
    // Closes the lines that are as deep as this one or deeper, leaving its ancestors open.
    for (; open > line.depth; --open) out += "</ul></li>";
    out += "<li><span class=\"mono\">";
    append_text(out, line.name);
    out += "</span>: ";
    out += line.action == cs::PlanAction::Reuse ? "<span class=\"st-reused\">reuse</span>"
                                                : "<span class=\"st-changed\">build</span>";
    if (line.repeated) out += " <span class=\"muted\">(see above)</span>";
    // The list and its item stay open after this line's reasons, so that deeper lines land in the
    // same list, below the reasons.
    out += "<ul>";
    for (const std::string& reason : line.reasons) {
      out += "<li>";
      append_text(out, reason);
      out += "</li>";
    }
    if (!line.changed.empty()) {
      out += "<li><span class=\"muted\">changed:</span> ";
      for (std::size_t index = 0; index < line.changed.size(); ++index) {
        if (index > 0) out += ", ";
        append_text(out, line.changed[index]);
      }
      out += "</li>";
    }
    // Counts the item and list just left open; the loops that close them rely on it being raised
    // once per line.
    ++open;
  }
  for (; open > 0; --open) out += "</ul></li>";
}

// Builds the body first and the frame around it last. `as_json` affects the side panel alone; the
// table is the same in both forms.
std::string plan_html(const db::Shell& shell, const db::state::PlanView& view, bool as_json, std::uint64_t generation) {
  std::string out;
  out.reserve(32768 + view.rows.size() * 512);
  out += "<div class=\"st-split\"><section class=\"st-main\">";
  // An empty state is looked at before an error, and the table is drawn only when the view has
  // neither.
  if (view.empty) {
    if (view.state == db::StoreState::NoStore) {
      // A missing store gets this page's own wording but keeps the commands from the view; any
      // other empty state is shown with the text it came with.
      out += empty_card("no_store",
                        db::EmptyState{"No plan to show yet",
                                       "There is no state store yet, so nothing is recorded to reuse: every node would "
                                       "build. Record a first run in a terminal; this page then shows what the next "
                                       "run builds and reuses, and why.",
                                       view.empty->commands});
    } else {
      out += empty_card(db::to_string(view.state), *view.empty);
    }
  } else if (view.error) {
    out += "<section class=\"card empty\" data-state=\"plan_error\"><h2>The plan couldn't be made</h2><p>";
    append_text(out, *view.error);
    out += "</p><div class=\"cmds\"><div class=\"cmd\"><code>nuv state plan</code><span>says the same in a terminal"
           "</span></div></div></section>";
  } else {
    plan_body(out, view);
  }
  // Outside the three cases above, so warnings also show beside an empty card or an error.
  if (!view.warnings.empty()) {
    out += "<ul class=\"st-warnings\" aria-label=\"Warnings\">";
    for (const std::string& warning : view.warnings) {
      out += "<li>";
      append_text(out, warning);
      out += "</li>";
    }
    out += "</ul>";
  }
  out += "</section>";
  const std::string_view action = view.filter == "all" ? std::string_view() : view.filter;
  if (view.selected) {
    why_panel(out, *view.selected, as_json, action);
  } else if (!view.empty && !view.error) {
    out += "<aside class=\"st-side w380\" id=\"why\" aria-label=\"Why\"><p class=\"st-pad muted\">";
    out += view.counts.total == 0
               ? "Nothing is planned."
               : "No planned node by that name: pick one in the table to see why it builds or is reused.";
    out += "</p></aside>";
  }
  // The live region is there from the start and empty, because screen readers announce changes to
  // a region that is already in the page.
  out += "</div><div id=\"st-live\" class=\"sr-only\" aria-live=\"polite\"></div>";

  // Made apart from the body because it goes into the page header as ready markup; its text is
  // escaped on the way in.
  std::string status = "<span class=\"st-status\">";
  append_text(status, view.based_on
                                                 ? fmt::format("against snapshot {} \u00b7 dry run, nothing built",
                                                               view.based_on->value)
                                                 : std::string("no recorded state \u00b7 dry run, nothing built"));
  status += "</span>";
  page::PageFrame frame;
  frame.title = "Plan for " + view.scope;
  // Uses the title set just above, so the order of these two lines matters. The title is the last
  // crumb and has no link, as it is the current page.
  frame.crumbs = crumbs({{"State", std::string("plan")}, {frame.title, std::nullopt}}, false);
  frame.header_right = std::move(status);
  // The page sits one level below the site root, the same step up that the panel's "../catalog/"
  // and "../lineage" links take.
  frame.root = "../";
  frame.style = assets::state_css();
  frame.script = assets::state_js();
  frame.current_item = "plan";
  frame.search = true;
  return page::layout(shell, frame, out, generation);
}

}  // namespace nuv_web::state_pages
