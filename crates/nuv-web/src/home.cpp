/*
 * Builds the home page as one HTML string, appended strictly in document order, and hands the
 * finished body to page::layout. The helpers each append a whole piece (a banner, a table row, a
 * module line, the attention card) to the string they are given, so they must be called where that
 * piece belongs. Element content goes through append_text and quoted attribute values through
 * append_attribute. Optional parts of the view decide which pieces appear and which placeholders
 * stand in for absent values.
 */
#include <nuv_web/home.hpp>

#include <nuv_web/page/layout.hpp>

#include <fmt/format.h>

namespace nuv_web::home {

namespace {

using page::append_attribute;
using page::append_text;
namespace db = dashboard;

// Written into double-quoted title attributes without escaping, in run_row and home_page, so the
// wording must stay free of double quotes, ampersands and angle brackets.
constexpr std::string_view k_recorded_title =
    "Its successful builds were recorded as the new state. Whether other nodes failed isn't stored yet.";

// The data-run attribute carries the whole run id, while the visible text shows only its first
// eight characters.
void live_banner(std::string& out, const live::LiveRun& run) {
  out += "<section class=\"card live-banner\" data-run=\"";
  append_attribute(out, run.run_id);
  out += "\"><span class=\"live-dot\" aria-hidden=\"true\"></span><div class=\"live-text\"><span class=\"live-head\">"
         "<strong>Run probably in progress</strong><span class=\"live-inferred\" title=\"";
  append_attribute(out, run.note);
  out += "\">inferred</span></span><span class=\"muted\"><code>";
  // A command that is absent and one that is present but empty both read "a run".
  append_text(out, run.command && !run.command->empty() ? std::string_view(*run.command) : "a run");
  out += "</code> \u00b7 run <span class=\"mono\">";
  append_text(out, db::first_characters(run.run_id, 8));
  out += fmt::format("</span> \u00b7 {} of {} nodes finished \u00b7 {} probably running", run.finished, run.nodes,
                     run.running);
  // The failed count appears only when it isn't zero, so a run without failures ends at "3 of 10
  // nodes finished · 2 probably running".
  if (run.failed != 0) out += fmt::format(" \u00b7 {} failed", run.failed);
  out += "</span></div><a class=\"live-go\" href=\"";
  append_attribute(out, run.href);
  out += "\">Watch live on the DAG \u2192</a><a class=\"live-run\" href=\"";
  append_attribute(out, run.run_href);
  out += "\">Run page</a></section>";
}

// Appends four cells, in the order of the four column headings that home_page writes; a cell added
// or moved here needs the same change there.
void run_row(std::string& out, const db::RecentRun& run) {
  out += "<tr><td class=\"mono\" title=\"run ";
  append_attribute(out, run.run_id);
  out += "\">";
  out += fmt::format("{} \u00b7 ", run.snapshot.value);
  append_text(out, run.short_run_id);
  out += "</td><td>";
  if (run.command) {
    append_text(out, *run.command);
  } else {
    out += "<span class=\"placeholder\" title=\"Runs don't record their command yet\">\u2014</span>";
  }
  // The kept part is dropped at zero, giving "5 built" rather than "5 built · 0 kept". The same
  // text serves as the bar's title and as the visible label.
  const std::string built_text = run.kept != 0 ? fmt::format("{} built \u00b7 {} kept", run.built, run.kept)
                                               : fmt::format("{} built", run.built);
  const std::uint64_t total = run.built + run.kept;
  // Integer division rounds the built share down and the kept share takes the rest, so the two
  // always fill the bar: 1 built and 2 kept give 33% and 67%. A very small share can round to
  // nothing, as 1 built and 200 kept give 0% and 100%; the text beside the bar still has the true
  // counts. A run with neither gets two zero widths, which also avoids dividing by zero.
  const std::uint64_t built_width = total == 0 ? 0 : run.built * 100 / total;
  const std::uint64_t kept_width = total == 0 ? 0 : 100 - built_width;
  out += "</td><td><span class=\"built\"><span class=\"bar\" title=\"";
  append_attribute(out, built_text);
  out += fmt::format("\"><span class=\"b\" style=\"width:{}%\"></span><span class=\"r\" style=\"width:{}%\"></span>"
                     "</span>",
                     built_width, kept_width);
  append_text(out, built_text);
  out += "</span></td><td class=\"outcome\" title=\"";
  out += k_recorded_title;
  out += "\">";
  append_text(out, run.outcome);
  out += "</td></tr>";
}

void module_row(std::string& out, const db::Module& module) {
  out += "<div class=\"mod\"><span>";
  append_text(out, module.name);
  out += "</span><span class=\"mod-status\">";
  // Notes of Ready and Available modules are set in mono; the other two states switch this off.
  // The switch has no default, so a new state needs its own case or its row shows no status.
  bool mono_note = true;
  switch (module.state) {
    case db::ModuleState::Ready: out += "<span class=\"ready\">Ready</span>"; break;
    case db::ModuleState::Available:
      out += "<span class=\"available\" title=\"Works from the CLI; not checked for this project here\">Available</span>";
      break;
    case db::ModuleState::NotSetUp:
      out += "<span class=\"not_set_up\">Not set up</span>";
      mono_note = false;
      break;
    case db::ModuleState::Planned:
      out += "<span class=\"chip\">Planned</span>";
      mono_note = false;
      break;
  }
  if (module.note) {
    out += mono_note ? "<span class=\"mod-note mono\">\u00b7 " : "<span class=\"mod-note\">\u00b7 ";
    append_text(out, *module.note);
    out += "</span>";
  }
  out += "</span></div>";
}

// Appends the heading, the listed items, an all-clear sentence if there is one, the count of
// further items, the plan's build line and its warnings. Apart from the all-clear, which needs an
// empty list, these parts don't depend on each other, and the card itself is written even when all
// of them are absent.
void attention_card(std::string& out, const db::HomeView& view) {
  out += "<section class=\"card gap12\" aria-label=\"Needs attention\"><h2>Needs attention</h2>";
  for (const db::AttentionItem& item : view.attention) {
    const std::string_view kind = db::to_string(item.kind);
    // A kind other than Changed or Unknown gets the label "Opaque", while the class and data-kind
    // come from to_string. A new kind therefore needs a branch here too.
    const std::string_view label = item.kind == db::AttentionKind::Changed   ? "Changed"
                                   : item.kind == db::AttentionKind::Unknown ? "Unknown"
                                                                             : "Opaque";
    out += fmt::format("<div class=\"att\" data-kind=\"{0}\"><span class=\"kind {0}\">{1}</span><span class=\"body\">"
                       "<a class=\"node\" href=\"lineage#node=",
                       kind, label);
    // The id becomes part of a URL fragment inside an attribute, so it is percent-encoded first
    // and escaped for HTML second. The string is declared inside the loop because the encoder
    // appends, and each item must start from an empty one.
    std::string encoded;
    page::append_percent_encoded(encoded, item.node_id);
    append_attribute(out, encoded);
    // The name and the reason are cut to the card; the titles keep them whole.
    out += "\" title=\"";
    append_attribute(out, item.node);
    out += "\">";
    append_text(out, item.node);
    out += "</a><span class=\"why\" title=\"";
    append_attribute(out, item.why);
    out += "\">";
    append_text(out, item.why);
    out += "</span></span></div>";
  }
  // An absent plan, a failed plan and a plan with nothing to build are three different cases: the
  // first two tests both check that a plan exists before reading it, and an absent plan makes both
  // false.
  const bool plan_error = view.plan && view.plan->error;
  const bool builds = view.plan && !view.plan->error && view.plan->build > 0;
  if (view.attention.empty()) {
    // The store state is tested first, so without recorded runs the card never says that every
    // node is reused. The text stays empty, and no sentence is written, when the store is recorded
    // but there is no plan, or when the plan has nodes to build; in the latter case the build line
    // below speaks instead.
    std::string_view clear;
    if (view.state != db::StoreState::Recorded) {
      clear = "Nothing to compare with until a first run is recorded.";
    } else if (plan_error) {
      clear = "The plan couldn't be made, so what would be built isn't known.";
    } else if (view.plan && view.plan->build == 0) {
      clear = "Nothing: the plan reuses every node.";
    }
    if (!clear.empty()) out += fmt::format("<p class=\"all-clear\">{}</p>", clear);
  }
  if (view.attention_more != 0) {
    out += fmt::format("<p class=\"all-clear\">and {} more; <code>nuv state plan</code> lists them all</p>",
                       view.attention_more);
  }
  if (builds) {
    out += fmt::format("<p class=\"plan-builds\" data-build=\"{0}\">The plan builds {0} {1} (<code>nuv state plan</code>): ",
                       view.plan->build, view.plan->build == 1 ? "node" : "nodes");
    for (std::size_t index = 0; index < view.plan->builds_for.size(); ++index) {
      // The separator goes before each reason but the first, as in "2 reason a · 1 reason b".
      if (index > 0) out += " \u00b7 ";
      const db::ReasonCount& count = view.plan->builds_for[index];
      out += fmt::format("{} ", count.count);
      append_text(out, count.label);
    }
    out += "</p>";
  }
  if (view.plan && !view.plan->warnings.empty()) {
    out += "<ul class=\"warnings\">";
    for (const std::string& warning : view.plan->warnings) {
      out += "<li>";
      append_text(out, warning);
      out += "</li>";
    }
    out += "</ul>";
  }
  out += "</section>";
}

}  // namespace

// Lays out the live banners, the title row, the tiles, then a row with the runs or the empty state
// beside the attention card, and last health, coverage and modules. The nuv-live slot is written
// even without live runs and is then empty, so the element is there on each page.
std::string home_page(const db::Shell& shell, const db::HomeView& view, std::span<const live::LiveRun> live_runs,
                      std::uint64_t generation) {
  std::string out;
  // Only saves reallocations while appending; a longer page still grows the string.
  out.reserve(16384);
  out += "<div class=\"content\">\n<div id=\"nuv-live\" class=\"live-slot\" aria-live=\"polite\">";
  for (const live::LiveRun& run : live_runs) live_banner(out, run);
  out += "</div>\n<div class=\"title-row\"><h1>Project health</h1>";
  if (view.last_run) {
    out += "<span class=\"muted\">Last run: <a class=\"mono\" href=\"state/runs/";
    std::string encoded;
    page::append_percent_encoded(encoded, view.last_run->run_id);
    append_attribute(out, encoded);
    out += "\" title=\"run ";
    append_attribute(out, view.last_run->run_id);
    out += "\">";
    append_text(out, view.last_run->short_run_id);
    out += fmt::format("</a> \u00b7 snapshot {} \u00b7 <span title=\"{}\">recorded</span></span>",
                       view.last_run->snapshot.value, k_recorded_title);
  }
  out += "</div>\n<div class=\"grid4\">";
  for (const db::Tile& tile : view.tiles) {
    out += "<section class=\"card tile\" data-tile=\"";
    append_attribute(out, tile.key);
    out += "\"><span class=\"label\">";
    append_text(out, tile.label);
    // The test is for presence, not for zero: a value of 0 prints as 0, and only an absent one
    // becomes the dash with the "missing" class.
    out += tile.value ? fmt::format("</span><span class=\"value\">{}</span>", *tile.value)
                      : std::string("</span><span class=\"value missing\">\u2013</span>");
    // A note may name a node longer than the tile is wide: the tile cuts it, the title keeps it.
    out += "<span class=\"note\" title=\"";
    append_attribute(out, tile.note);
    out += "\">";
    append_text(out, tile.note);
    out += "</span></section>";
  }
  out += "</div>\n<div class=\"grid3\">";
  // The choice rests on whether the view carries an empty-state text, not on the list of runs.
  // With no such text and no runs, the table appears with its headings alone.
  if (view.empty) {
    out += "<section class=\"card empty span2\" data-state=\"";
    out += db::to_string(view.state);
    out += "\"><h2>";
    append_text(out, view.empty->title);
    out += "</h2><p>";
    append_text(out, view.empty->message);
    out += "</p>";
    if (view.store) {
      out += "<p class=\"store\">Store: <code title=\"";
      append_attribute(out, view.store->full);
      out += "\">";
      append_text(out, view.store->shown);
      out += "</code></p>";
    }
    out += "<div class=\"cmds\">";
    for (const db::CommandHint& hint : view.empty->commands) {
      out += "<div class=\"cmd\"><code>";
      append_text(out, hint.command);
      out += "</code><span>";
      append_text(out, hint.does);
      out += "</span></div>";
    }
    out += "</div></section>";
  } else {
    out += "<section class=\"card gap12 span2\"><div class=\"card-head\"><h2>Recent runs</h2>"
           "<a href=\"state/runs\">All runs</a></div><table class=\"runs\"><thead><tr><th scope=\"col\">Snapshot</th>"
           "<th scope=\"col\">Command</th><th scope=\"col\">Built \u00b7 kept earlier build</th>"
           "<th scope=\"col\">Outcome</th></tr></thead><tbody>";
    for (const db::RecentRun& run : view.runs) run_row(out, run);
    out += "</tbody></table><div class=\"legend\"><span><span class=\"sw\" style=\"background:var(--build)\"></span>"
           "Built</span><span title=\"Not rebuilt by this run: reused, not selected, or failed. The snapshot keeps the "
           "last good build either way.\"><span class=\"sw\" style=\"background:var(--reuse)\"></span>Kept earlier "
           "build</span></div></section>";
  }
  attention_card(out, view);
  out += "</div>\n<div class=\"grid3\"><section class=\"card\" aria-label=\"Health\"><h2>Health</h2>";
  for (const db::HealthCount& row : view.health) {
    out += "<div class=\"row\"><span class=\"hdot ";
    append_attribute(out, row.key);
    out += "\"></span><span class=\"grow\">";
    append_text(out, row.label);
    // An absent count prints the literal placeholder "[n]", which keeps it apart from a known
    // count of 0.
    out += row.count ? fmt::format("</span><span class=\"num\">{}</span></div>", *row.count)
                     : std::string("</span><span class=\"num\">[n]</span></div>");
  }
  out += "</section><section class=\"card\" aria-label=\"Coverage\"><h2>Coverage</h2>";
  for (const db::Coverage& row : view.coverage) {
    out += "<div class=\"cov\"><span class=\"top\"><span>";
    append_text(out, row.label);
    out += "</span><span>";
    if (row.count) {
      out += fmt::format("{}", *row.count);
    } else {
      out += "[";
      append_text(out, row.placeholder);
      out += "]";
    }
    // Rounded down, so 7 of 9 gives 77%. An absent count or a total of zero gives an empty track;
    // the test on the total must come before the division.
    const std::uint64_t width = row.count && row.total != 0 ? *row.count * 100 / row.total : 0;
    out += fmt::format(" / {}</span></span><span class=\"track\"><span style=\"width:{}%\"></span></span></div>",
                       row.total, width);
  }
  out += "</section><section class=\"card\" aria-label=\"Modules\"><h2>Modules</h2>";
  for (const db::Module& module : view.modules) module_row(out, module);
  out += "</section></div>\n</div>";

  // The body has to be complete and all its elements closed by now, since layout takes it as
  // finished markup.
  page::PageFrame frame;
  frame.title = "Home";
  frame.search = true;
  return page::layout(shell, frame, out, generation);
}

}  // namespace nuv_web::home
