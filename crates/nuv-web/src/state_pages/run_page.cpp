// The page of one run: how it ended and how that is known, its tiles and totals, the timeline or
// the node table, and the side panel with its failures, builds, last-run record and earlier runs.

#include <nuv_web/state_pages/run_page.hpp>

#include <nuv_web/page/layout.hpp>
#include <nuv_web/state_pages/blocks.hpp>
#include <nuv_web/state_pages/run_blocks.hpp>

#include <fmt/format.h>

namespace nuv_web::state_pages {

namespace {

using page::append_attribute;
using page::append_text;
namespace db = dashboard;
namespace cs = nuv_core::state;
using nuv_sdk::contracts::run_events::NodeRunStatus;

// How one outcome is drawn: css is the class put on the coloured value, word is the visible text,
// and outcome_icon also tests word, so rewording it touches more than the text.
struct OutcomeLook {
  std::string_view css;
  std::string_view word;
  std::string_view mark;  // the icon's path, empty for a dashed circle
};

// The switch has no default, so a compiler that warns on unhandled enumerators will point here
// when a RowOutcome is added. Unfinished leaves the switch and takes the return after it, which
// also catches a value outside the enum. Recorded, Unknown and Unfinished have an empty mark, so
// they get the dashed circle.
OutcomeLook outcome_look(db::state::RowOutcome outcome) {
  switch (outcome) {
    case db::state::RowOutcome::Succeeded: return {"ok", "succeeded", "m8 12 3 3 5-6"};
    case db::state::RowOutcome::Partial: return {"warn", "partial", "M12 7v6M12 16.5h.01"};
    case db::state::RowOutcome::Failed: return {"bad", "failed", "m9 9 6 6M15 9l-6 6"};
    case db::state::RowOutcome::Recorded: return {"rec", "recorded", ""};
    case db::state::RowOutcome::Unknown: return {"rec", "unknown", ""};
    case db::state::RowOutcome::Unfinished: break;
  }
  return {"rec", "running or stopped", ""};
}

void outcome_icon(std::string& out, const OutcomeLook& look) {
  out += "<svg width=\"22\" height=\"22\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
         "stroke-width=\"2.25\" stroke-linecap=\"round\"";
  // The check mark is the only one of the three paths with a corner where two segments meet, so it
  // alone needs round joins. The test goes by the word from outcome_look: change "succeeded" there
  // and this attribute silently disappears.
  if (look.word == "succeeded") out += " stroke-linejoin=\"round\"";
  out += " aria-hidden=\"true\">";
  if (look.mark.empty()) {
    out += "<circle cx=\"12\" cy=\"12\" r=\"9\" stroke-dasharray=\"3 3\"/></svg>";
  } else {
    // The partial mark ends in a stroke only .01 long. It shows as a dot because the round line
    // cap set above has the full stroke width.
    out += fmt::format("<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"{}\"/></svg>", look.mark);
  }
}

constexpr std::string_view k_log_title =
    "Run logs aren't kept by NUV: a failed node's error summary says where the full message is";

// The heading shows the short id, while the links and the copy button carry the full one. The
// links here climb with ../../ because the page sits two levels below the root, and the page keeps
// that depth throughout.
void title_row(std::string& out, const db::state::RunRow& run) {
  // The id is percent-encoded for use in a query value or path. It still goes through
  // append_attribute wherever it lands in an href, because URL encoding and HTML escaping guard
  // different things.
  const std::string id = url_encoded(run.run_id);
  out += "<div class=\"st-run-title\"><h1 class=\"mono\">run ";
  append_text(out, run.short_run_id);
  out += "</h1>";
  if (run.command) {
    out += "<code class=\"st-chip-cmd\" title=\"";
    append_attribute(out, *run.command + "\n\nThis run's command, from the last run's record.");
    out += "\">";
    append_text(out, *run.command);
    out += "</code>";
  }
  if (run.target) {
    out += "<span class=\"st-chip-target\">";
    append_text(out, target_text(run));
    out += "</span>";
  }
  out += "<span class=\"st-right st-actions\">";
  // The live and replay links are tested separately. An unfinished run whose journal exists
  // therefore gets both, and a finished run with a journal gets only the replay link.
  if (run.outcome == db::state::RowOutcome::Unfinished) {
    out += "<a class=\"st-btn st-live\" href=\"../../lineage?live=";
    append_attribute(out, id);
    out += "\" title=\"Its journal doesn't say it finished, and changed recently: probably still running\">Watch live "
           "on the DAG \u2192</a>";
  }
  // no_journal is an optional reason, so an empty value means there is a journal to replay.
  if (!run.no_journal) {
    out += "<a class=\"st-btn st-replay\" href=\"../../lineage?replay=";
    append_attribute(out, id);
    out += "\" title=\"Play the run again on the DAG from its journal: pause, speed up, slow down or drag to any "
           "moment\">Replay on the DAG</a>";
  }
  out += copy_button(run.run_id, "Copy run id", "Copy run id " + run.run_id);
  // The link jumps to the element with id "built" that run_side_panel writes. It is offered only
  // with a snapshot, since without one that section has no recorded builds to explain.
  if (run.snapshot) out += "<a class=\"st-btn\" href=\"#built\">Why these decisions</a>";
  out += "</span></div>";
}

// Writes the four tiles: outcome, built, kept and wall clock. Here run.stats stands for "this run
// has a journal", and a missing value is shown with its reason, never as a zero that could be
// mistaken for a measured count.
void tiles(std::string& out, const db::state::RunRow& run) {
  const OutcomeLook look = outcome_look(run.outcome);
  out += "<div class=\"st-tiles4\"><div class=\"st-tile\" data-tile=\"outcome\" title=\"";
  append_attribute(out, run.outcome_note);
  out += "\"><span class=\"st-label\">Outcome</span><span class=\"st-outcome-value ";
  out += look.css;
  out += "\">";
  outcome_icon(out, look);
  out += look.word;
  out += "</span><span class=\"st-note\">";
  // The note states where the outcome came from, strongest evidence first. A journal outcome may
  // itself be a guess from silence, and then it carries the "inferred" grade with the same note as
  // the tile's tooltip. Anything that is neither a journal nor the last run's record falls to "not
  // stored".
  if (run.outcome_from == db::state::OutcomeSource::Journal) {
    if (run.outcome_inferred) {
      out += "probably stopped: no event for over 10 minutes <span class=\"st-grade inferred\" title=\"";
      append_attribute(out, run.outcome_note);
      out += "\">inferred</span>";
    } else {
      out += run.outcome == db::state::RowOutcome::Unfinished ? "no end in its journal yet" : "from its run journal";
    }
  } else if (run.outcome_from == db::state::OutcomeSource::LastRun) {
    out += "from the last run's record";
  } else {
    out += "outcome not stored: no run journal";
  }
  out += "</span></div>";

  out += fmt::format("<div class=\"st-tile\" data-tile=\"built\"><span class=\"st-label\">Built</span><span "
                     "class=\"st-value build\">{}</span>",
                     run.built);
  if (!run.snapshot) out += "<span class=\"st-note\">no snapshot recorded</span>";
  out += "</div>";

  out += "<div class=\"st-tile\" data-tile=\"kept\" title=\"";
  out += run.stats ? k_kept_journal_title : k_kept_untouched_title;
  out += "\"><span class=\"st-label\">Kept earlier build</span><span class=\"st-value\">";
  // An empty kept means the number is unknown, which differs from 0 and is printed as such. With a
  // journal, failed nodes can be told apart, so the note leaves them out; without one, the number
  // may include them and the note says so. For example, a journal, no snapshot and kept_state 6
  // give "kept from snapshot 6".
  if (run.kept) {
    out += fmt::format("{}</span><span class=\"st-note\">", *run.kept);
    if (!run.stats) {
      out += "reused, not selected, or failed";
    } else if (!run.snapshot && run.kept_state) {
      out += fmt::format("not in this run: kept from snapshot {}", run.kept_state->value);
    } else {
      out += "not in this run: reused or not selected";
    }
  } else {
    out += not_recorded_mark("not known: its journal never said when it started");
    out += "</span><span class=\"st-note\">not known: when it started isn't recorded";
  }
  out += "</span></div>";

  // The order of the tests matters: a known duration wins, then a missing journal is named before
  // the outcome is looked at. The last case is a journal that lacks a start or a finish for a run
  // that is not Unfinished. The text serves as both tooltip and visible note, and goes in
  // unescaped because each value is a fixed literal without markup.
  std::string_view wall;
  if (run.duration) {
    wall = "From its start to its finish, from the run's journal";
  } else if (!run.stats) {
    wall = "Not recorded: this run has no journal";
  } else if (run.outcome == db::state::RowOutcome::Unfinished) {
    wall = "Its journal doesn't say it finished: still running, or stopped";
  } else {
    wall = "Not recorded: its journal doesn't give both its start and its finish";
  }
  out += fmt::format("<div class=\"st-tile\" data-tile=\"wall_clock\" title=\"{}\"><span class=\"st-label\">Wall "
                     "clock</span>",
                     wall);
  if (run.duration) {
    out += "<span class=\"st-value mono\">";
    append_text(out, *run.duration);
    out += "</span>";
  } else {
    out += fmt::format("<span class=\"st-value st-dim\">\u2014</span><span class=\"st-note\">{}</span>", wall);
  }
  out += "</div></div>";
}

// Ties a node status to its count's css class and to a fallback word, used when no node in the
// view supplies a label.
struct TotalStatus {
  NodeRunStatus status;
  std::string_view css;
  std::string_view word;
};

// The order here is the order on the page, and a status left out would never be totalled. Several
// statuses share a class: unknown and queued are styled as skipped, running as built.
constexpr TotalStatus k_totals[] = {
    {NodeRunStatus::Success, "built", "built"},     {NodeRunStatus::Error, "failed", "failed"},
    {NodeRunStatus::Skipped, "skipped", "skipped"}, {NodeRunStatus::Unknown, "skipped", "unknown"},
    {NodeRunStatus::Running, "built", "running"},   {NodeRunStatus::Queued, "skipped", "queued"},
};

// Needs run.stats to be set, since it is dereferenced at once; run_html checks this before the
// call.
void totals(std::string& out, const db::state::RunView& view) {
  const auto& stats = *view.run.stats;
  out += "<div class=\"st-totals\" data-state=\"totals\" aria-label=\"Run totals\">";
  for (const TotalStatus& total : k_totals) {
    const auto found = stats.by_status.find(total.status);
    const std::uint64_t count = found == stats.by_status.end() ? 0 : found->second;
    // Success is shown even at zero, so the line always has a first figure; other statuses appear
    // only when they occur. A run whose by_status holds just two errors therefore reads 0 built, 2
    // failed.
    if (total.status != NodeRunStatus::Success && count == 0) continue;
    // The count comes from the journal's stats but the word from the first node with that status,
    // so that the totals use the same label as that node. The table's word stays when no node
    // matches, as with a zero success count.
    std::string word(total.word);
    for (const auto& node : view.nodes) {
      if (node.status == total.status) {
        word = node.status_label;
        break;
      }
    }
    out += fmt::format("<span><span class=\"st-num {}\">{}</span>", total.css, count);
    append_text(out, " " + word);
    out += "</span>";
  }
  const std::string unreported = counted(stats.rows_unreported, "node");
  // Three cases: a sum that some nodes didn't add to is given as a lower bound, a complete sum is
  // given plainly, and no sum at all is marked as not recorded. With rows_affected 1200 and
  // rows_at_least set, the text begins "at least 1200 rows" and names how many nodes stayed
  // silent.
  if (stats.rows_affected && stats.rows_at_least) {
    out += fmt::format("<span>at least <strong class=\"mono\">{}</strong> rows ({} didn't report)</span>",
                       *stats.rows_affected, unreported);
  } else if (stats.rows_affected) {
    out += fmt::format("<span><strong class=\"mono\">{}</strong> rows</span>", *stats.rows_affected);
  } else {
    const std::string reason = "not reported by " + unreported;
    out += "<span>rows ";
    out += not_recorded_mark(reason);
    out += fmt::format("<span class=\"muted\">{}</span></span>", reason);
  }
  out += stats.live ? "<span class=\"st-right muted\">live stats: yes, each node's reported as it ran</span>"
                    : "<span class=\"st-right muted\">live stats: no, rebuilt from the final results (no times, rows or "
                      "threads)</span>";
  if (stats.unreadable_lines > 0) {
    out += fmt::format("<span class=\"muted\" title=\"A newer format, or a last line cut short by a run that stopped "
                       "mid-write\">{} of its journal couldn't be read</span>",
                       counted(stats.unreadable_lines, "line"));
  }
  out += "</div>";
}

void dd_not_recorded(std::string& out, std::string_view reason) {
  out += "<dd class=\"mono st-ts\">";
  out += not_recorded_cell(reason);
  out += "</dd>";
}

// The optional must hold a value, as it is dereferenced without a test. Both callers check it
// first and use dd_not_recorded otherwise. The time is converted to seconds before it is
// formatted.
void journal_time(std::string& out, const std::optional<cs::TimestampMs>& at) {
  out += "<dd class=\"mono st-ts\">";
  append_text(out, cs::to_string(at->to_seconds()));
  out += "</dd>";
}

// Opens the aside element and leaves it open: run_side_panel adds the remaining sections and
// closes it after the footer.
void side_details(std::string& out, const db::state::RunView& view) {
  const db::state::RunRow& run = view.run;
  out += "<aside class=\"st-side w340\" aria-label=\"Run details\"><div class=\"st-side-sec\"><h2>Run details</h2><dl "
         "class=\"st-dl\"><dt>Command</dt><dd>";
  if (run.command) {
    out += "<code>";
    // The result is appended as it is, unlike the escaped text around it, so command_tokens has to
    // return finished HTML.
    out += command_tokens(*run.command);
    out += "</code> <span class=\"st-small\" title=\"";
    out += page::escape_attribute(k_last_run_record_title);
    out += "\">this run's command, from the last run's record</span>";
  } else {
    out += "<span class=\"st-dim\" title=\"Runs don't record their command yet\">not recorded</span>";
  }
  out += "</dd><dt>Target</dt><dd>";
  append_text(out, target_text(run));
  out += "</dd><dt>Snapshot</dt><dd>";
  // With snapshot 7 replacing 6 this prints "7 (replaces 6)", and with nothing to replace "7 (the
  // first)". Without a snapshot, the line tells which state stayed in force and is graded as
  // inferred, because no record of this run states it.
  if (run.snapshot) {
    out += run.replaces ? fmt::format("{} (replaces {})", run.snapshot->value, run.replaces->value)
                        : fmt::format("{} (the first)", run.snapshot->value);
  } else {
    out += "none: ";
    out += run.kept_state ? fmt::format("snapshot {} kept", run.kept_state->value) : std::string("nothing recorded yet");
    out += ' ';
    out += inferred_grade();
  }
  out += "</dd><dt>Compared with</dt><dd>";
  if (view.compared_with) {
    const auto& earlier = *view.compared_with;
    out += fmt::format("snapshot {} \u00b7 run <a class=\"mono\" href=\"", earlier.snapshot.value);
    // A bare run id is enough as the link, since this page's own address ends in a run id and the
    // browser swaps that last part.
    append_attribute(out, url_encoded(earlier.run_id));
    out += "\" title=\"";
    append_attribute(out, earlier.run_id);
    out += "\">";
    append_text(out, earlier.short_run_id);
    out += "</a>";
  } else {
    out += run.snapshot ? "nothing: first recorded run" : "nothing: it recorded no snapshot";
  }
  out += "</dd><dt>Recorded</dt>";
  if (run.recorded_at) {
    out += "<dd class=\"mono st-ts\">";
    append_text(out, cs::to_string(*run.recorded_at));
    out += "</dd>";
  } else {
    dd_not_recorded(out, "it recorded no snapshot");
  }
  out += "<dt>Started</dt>";
  if (run.stats && run.stats->started_at) {
    journal_time(out, run.stats->started_at);
  } else {
    dd_not_recorded(out, run.stats ? "its journal doesn't say" : "no run journal");
  }
  out += "<dt>Finished</dt>";
  if (run.stats && run.stats->finished_at) {
    journal_time(out, run.stats->finished_at);
  } else {
    // The outcome is tested before the journal, so an unfinished run is described as running or
    // stopped rather than by what its journal lacks.
    dd_not_recorded(out, run.outcome == db::state::RowOutcome::Unfinished ? "running, or stopped without finishing"
                         : run.stats                                          ? "its journal doesn't say"
                                                                              : "no run journal");
  }
  out += "<dt>Run journal</dt><dd>";
  if (run.stats) {
    out += run.stats->live ? "kept \u00b7 live stats: yes" : "kept \u00b7 live stats: no (rebuilt from final results)";
  } else {
    out += "<span title=\"";
    append_attribute(out, run.no_journal ? std::string_view(*run.no_journal) : k_no_journal_reason);
    out += "\">none</span>";
  }
  out += "</dd><dt>Triggered by</dt><dd class=\"st-dim\">[user]</dd></dl></div>";
}

// Joins the links with commas; an empty list gives an empty string, so callers test for that
// before they write a heading.
std::string linked_nodes(const std::vector<db::state::NodeRef>& nodes, std::string_view root) {
  std::string out;
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    if (index > 0) out += ", ";
    out += node_link(nodes[index].node, nodes[index].name, root);
  }
  return out;
}

// Only Unfinished gets its own wording. The css class beside it still uses outcome_value, so the
// visible word and the class differ for that outcome.
std::string_view earlier_word(db::state::RowOutcome outcome) {
  return outcome == db::state::RowOutcome::Unfinished ? "running or stopped" : outcome_value(outcome);
}

}  // namespace

// Describes a run from the last run's record. It stands outside the unnamed namespace, so other
// source files can link to it, and root is the relative prefix that fits the calling page. When
// failures_known is true the failed and skipped lists are left out, because the caller has already
// shown them from the nodes; failed source tests are listed either way.
void last_run_sections(std::string& out, const db::state::LastRunView& last, std::optional<cs::SnapshotId> snapshot,
                       bool failures_known, std::string_view root) {
  if (!failures_known && !last.failed.empty()) {
    out += "<div class=\"st-side-sec\"><h3 class=\"st-label\">Failed or not recorded</h3>";
    for (const db::state::NodeRef& node : last.failed) {
      out += "<div class=\"st-failed-node\"><span class=\"st-bar\" aria-hidden=\"true\"></span>";
      out += node_link(node.node, node.name, root);
      out += "</div>";
    }
    out += "<span class=\"st-small\">It failed, or ran but its build couldn't be recorded. Its error isn't known here: "
           "the run has no journal, which keeps each error's summary.</span></div>";
  }
  if (!last.failed_source_tests.empty()) {
    out += "<div class=\"st-side-sec\"><h3 class=\"st-label\">Source tests failed</h3><span class=\"st-small\">";
    out += linked_nodes(last.failed_source_tests, root);
    out += ": their readers build again once the tests pass.</span></div>";
  }
  if (!failures_known && !last.skipped.empty()) {
    out += "<div class=\"st-side-sec\"><h3 class=\"st-label\">Skipped</h3><span class=\"st-small\">Waited on a failed "
           "node: ";
    out += linked_nodes(last.skipped, root);
    out += "</span></div>";
  }
  out += "<div class=\"st-side-sec\"><h3 class=\"st-label\">State</h3><span class=\"st-state\">";
  out += shield_icon();
  std::string grade;
  const bool any_failure = !last.failed.empty() || !last.skipped.empty() || !last.failed_source_tests.empty();
  // A snapshot from this run takes precedence over last_good. Each branch closes the state span
  // opened above and opens the small one that is closed after the grade, so a new branch must do
  // the same. Only the last_good branch sets the grade, as its "seems to have recorded nothing" is
  // a conclusion and not a recorded fact.
  if (snapshot) {
    out += fmt::format("Snapshot {}</span><span class=\"st-small\">Snapshot {} recorded this run's successful builds "
                       "only: the nodes that failed or weren't recorded keep their last good build. It records this "
                       "run's id. ",
                       snapshot->value, snapshot->value);
  } else if (last.last_good) {
    out += fmt::format("Last good state: snapshot {}</span><span class=\"st-small\">Snapshot {} kept: this run seems to "
                       "have recorded nothing{}. ",
                       last.last_good->value, last.last_good->value,
                       any_failure ? ", and a failed run never replaces the last good state" : "");
    grade = inferred_grade();
  } else {
    out += "No good state yet</span><span class=\"st-small\">No snapshot is recorded yet. ";
  }
  out += grade;
  out += "</span></div>";
  suggested_next(out, last.next);
}

// Fills and closes the aside that side_details opens, so that call must come first. nodes_tab is
// handed to failure_sections so it knows which main view is on the page.
void run_side_panel(std::string& out, const db::state::RunView& view, bool nodes_tab) {
  const db::state::RunRow& run = view.run;
  side_details(out, view);
  failure_sections(out, view.nodes, "../../", nodes_tab);
  if (!view.failed_tests.empty()) {
    out += "<div class=\"st-side-sec\" id=\"failed-tests\" tabindex=\"-1\"><h3 class=\"st-label\">Failed tests</h3>";
    for (const nuv_core::failure::ErrorExplanation& test : view.failed_tests) {
      out += "<div class=\"st-failed-node\"><span class=\"st-bar\" aria-hidden=\"true\"></span>";
      // A failed test without a check has no title to build, so it falls back to "A test"; the
      // explanation below it is written in both cases.
      out += test.check ? failed_test_title(*test.check) : std::string("A test");
      out += "</div>";
      explanation_block(out, test, std::nullopt, view.nodes);
    }
    out += "</div>";
  }
  out += "<div class=\"st-side-sec\" id=\"built\" tabindex=\"-1\"><h2>Built in this run</h2>";
  for (const db::state::BuiltWhy& built : view.built) {
    out += "<div class=\"st-built\">";
    out += node_link(built.node, built.name, "../../");
    out += "<span class=\"muted\">";
    append_text(out, built.why);
    out += "</span></div>";
  }
  // An empty list means two things: with a snapshot, the recorded nodes all kept earlier builds;
  // without one, nothing was recorded.
  if (view.built.empty()) {
    out += run.snapshot ? "<span class=\"st-small\">Nothing: every recorded node kept an earlier build (e.g. a run that "
                          "only recorded tests).</span>"
                        : "<span class=\"st-small\">Nothing recorded: this run recorded no snapshot.</span>";
  }
  out += "</div>";
  if (view.last_run) {
    // A run with a journal but no snapshot takes only the suggested next steps from the last run's
    // record, skipping that record's failure lists and State section.
    if (run.stats && !run.snapshot) {
      suggested_next(out, view.last_run->next);
    } else {
      // One node with an Error or Skipped status is enough to count the failures as known. The
      // record's own failed and skipped lists are then suppressed, which avoids naming the same
      // nodes twice.
      bool failures_known = false;
      for (const auto& node : view.nodes) {
        failures_known = failures_known || node.status == NodeRunStatus::Error || node.status == NodeRunStatus::Skipped;
      }
      last_run_sections(out, *view.last_run, run.snapshot, failures_known, "../../");
    }
  }
  out += "<div class=\"st-side-sec\"><h2>Earlier runs";
  if (run.target) {
    out += " on ";
    append_text(out, run.target->name);
  }
  out += "</h2>";
  for (const db::state::RunRow& earlier : view.earlier) {
    out += "<a class=\"st-earlier\" href=\"";
    append_attribute(out, url_encoded(earlier.run_id));
    out += "\"><span class=\"st-earlier-top\"><span>";
    out += earlier.snapshot ? fmt::format("snapshot {}", earlier.snapshot->value) : std::string("no snapshot");
    out += " \u00b7 <span class=\"mono\">";
    append_text(out, earlier.short_run_id);
    out += "</span></span><span class=\"st-o ";
    out += outcome_value(earlier.outcome);
    out += "\">";
    out += earlier_word(earlier.outcome);
    out += "</span></span><span class=\"muted\">";
    // Kept is printed even when 0, because a set value is a known count, while failed is printed
    // only above 0. So 3 built, 0 kept and 0 failed becomes "3 built, 0 kept", followed by the
    // duration if there is one.
    std::string facts = fmt::format("{} built", earlier.built);
    if (earlier.kept) facts += fmt::format(", {} kept", *earlier.kept);
    if (earlier.failed && *earlier.failed > 0) facts += fmt::format(", {} failed", *earlier.failed);
    if (earlier.duration) facts += ", " + *earlier.duration;
    append_text(out, facts);
    out += " \u00b7 <span class=\"mono st-ts\">";
    if (earlier.at) {
      const std::string at = cs::to_string(*earlier.at);
      // Keeps only the part after the T to save room: a date followed by T10:22:33 leaves
      // 10:22:33. Text without a T is shown whole.
      const std::size_t t = at.find('T');
      append_text(out, t == std::string::npos ? at : at.substr(t + 1));
    } else {
      out += "time not recorded";
    }
    out += "</span></span></a>";
  }
  if (view.earlier.empty()) out += "<span class=\"st-small\">None: this is the first listed run.</span>";
  const std::string id = url_encoded(run.run_id);
  out += "</div><div class=\"st-side-foot\"><button type=\"button\" class=\"st-btn\" data-copy-url=\"../../api/state/runs/";
  append_attribute(out, id);
  out += "\" aria-label=\"";
  append_attribute(out, "Copy as JSON: run " + run.short_run_id);
  out += "\">Copy as JSON</button><span class=\"st-btn disabled\" aria-disabled=\"true\" title=\"";
  out += k_log_title;
  out += "\">Download log<span class=\"chip\">Planned</span></span></div></aside>";
}

// Builds the body first, then the pill and breadcrumb trail, and passes all of them to
// run_frame_layout. The main section and the side panel share the st-split wrapper, which is
// closed after run_side_panel returns.
std::string run_html(const db::Shell& shell, const db::state::RunView& view, bool nodes_tab, std::uint64_t generation) {
  const db::state::RunRow& run = view.run;
  std::string out;
  // Reserves 32 KiB up front so the many small appends rarely have to reallocate; a longer page
  // still grows the string.
  out.reserve(32768);
  out += "<div class=\"st-split\"><section class=\"st-main\">";
  title_row(out, run);
  tiles(out, run);
  if (run.stats) totals(out, view);
  out += "<div class=\"st-notice\">";
  out += info_icon();
  out += "<span><strong>State rule:</strong> if a node fails, it keeps its last good state. ";
  append_text(out, view.state_rule);
  out += "</span></div>";
  const std::string id = url_encoded(run.run_id);
  out += "<nav class=\"st-tabs\" aria-label=\"Run views\"><a class=\"st-tab\" href=\"";
  // The Timeline link is the id with no query, so following it from the Nodes tab drops
  // ?tab=nodes. The link for the view on show is the one marked aria-current.
  append_attribute(out, id);
  out += nodes_tab ? "\">Timeline</a>" : "\" aria-current=\"page\">Timeline</a>";
  out += "<a class=\"st-tab\" href=\"";
  append_attribute(out, id);
  out += nodes_tab ? "?tab=nodes\" aria-current=\"page\">Nodes</a>" : "?tab=nodes\">Nodes</a>";
  out += "<span class=\"st-tab disabled\" aria-disabled=\"true\" title=\"";
  out += k_log_title;
  out += "\">Log<span class=\"chip\">Planned</span></span><span class=\"st-tab disabled\" aria-disabled=\"true\" "
         "title=\"Planned\">Graph<span class=\"chip\">Planned</span></span></nav>";
  if (nodes_tab) {
    nodes_table(out, view);
  } else {
    timeline(out, view);
  }
  out += "</section>";
  run_side_panel(out, view, nodes_tab);
  out += "</div><div id=\"st-live\" class=\"sr-only\" aria-live=\"polite\"></div>";

  // The dot stays neutral when the outcome rests on a snapshot alone, as that doesn't tell how the
  // run ended. It also stays neutral for outcomes other than these three. At most one test can
  // match, so their order is free.
  std::string_view dot = "dot none";
  if (run.outcome_from != db::state::OutcomeSource::Snapshot) {
    if (run.outcome == db::state::RowOutcome::Succeeded) dot = "dot";
    if (run.outcome == db::state::RowOutcome::Partial) dot = "dot warn";
    if (run.outcome == db::state::RowOutcome::Failed) dot = "dot bad";
  }
  std::string pill = fmt::format("<span class=\"pill-snap\"><span class=\"{}\"></span>", dot);
  // Both the snapshot and its time are needed for this text. If either is missing, the pill gives
  // the start time instead, or says it was not recorded.
  if (run.snapshot && run.recorded_at) {
    append_text(pill, fmt::format("snapshot {} \u00b7 recorded {}", run.snapshot->value, cs::to_string(*run.recorded_at)));
  } else {
    append_text(pill, "no snapshot \u00b7 started " +
                          (run.at ? cs::to_string(*run.at) : std::string("at a time not recorded")));
  }
  pill += "</span>";

  std::string title = "run " + run.short_run_id;
  // The trail copies title, so it must be built before title is moved into the layout call below.
  std::string trail = crumbs({{"State", std::string("../plan")}, {"Runs", std::string("../runs")}, {title, std::nullopt}}, true);
  return run_frame_layout(shell, std::move(title), std::move(trail), std::move(pill), out, generation, "../../");
}

// Shown for an id that is not among the listed runs. The id is escaped before it is echoed, and
// the links use the same depth as run_html because the page answers at the same kind of address.
// There is no run to describe, so no pill is passed.
std::string missing_run_html(const db::Shell& shell, std::string_view run_id, std::uint64_t generation) {
  std::string out = "<div class=\"content\"><section class=\"card empty\" data-state=\"no_run\"><h2>No such run</h2><p>No "
                    "listed run has the id <code>";
  append_text(out, run_id);
  out += "</code>. Only the newest runs are listed; <code>nuv state history</code> lists them all.</p><p><a "
         "href=\"../runs\">All runs</a></p></section></div>";
  return run_frame_layout(
      shell, "Run not found",
      crumbs({{"State", std::string("../plan")}, {"Runs", std::string("../runs")}, {"not found", std::nullopt}}, false),
      std::nullopt, out, generation, "../../");
}

}  // namespace nuv_web::state_pages
