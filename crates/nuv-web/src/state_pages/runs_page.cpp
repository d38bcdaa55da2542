// The runs page: every run of the served project, newest first, grouped by start date, with the
// filter bar, the last run kept beside the store, and the selected run in the side panel.

#include <nuv_web/state_pages/runs_page.hpp>

#include <nuv_web/page/layout.hpp>
#include <nuv_web/state_pages/blocks.hpp>
#include <nuv_web/state_pages/run_blocks.hpp>
#include <nuv_web/state_pages/run_page.hpp>

#include <fmt/format.h>

namespace nuv_web::state_pages {

namespace {

using page::append_attribute;
using page::append_text;
namespace db = dashboard;
namespace cs = nuv_core::state;
using db::state::RowOutcome;
using nuv_sdk::contracts::run_events::NodeRunStatus;

// Appended to the pill as raw markup, so it has to stay well-formed SVG. Drawing with currentColor
// lets it follow the text colour around it, and aria-hidden leaves the pill's words to speak for
// it.
constexpr std::string_view k_database_icon =
    "<svg width=\"14\" height=\"14\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "stroke-linecap=\"round\" aria-hidden=\"true\"><ellipse cx=\"12\" cy=\"5\" rx=\"8\" ry=\"3\"/><path d=\"M4 5v14c0 "
    "1.7 3.6 3 8 3s8-1.3 8-3V5M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3\"/></svg>";

// A zero gets the class "zero" whatever kind the caller passes, so a column of zeros stays apart
// from real counts: 3 with "failed" gives class "st-num failed", while 0 with "failed" gives
// "st-num zero". The kind goes into the attribute unescaped; callers pass literals.
std::string count_mark(std::uint64_t count, std::string_view kind) {
  if (count == 0) return "<span class=\"st-num zero\">0</span>";
  return fmt::format("<span class=\"st-num {}\">{}</span>", kind, count);
}

// The dash for a value that has no specific reason to give. Where the reason is known, the cells
// use not_recorded_mark with that reason instead.
std::string plain_mark() {
  return "<span class=\"st-na\" aria-label=\"not recorded\" title=\"Not recorded for this run\">\u2014</span>";
}

// The fixed wording and look of one outcome. The views point at string literals, so the struct can
// be returned and copied freely; a value built at run time would leave them dangling. The value
// doubles as a data attribute and a CSS class, and state_text is written into HTML unescaped, so
// new entries must be plain text.
struct OutcomeWords {
  std::string_view value;
  std::string_view label;
  std::string_view glyph_class;
  std::string_view glyph;
  std::string_view state_text;
};

// The switch has no default, which lets a compiler warn when a new outcome isn't handled.
// Unfinished breaks out to the final return, which also answers for a value outside the enum, so
// there is a result on each path.
OutcomeWords runs_outcome(RowOutcome outcome) {
  switch (outcome) {
    // The glyph is left empty here and for an unfinished run; the glyph class alone sets the mark
    // apart.
    case RowOutcome::Recorded: return {"recorded", "RECORDED", "rec", "", "How it ended isn't known."};
    case RowOutcome::Succeeded:
      return {"succeeded", "SUCCEEDED", "ok", "\u2713",
              "Its journal says it succeeded, but no listed snapshot has its id: its builds weren't recorded."};
    case RowOutcome::Partial:
      return {"partial", "PARTIAL", "warn", "!", "A failed run never replaces the last good state."};
    case RowOutcome::Failed:
      return {"failed", "FAILED", "bad", "\u2715", "A failed run never replaces the last good state."};
    case RowOutcome::Unknown: return {"unknown", "UNKNOWN", "rec", "?", "How it ended isn't known."};
    case RowOutcome::Unfinished: break;
  }
  return {"unfinished", "RUNNING OR STOPPED", "rec run", "",
          "It may still be running: a run records its snapshot only when it ends."};
}

// Returns the first selected option's value under the given key. A key with no facet and a facet
// with nothing selected both give an empty string, so callers can't tell the two apart and treat
// both as no filter chosen.
std::string selected_value(const std::vector<db::state::RunFacet>& facets, std::string_view key) {
  for (const db::state::RunFacet& facet : facets) {
    if (facet.key != key) continue;
    for (const db::state::FacetOption& option : facet.options) {
      if (option.selected) return option.value;
    }
  }
  return {};
}

// Cuts the timestamp's text after its first 'T': "2030-01-02T10:20:30Z" would give "10:20:30Z".
// Text without a 'T' comes back whole, and a missing time gives an empty string, so callers that
// want a visible mark must test for the missing time themselves.
std::string start_time_of_day(const std::optional<cs::Timestamp>& at) {
  if (!at) return {};
  const std::string text = cs::to_string(*at);
  const std::size_t t = text.find('T');
  return t == std::string::npos ? text : text.substr(t + 1);
}

// The text before the 'T', used as the group key in runs_table. When there is no 'T', find gives
// npos and substr then takes the whole text, so no separate check is needed. Rows without a time
// share the key "Date unknown".
std::string start_date(const std::optional<cs::Timestamp>& at) {
  if (!at) return "Date unknown";
  const std::string text = cs::to_string(*at);
  return text.substr(0, text.find('T'));
}

// Why a value of a run without a journal isn't there.
std::string journal_reason(const db::state::RunRow& row) {
  // The fallback covers a row that has no stated reason, so the mark's title is not left blank.
  return row.no_journal ? *row.no_journal : std::string("not recorded");
}

// Skipped nodes count as failure too: no failed nodes, no failed source tests and two skipped
// nodes still give "failed". Callers compare the result with "failed" and also use it as a CSS
// class and data attribute, so changing the spelling here means changing them as well.
std::string last_run_word(const db::state::LastRunView& last) {
  return !last.failed.empty() || !last.skipped.empty() || !last.failed_source_tests.empty() ? "failed" : "succeeded";
}

// Opens the notice and leaves the div open: the caller writes the text and must close it with its
// own </div>. An empty state leaves out the data-state attribute.
void info_notice(std::string& out, std::string_view state) {
  out += "<div class=\"st-notice\"";
  if (!state.empty()) out += fmt::format(" data-state=\"{}\"", state);
  out += ">";
  out += info_icon();
}

// Writes one table row whose thirteen cells follow the order of the header in runs_table; adding
// or moving a cell here means doing the same in that header, in last_run_row and in the colspan of
// the group rows. Optional values are tested before use, so an unknown value shows a dash with its
// reason and not a false zero.
void listed_row(std::string& out, const db::state::RunsView& view, const db::state::RunRow& row) {
  const OutcomeWords look = runs_outcome(row.outcome);
  const bool selected = view.selected && *view.selected == row.run_id;
  out += "<tr class=\"";
  out += selected ? "selected" : "";
  if (row.outcome == RowOutcome::Partial) out += " partial";
  if (row.outcome == RowOutcome::Failed) out += " failed";
  out += "\"";
  if (selected) out += " aria-current=\"true\"";
  out += " data-run=\"";
  append_attribute(out, row.run_id);
  out += fmt::format("\" data-outcome=\"{}\">", look.value);

  const std::string words = outcome_words(row);
  out += "<td><a href=\"";
  // The glyph's link stays on this page, keeps the current filters and opens the run in the side
  // panel, while the id's link goes to the run's own page and carries no filters.
  append_attribute(out, run_link(view.facets, row.run_id));
  out += "\" aria-label=\"";
  append_attribute(out, fmt::format("Show run {} in the side panel, {}", row.short_run_id, words));
  out += "\">";
  out += outcome_glyph(row.outcome, words);
  out += "</a></td><td><a class=\"mono st-runid\" href=\"runs/";
  // The id is encoded twice for two readers: first as a URL path segment, then as an HTML
  // attribute value.
  append_attribute(out, url_encoded(row.run_id));
  out += "\" title=\"";
  append_attribute(out, "run " + row.run_id);
  out += "\">";
  append_text(out, row.short_run_id);
  out += "</a></td><td>";
  if (row.command) {
    out += "<code title=\"";
    append_attribute(out, *row.command + "\n\n" + std::string(k_last_run_record_title));
    out += "\">";
    out += command_tokens(*row.command);
    out += "</code>";
  } else {
    out += "<span class=\"st-na\" aria-label=\"not recorded\" title=\"Runs don't record their command yet\">\u2014</span>";
  }
  out += "</td><td class=\"st-dim\">";
  append_text(out, target_text(row));
  // A run without a snapshot names the state that was kept in its place, or "none" if there was no
  // earlier one. With kept snapshot 12 the cell reads "kept 12" followed by the inferred grade,
  // because that link is worked out and not recorded; a run that has its own snapshot shows the
  // bare number.
  out += row.snapshot ? "</td><td class=\"st-snap\">" : "</td><td class=\"st-snap bad\">";
  if (row.snapshot) {
    out += fmt::format("{}", row.snapshot->value);
  } else {
    out += row.kept_state ? fmt::format("kept {}", row.kept_state->value) : std::string("none");
    out += ' ';
    out += inferred_grade();
  }
  out += "</td><td>";
  out += count_mark(row.built, "built");
  out += "</td><td title=\"";
  // The title changes with the source of the count: with a journal the kept number comes with the
  // journal's explanation, without one with the explanation for untouched nodes.
  out += row.stats ? k_kept_journal_title : k_kept_untouched_title;
  out += "\">";
  out += row.kept ? count_mark(*row.kept, "kept") : not_recorded_mark("not known: when it started isn't recorded");
  out += "</td><td>";
  out += row.failed ? count_mark(*row.failed, "failed") : not_recorded_mark(journal_reason(row));
  out += "</td><td>";
  out += row.skipped ? count_mark(*row.skipped, "skipped") : not_recorded_mark(journal_reason(row));
  out += "</td><td>";
  if (!row.stats) {
    out += not_recorded_mark(journal_reason(row));
  } else {
    const std::string nodes = counted(row.stats->rows_unreported, "node");
    // Three cases. If some nodes didn't report, the sum is a lower bound, so 500 is shown as "≥
    // 500" and the title says how many nodes are missing from it. A complete sum is shown bare.
    // With no sum at all the dash says who didn't report, since a 0 would claim that no rows
    // changed.
    if (row.stats->rows_affected && row.stats->rows_at_least) {
      out += "<span class=\"mono\" title=\"";
      append_attribute(out, fmt::format("at least {} rows ({} didn't report)", *row.stats->rows_affected, nodes));
      out += fmt::format("\">\u2265&#8201;{}</span>", *row.stats->rows_affected);
    } else if (row.stats->rows_affected) {
      out += fmt::format("<span class=\"mono\">{}</span>", *row.stats->rows_affected);
    } else {
      out += not_recorded_mark(fmt::format("not reported: {} didn't report rows", nodes));
    }
  }
  out += "</td><td class=\"mono st-ts\" title=\"";
  // The same column can hold two kinds of time, so the title says which. The journal's start is
  // preferred; without it, row.at is the moment the snapshot was recorded, which is not when the
  // run began.
  if (row.stats && row.stats->started_at) {
    out += "When it started, from its journal";
  } else if (row.at) {
    out += "When its snapshot was recorded: it has no journal to say when it started";
  } else {
    out += "Not recorded: its journal never said when it started";
  }
  out += "\">";
  if (row.at) {
    append_text(out, start_time_of_day(row.at));
  } else {
    out += not_recorded_mark("not recorded: its journal never said when it started");
  }
  out += "</td><td class=\"st-dim\">";
  // The order of these tests matters. Missing stats must be ruled out before finished_at is read
  // through them, and an unfinished run is named before the test for a missing finish time, which
  // would otherwise blame the journal. The last branch is a run with a finish time but no
  // duration.
  if (row.duration) {
    out += "<span class=\"mono\">";
    append_text(out, *row.duration);
    out += "</span>";
  } else if (!row.stats) {
    out += not_recorded_mark(journal_reason(row));
  } else if (row.outcome == RowOutcome::Unfinished) {
    out += not_recorded_mark("still running, or stopped without finishing");
  } else if (!row.stats->finished_at) {
    out += not_recorded_mark("its journal doesn't say when it finished");
  } else {
    out += not_recorded_mark("not timed: this run's stats came from its final results only");
  }
  out += "</td><td class=\"st-dim\">[user]</td></tr>";
}

// The row for a last run that is known from its record and has no run id. The word "last" stands
// in for the id in data-run, in the link and in view.selected, so the three must agree. Its cells
// match listed_row one for one.
void last_run_row(std::string& out, const db::state::RunsView& view, const db::state::LastRunView& last) {
  const std::string word = last_run_word(last);
  const std::string words = word + " (from the last run's record); recorded nothing (inferred)";
  const bool selected = view.selected && *view.selected == "last";
  out += "<tr class=\"";
  out += selected ? "selected" : "";
  if (word == "failed") out += " failed";
  out += "\"";
  if (selected) out += " aria-current=\"true\"";
  out += fmt::format(" data-run=\"last\" data-outcome=\"{}\"><td><a href=\"", word);
  append_attribute(out, run_link(view.facets, "last"));
  out += "\" aria-label=\"";
  append_attribute(out, "Show the last run in the side panel, " + words);
  out += "\">";
  out += outcome_glyph(word == "failed" ? RowOutcome::Failed : RowOutcome::Succeeded, words);
  out += "</a></td><td class=\"st-dim\">last run</td><td><code title=\"";
  append_attribute(out, last.command);
  out += "\">";
  append_text(out, last.command_name);
  out += "</code></td><td class=\"st-dim\">\u2014</td><td class=\"st-snap";
  out += word == "failed" ? " bad\">" : "\">";
  // The record says which good state was in place, so this shows "kept 12" or "none" with the
  // inferred grade. The built cell below is a fixed 0 for the same reason: this row stands for a
  // run taken to have recorded nothing.
  out += last.last_good ? fmt::format("kept {}", last.last_good->value) : std::string("none");
  out += ' ';
  out += inferred_grade();
  out += "</td><td><span class=\"st-num zero\">0</span></td><td>";
  out += plain_mark();
  out += "</td><td>";
  // Failed nodes and failed source tests are added together here, so two nodes and one source test
  // show 3. last_run_head lists the two counts apart.
  out += count_mark(last.failed.size() + last.failed_source_tests.size(), "failed");
  out += "</td><td>";
  out += count_mark(last.skipped.size(), "skipped");
  out += "</td><td>";
  out += not_recorded_mark(k_no_journal_reason);
  out += "</td><td class=\"mono st-ts\" title=\"When it started\">";
  append_text(out, start_time_of_day(last.started_at));
  out += "</td><td class=\"st-dim\">";
  out += not_recorded_mark(k_no_journal_reason);
  out += "</td><td class=\"st-dim\">[user]</td></tr>";
}

void runs_table(std::string& out, const db::state::RunsView& view) {
  out += "<table class=\"st-runs\" aria-label=\"Local runs, newest first\"><thead><tr><th scope=\"col\"><span "
         "class=\"sr-only\">Outcome</span></th><th scope=\"col\">Run</th><th scope=\"col\">Command</th><th "
         "scope=\"col\">Target</th><th scope=\"col\">Snapshot</th><th scope=\"col\">Built</th><th scope=\"col\" "
         "title=\"Kept earlier build: reused, not selected, or failed\">Kept</th><th scope=\"col\" title=\"Nodes that "
         "failed, from the run's journal; without one, from the last run's record\">Failed</th><th "
         "scope=\"col\">Skipped</th><th scope=\"col\" title=\"Rows affected, as the adapter reported them\">Rows</th><th "
         "scope=\"col\">Started</th><th scope=\"col\">Duration</th><th scope=\"col\">Triggered by</th></tr></thead>";
  // The last run gets its own tbody ahead of the date groups and takes no part in their grouping,
  // so a listed run from the same day still opens its own date heading below.
  if (view.last_run && view.last_run_listed) {
    const std::string date = start_date(view.last_run->started_at);
    out += "<tbody><tr class=\"st-rgroup\"><th scope=\"rowgroup\" colspan=\"13\">Last run \u00b7 started ";
    append_text(out, date);
    out += " \u00b7 UTC</th></tr>";
    last_run_row(out, view, *view.last_run);
    out += "</tbody>";
  }
  // Groups rows in one pass by opening a tbody whenever the date differs from the previous row's.
  // This relies on view.runs being in date order: dates 2, 2, 1 give two groups, but 2, 1, 2 would
  // give three. The optional tells "no group open yet" from a date, so no stray closing tag is
  // written before the first group or for an empty list.
  std::optional<std::string> open_date;
  for (const db::state::RunRow& row : view.runs) {
    const std::string date = start_date(row.at);
    if (!open_date || *open_date != date) {
      if (open_date) out += "</tbody>";
      out += "<tbody><tr class=\"st-rgroup\"><th scope=\"rowgroup\" colspan=\"13\">";
      // UTC is added only to a real date, so the heading never reads "Date unknown · UTC".
      append_text(out, row.at ? date + " \u00b7 UTC" : date);
      out += "</th></tr>";
      open_date = date;
    }
    listed_row(out, view, row);
  }
  if (open_date) out += "</tbody>";
  out += "</table>";
}

// Each available facet is a details element holding plain links, so filtering works by loading a
// new address. An unavailable facet shows its reason as a title and offers no links.
void facet_bar(std::string& out, const db::state::RunsView& view) {
  out += "<div class=\"st-facets\">";
  for (const db::state::RunFacet& facet : view.facets) {
    // The button shows the selected option's label, or "All" when none is selected. The view
    // points into the facet's own label, which outlives the loop.
    std::string_view current = "All";
    for (const db::state::FacetOption& option : facet.options) {
      if (option.selected) {
        current = option.label;
        break;
      }
    }
    if (facet.unavailable) {
      out += "<span class=\"st-facet disabled\" title=\"";
      append_attribute(out, *facet.unavailable);
      out += "\" aria-disabled=\"true\"><span class=\"muted\">";
      append_text(out, facet.label);
      out += ":</span>";
      append_text(out, current);
      out += "<span class=\"muted\">\u25be</span></span>";
      continue;
    }
    out += "<details class=\"st-facet\"><summary><span class=\"muted\">";
    append_text(out, facet.label);
    out += ":</span>";
    append_text(out, current);
    out += "<span class=\"muted\" aria-hidden=\"true\">\u25be</span></summary><div class=\"st-menu\">";
    for (const db::state::FacetOption& option : facet.options) {
      std::vector<std::string> values;
      // Each link sets this facet to the option and keeps the other facets as they are. With
      // target "dev" selected, the outcome option "failed" links to outcome failed, target dev and
      // the current date. The key order must match the indexes 0, 1 and 2 read below. The run
      // isn't passed on, so changing a filter drops the selection.
      for (const std::string_view key : {"outcome", "target", "date"}) {
        values.push_back(key == facet.key ? option.value : selected_value(view.facets, key));
      }
      out += "<a href=\"";
      append_attribute(out, query_string({{"outcome", values[0]}, {"target", values[1]}, {"date", values[2]}}));
      out += "\"";
      if (option.selected) out += " aria-current=\"true\"";
      out += ">";
      append_text(out, option.label);
      out += fmt::format("<span class=\"st-count\">{}</span></a>", option.count);
    }
    out += "</div></details>";
  }
  out += "<span class=\"st-right muted\" role=\"status\">";
  // A filtered list says how much of the whole it shows, such as 4 of 37. Otherwise the line gives
  // totals, and failed and partial are mentioned only when they aren't zero.
  if (view.filtered) {
    out += fmt::format("Showing {} of {}", view.listed, counted(view.unfiltered, "run"));
  } else {
    std::string status = counted(view.listed, "run");
    status += fmt::format(" \u00b7 {} recorded a snapshot", view.recorded_snapshots);
    if (view.failed != 0) status += fmt::format(" \u00b7 {} failed", view.failed);
    if (view.partial != 0) status += fmt::format(" \u00b7 {} partial", view.partial);
    out += status;
  }
  out += "</span></div>";
}

void legend_and_notices(std::string& out, const db::state::RunsView& view) {
  out += "<div class=\"st-legend\"><span><span class=\"st-num built\">n</span>built</span><span title=\"";
  out += k_kept_untouched_title;
  out += "\"><span class=\"st-num kept\">n</span>kept earlier build: not in the run (reused or not selected); without "
         "a journal, also its failed nodes</span><span><span class=\"st-num failed\">n</span>failed: kept its last good "
         "build</span><span><span class=\"st-num skipped\">n</span>skipped: waited on a failed node</span><span><span "
         "class=\"st-glyph warn\">!</span>partial: some nodes failed, others succeeded</span><span><span "
         "class=\"st-glyph rec\"></span>no journal: outcome not stored</span><span>";
  out += plain_mark();
  out += " not recorded or not reported</span><span class=\"st-right\">Who ran each run isn't recorded yet.</span></div>";
  // The list is cut short if the total exceeds the limit or if counting itself stopped early, in
  // which case the total can't be relied on for the comparison. runs_html uses the same test for
  // the tab's count, so the two should change together.
  if (view.total > view.limit || view.total_capped) {
    info_notice(out, "truncated");
    out += fmt::format("<span>Only the newest {} runs are listed. <code>nuv state history</code> lists them "
                       "all.</span></div>",
                       view.limit);
  }
  // This record has no known target, so it is described in a notice and not mixed into the rows,
  // where it would look like a run of the served target. failures_note returns escaped text and is
  // therefore appended directly.
  if (view.unscoped_last_run) {
    const db::state::LastRunView& last = *view.unscoped_last_run;
    info_notice(out, "unscoped_last_run");
    out += "<span><strong>The last run kept on this machine may belong to another target.</strong> <code>";
    append_text(out, last.command_name);
    out += "</code> started at <span class=\"mono st-ts\">";
    append_text(out, cs::to_string(last.started_at));
    out += "</span>";
    out += failures_note(last);
    out += ". It was kept by an older NUV or stopped before it built, so it doesn't say which target it ran for, and "
           "it isn't shown with these runs.</span></div>";
  }
  // Covers the case between the two clear ones: no snapshot is tied to the last run, yet it can't
  // be inferred that it recorded nothing either. Dropping either test would show this notice for a
  // run whose result is known.
  if (view.last_run && !view.last_run->snapshot && !view.last_run->recorded_nothing_inferred) {
    const db::state::LastRunView& last = *view.last_run;
    info_notice(out, "untied_last_run");
    out += "<span><strong>The last run can't be tied to a run here.</strong> <code>";
    append_text(out, last.command_name);
    out += "</code> started at <span class=\"mono st-ts\">";
    append_text(out, cs::to_string(last.started_at));
    out += "</span>";
    out += failures_note(last);
    out += ", but it has no run id, and snapshots were recorded since, so which one it recorded, if any, can't be told. "
           "<code>nuv state history</code> lists the snapshots.</span></div>";
  }
  out += "<details class=\"st-recorded\"><summary>What the state store records</summary><ul>";
  for (const std::string& text : view.recorded) {
    out += "<li>";
    append_text(out, text);
    out += "</li>";
  }
  out += "</ul></details>";
}

// Builds the top of the side panel for a listed run. It says where the outcome came from as well
// as what it was, since the same word can rest on a journal, on the last run's record or on
// nothing stored.
void run_head(std::string& out, const db::state::RunRow& row) {
  const OutcomeWords look = runs_outcome(row.outcome);
  out += "<div class=\"st-side-head\"><div class=\"st-head-line\">";
  out += outcome_glyph(row.outcome, outcome_words(row));
  out += "<h2 class=\"mono\">run ";
  append_text(out, row.short_run_id);
  out += fmt::format("</h2><span class=\"st-outcome {}\" title=\"", look.value);
  append_attribute(out, row.outcome_note);
  out += fmt::format("\">{}</span></div>", look.label);
  // The first source that applies wins: journal, then the last run's record, then the stated
  // reason for having no journal, and last a general note that the outcome isn't stored.
  if (row.outcome_from == db::state::OutcomeSource::Journal) {
    out += "<span class=\"st-small\" title=\"";
    append_attribute(out, row.outcome_note);
    out += "\">from its run journal</span>";
  } else if (row.outcome_from == db::state::OutcomeSource::LastRun) {
    out += "<span class=\"st-small\" title=\"";
    out += page::escape_attribute(k_last_run_record_title);
    out += "\">from the last run's record</span>";
  } else if (row.no_journal) {
    out += "<span class=\"st-small\" title=\"";
    append_attribute(out, *row.no_journal);
    out += "\">no run journal</span>";
  } else {
    out += "<span class=\"st-small\" title=\"Recorded: its successful builds are the new state. Whether other nodes "
           "failed isn't stored for this run.\">outcome not stored</span>";
  }
  // Added beside the source note above and not instead of it: a journal can be the source while
  // the ending is still a guess from its silence.
  if (row.outcome_inferred) {
    out += "<span class=\"st-small\">probably stopped: no event for over 10 minutes <span class=\"st-grade inferred\" "
           "title=\"";
    append_attribute(out, row.outcome_note);
    out += "\">inferred</span></span>";
  }
  out += "<span class=\"muted\">";
  if (row.command) {
    out += "<code>";
    out += command_tokens(*row.command);
    out += "</code>";
  } else {
    out += "<span title=\"Runs don't record their command yet\">command not recorded</span>";
  }
  out += " \u00b7 ";
  append_text(out, target_text(row));
  out += " \u00b7 <span class=\"mono st-ts\">";
  append_text(out, row.at ? start_time_of_day(row.at) : std::string("start not recorded"));
  out += "</span></span><span>";
  std::string summary = fmt::format("{} built", row.built);
  if (row.kept) summary += fmt::format(" \u00b7 {} kept earlier build", *row.kept);
  // Without stats a node that was never recorded can't be told from one that failed, so the count
  // is worded more loosely: 2 reads "2 failed" with stats and "2 failed or not recorded" without.
  if (row.failed) summary += fmt::format(" \u00b7 {} failed{}", *row.failed, row.stats ? "" : " or not recorded");
  if (row.skipped) summary += fmt::format(" \u00b7 {} skipped", *row.skipped);
  if (row.stats) {
    // Nodes that neither finished nor were skipped would be lost from the summary, so these states
    // are added in this fixed order when their count isn't zero. Looking up with find copes with a
    // state that has no entry.
    for (const auto& [status, word] : {std::pair{NodeRunStatus::Unknown, "unknown"},
                                       std::pair{NodeRunStatus::Running, "running"},
                                       std::pair{NodeRunStatus::Queued, "queued"}}) {
      const auto found = row.stats->by_status.find(status);
      if (found != row.stats->by_status.end() && found->second != 0) summary += fmt::format(" \u00b7 {} {}", found->second, word);
    }
  }
  append_text(out, summary);
  out += "</span>";
  if (row.stats) {
    std::string time;
    if (row.stats->duration) {
      time = *row.stats->duration;
    } else {
      time = row.outcome == RowOutcome::Unfinished ? "time \u2014 (still running, or stopped)"
                                                      : "time \u2014 (not recorded)";
    }
    const std::string nodes = counted(row.stats->rows_unreported, "node");
    std::string rows;
    // The same three cases as the Rows cell in the table, spelled out in words because there is
    // room here: a lower bound, a full sum, or no sum.
    if (row.stats->rows_affected && row.stats->rows_at_least) {
      rows = fmt::format("at least {} rows ({} didn't report)", *row.stats->rows_affected, nodes);
    } else if (row.stats->rows_affected) {
      rows = fmt::format("{} rows", *row.stats->rows_affected);
    } else {
      rows = fmt::format("rows \u2014 (not reported by {})", nodes);
    }
    out += "<span class=\"muted\">";
    append_text(out, time + " \u00b7 " + rows);
    out += "</span>";
  }
  out += "</div>";
}

void selected_row_panel(std::string& out, const db::state::RunsView& view, const db::state::RunRow& row) {
  run_head(out, row);
  failure_sections(out, view.selected_nodes, "../", false);
  // Marks a run that is known through the last run's record alone. It has no snapshot that could
  // tie it to that record, so its row has to say so itself.
  const bool from_record_without_journal = !row.snapshot && row.from_last_run && !row.stats;
  // row.snapshot is tested before the comparison because two empty optionals compare equal.
  // Without that test, a run that recorded no snapshot would match a last run that recorded none,
  // and would be shown with another run's failures.
  if (view.last_run && ((row.snapshot && view.last_run->snapshot == row.snapshot) || from_record_without_journal)) {
    last_run_sections(out, *view.last_run, row.snapshot, !view.selected_nodes.empty(), "../");
  } else {
    out += state_section(row);
    // A run with a journal but no snapshot takes the state section above, which has no suggestions
    // in it. If the row comes from the last run, its suggested next steps are added here so that
    // they aren't lost.
    if (!row.snapshot && row.from_last_run && row.stats && view.last_run && !view.last_run->next.empty()) {
      suggested_next(out, view.last_run->next);
    }
  }
  // Encoded once and used in both addresses, the run's page and the JSON that the copy button
  // points to. Both are relative to the folder of the runs page, which is why the API path first
  // goes up one level.
  const std::string id = url_encoded(row.run_id);
  out += "<div class=\"st-side-foot\"><a class=\"st-btn\" href=\"runs/";
  append_attribute(out, id);
  out += "\">Open run</a><button type=\"button\" class=\"st-btn\" data-copy-url=\"../api/state/runs/";
  append_attribute(out, id);
  out += "\" aria-label=\"";
  append_attribute(out, "Copy as JSON: run " + row.short_run_id);
  out += "\">Copy as JSON</button></div>";
}

// The counterpart of run_head for a last run that has no row of its own. It states "recorded
// nothing" as a fixed text, so it may be called only when that has been inferred; side_panel
// checks this first.
void last_run_head(std::string& out, const db::state::LastRunView& last) {
  const std::string word = last_run_word(last);
  const RowOutcome outcome = word == "failed" ? RowOutcome::Failed : RowOutcome::Succeeded;
  out += "<div class=\"st-side-head\"><div class=\"st-head-line\">";
  out += outcome_glyph(outcome, word + " (from the last run's record)");
  out += fmt::format("<h2>Last run</h2><span class=\"st-outcome {}\">{}</span></div>", word,
                     word == "failed" ? "FAILED" : "SUCCEEDED");
  out += "<span class=\"st-small\" title=\"";
  out += page::escape_attribute(k_last_run_record_title);
  out += "\">from the last run's record</span><span class=\"muted\"><code>";
  append_text(out, last.command_name);
  out += "</code> \u00b7 started <span class=\"mono st-ts\">";
  append_text(out, cs::to_string(last.started_at));
  out += fmt::format("</span></span><span>recorded nothing \u00b7 {} failed or not recorded \u00b7 {} skipped \u00b7 {} "
                     "source tests failed ",
                     last.failed.size(), last.skipped.size(), last.failed_source_tests.size());
  out += inferred_grade();
  out += "</span>";
  // The full command is offered only when it says more than the short name already shown above.
  if (last.command != last.command_name) {
    out += "<details class=\"st-full\"><summary>Full command (values redacted)</summary><code>";
    append_text(out, last.command);
    out += "</code></details>";
  }
  out += "</div>";
}

// Picks what the panel shows in three steps: the listed row whose id is selected, else the last
// run, else a short message. The word "last" is found by no special test; it simply matches no row
// id and falls through, as do an empty selection and an id that the filters have hidden.
void side_panel(std::string& out, const db::state::RunsView& view) {
  out += "<aside class=\"st-side w320\" aria-label=\"Selected run\">";
  const db::state::RunRow* selected = nullptr;
  if (view.selected) {
    for (const db::state::RunRow& row : view.runs) {
      if (row.run_id == *view.selected) {
        selected = &row;
        break;
      }
    }
  }
  if (selected != nullptr) {
    selected_row_panel(out, view, *selected);
  } else if (view.last_run && view.last_run->recorded_nothing_inferred && view.last_run->outcome_known) {
    last_run_head(out, *view.last_run);
    last_run_sections(out, *view.last_run, std::nullopt, false, "../");
  } else {
    out += "<p class=\"st-pad muted\">No run selected.</p>";
  }
  out += "</aside>";
}

}  // namespace

// Gives the spoken and hover text for an outcome. Recorded and unfinished runs get fixed phrases
// first, then a guessed ending is named as such, and only then is the plain word used. A failed
// run reads "failed" from its journal and "failed (from the last run's record)" from the record.
std::string outcome_words(const db::state::RunRow& row) {
  if (row.outcome == RowOutcome::Recorded) return "recorded: outcome not stored, no run journal";
  if (row.outcome == RowOutcome::Unfinished) return "running or stopped without finishing";
  if (row.outcome_inferred) return "unknown: probably stopped (inferred), no event for over 10 minutes";
  const std::string word(runs_outcome(row.outcome).value);
  if (row.outcome_from == db::state::OutcomeSource::LastRun) return word + " (from the last run's record)";
  return word;
}

// The glyph is hidden from screen readers, so its caller has to give the meaning in words nearby,
// as the rows do with the link's aria-label. The title is escaped here; callers pass plain text.
std::string outcome_glyph(RowOutcome outcome, std::string_view title) {
  const OutcomeWords look = runs_outcome(outcome);
  std::string out = fmt::format("<span class=\"st-glyph {}\" aria-hidden=\"true\" title=\"", look.glyph_class);
  append_attribute(out, title);
  out += "\">";
  out += look.glyph;
  out += "</span>";
  return out;
}

// Keeps the three current filters and adds the run, so opening a run in the panel doesn't reset
// the list. The id may also be "last". The result still has to be escaped for an attribute by the
// caller.
std::string run_link(const std::vector<db::state::RunFacet>& facets, std::string_view run_id) {
  const std::string outcome = selected_value(facets, "outcome");
  const std::string target = selected_value(facets, "target");
  const std::string date = selected_value(facets, "date");
  return query_string({{"outcome", outcome}, {"target", target}, {"date", date}, {"run", run_id}});
}

// Returns a clause to hang onto a sentence, so each part starts with "; " and no failures give an
// empty string. Failed nodes a and b plus failed tests of c give "; a, b failed or weren't
// recorded; the tests of c failed". Names are joined as plain text and escaped once at the end, so
// callers must not escape the result again.
std::string failures_note(const db::state::LastRunView& last) {
  const auto names = [](const std::vector<db::state::NodeRef>& nodes) {
    std::string out;
    for (const db::state::NodeRef& node : nodes) {
      if (!out.empty()) out += ", ";
      out += node.name;
    }
    return out;
  };
  std::string note;
  if (!last.failed.empty()) note += "; " + names(last.failed) + " failed or weren't recorded";
  if (!last.failed_source_tests.empty()) note += "; the tests of " + names(last.failed_source_tests) + " failed";
  return page::escape_text(note);
}

// Says which state the run left behind. It opens the st-state span before choosing a case, so each
// branch has to close it and open the small text that follows.
std::string state_section(const db::state::RunRow& row) {
  std::string out = "<div class=\"st-side-sec\"><h3 class=\"st-label\">State</h3><span class=\"st-state\">";
  out += shield_icon();
  const std::string_view state_text = runs_outcome(row.outcome).state_text;
  // With a snapshot the section ends here and needs no inferred grade. The wording depends on
  // stats, because without a journal a snapshot proves the successful builds but says nothing
  // about failures.
  if (row.snapshot) {
    out += fmt::format("Snapshot {}</span><span class=\"st-small\">", row.snapshot->value);
    out += row.stats ? "It records this run's successful builds; every other node keeps its last good build."
                     : "Recorded: its successful builds are the new state. Whether other nodes failed isn't stored for "
                       "this run. Without a journal, failures are only kept for the last run, for its target.";
    out += " </span></div>";
    return out;
  }
  // Here the run changed nothing, so the state before it still holds. With kept snapshot 7 the
  // heading reads "Last good state when it ran: snapshot 7", and the outcome's own sentence from
  // runs_outcome follows.
  if (row.kept_state) {
    out += fmt::format("Last good state when it ran: snapshot {}</span><span class=\"st-small\">This run recorded no "
                       "snapshot. {} ",
                       row.kept_state->value, state_text);
  } else {
    out += fmt::format("No good state before it</span><span class=\"st-small\">This run recorded no snapshot, and none "
                       "was recorded before it. {} ",
                       state_text);
  }
  out += inferred_grade();
  out += "</span></div>";
  return out;
}

// Puts the page together in reading order in one buffer, reserved up front to spare repeated
// growth, and hands it to the frame layout. The helpers append to that buffer, so the order of the
// calls is the order on the page.
std::string runs_html(const db::Shell& shell, const db::state::RunsView& view, std::uint64_t generation) {
  std::string out;
  out.reserve(32768);
  out += "<div class=\"st-split\"><section class=\"st-main\"><div class=\"st-title\"><h1>Runs</h1><span class=\"muted\">";
  append_text(out, view.project);
  out += " \u00b7 every run recorded in this state store, newest first</span></div>";
  info_notice(out, "");
  out += "<span><strong>NUV doesn't schedule anything.</strong> A run appears here after <code>nuv state build</code> "
         "or <code>nuv state run</code> records it in this state store, from your terminal or a CI job.</span></div>";
  // Shows "200+" when a limit of 200 cuts the list, and otherwise the unfiltered number, so
  // choosing a filter doesn't change the count on the tab.
  const std::string count = view.total > view.limit || view.total_capped ? fmt::format("{}+", view.limit)
                                                                          : fmt::format("{}", view.unfiltered);
  out += fmt::format("<nav class=\"st-tabs\" aria-label=\"Runs\"><a class=\"st-tab\" href=\"runs\" "
                     "aria-current=\"page\">Local runs<span class=\"st-count\">{}</span></a><span class=\"st-tab "
                     "disabled\" aria-disabled=\"true\" title=\"CI runs need server mode, which is planned\">",
                     count);
  append_text(out, view.ci);
  out += "<span class=\"chip\">Planned</span></span></nav>";
  // An empty view gets a card in place of the filters, table, legend and panel, and closes both
  // the section and the split itself. The other branch closes the section before the side panel,
  // so that the two sit side by side within the split.
  if (view.empty) {
    out += empty_card(db::to_string(view.state), *view.empty);
    out += "</section></div>";
  } else {
    facet_bar(out, view);
    // A listed last run is enough to draw the table, even when no other run matches.
    if (!view.runs.empty() || (view.last_run && view.last_run_listed)) {
      runs_table(out, view);
    } else {
      out += "<p class=\"st-small\">No run matches these filters.</p>";
    }
    legend_and_notices(out, view);
    out += "</section>";
    side_panel(out, view);
    out += "</div>";
  }
  // Placed after both branches so that it exists from the first load: screen readers announce
  // changes to a live region that is already on the page.
  out += "<div id=\"st-live\" class=\"sr-only\" aria-live=\"polite\"></div>";

  std::string pill = "<span class=\"st-status pill\">";
  pill += k_database_icon;
  // The pill shows a short form of the store's location and keeps the full one in the title;
  // without a location it falls back to general words.
  if (view.store) {
    pill += "Local runs \u00b7 from <code title=\"";
    append_attribute(pill, view.store->full);
    pill += "\">";
    append_text(pill, view.store->shown);
    pill += "</code> on this machine";
  } else {
    pill += "Local runs \u00b7 from the state store";
  }
  pill += "</span>";
  return run_frame_layout(shell, "Runs", crumbs({{"State", std::string("plan")}, {"Runs", std::nullopt}}, false),
                          std::move(pill), out, generation, "../");
}

}  // namespace nuv_web::state_pages
