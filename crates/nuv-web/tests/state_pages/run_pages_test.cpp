/*
 * Checks the run page, its tables and timeline, the runs list and the live node card, all rendered
 * from the hand-made views in run_sample.hpp. Golden files pin whole outputs, while substring
 * checks pin single rules such as link encoding, escaping, wording and pixel positions. Many tests
 * take a sample view and change a few fields before rendering it again, so they depend on the
 * sample's row order and numbers. Block functions write into a string the caller passes, which is
 * cleared between renderings.
 */
#include <nuv_web/state_pages/live_card.hpp>
#include <nuv_web/state_pages/run_blocks.hpp>
#include <nuv_web/state_pages/run_page.hpp>
#include <nuv_web/state_pages/runs_page.hpp>

#include "dashboard/sample.hpp"
#include "state_pages/run_sample.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace nuv_web::state_pages {
namespace {

namespace db = dashboard;
namespace rs = run_sample;
using nuv_sdk::contracts::run_events::NodeRunStatus;

db::Shell state_shell() { return db::sample::recorded_dashboard().shell("state"); }

// Fragments are matched as exact text, so attribute order and spacing in the expected strings
// count.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(RunPage, GoldenPages) {
  const db::Shell shell = state_shell();
  nuv_testing::expect_golden("pages/run_timed.html", run_html(shell, rs::failed_run(), false, 7));
  nuv_testing::expect_golden("pages/run_failure_nodes.html", run_html(shell, rs::failed_run(), true, 7));
  nuv_testing::expect_golden("pages/run_no_journal.html", run_html(shell, rs::snapshot_only_run(), false, 7));
  nuv_testing::expect_golden("pages/run_untimed.html", run_html(shell, rs::untimed_run(), false, 7));
  // The id of the missing run holds < > and &, because it comes from the request rather than from
  // a record.
  nuv_testing::expect_golden("pages/run_missing.html", missing_run_html(shell, "no<such>&run", 7));
}

// Hyphens in a run id appear as %2D in links. The tab links are relative to the run's own page, so
// they hold just the id, while the API and lineage links climb two levels.
TEST(RunPage, TabsLinksAndEncodedIds) {
  const db::Shell shell = state_shell();
  const std::string timeline = run_html(shell, rs::failed_run(), false, 1);
  const std::string nodes = run_html(shell, rs::failed_run(), true, 1);
  EXPECT_TRUE(has(timeline, "<a class=\"st-tab\" href=\"20240501T120000%2Da1b2\" aria-current=\"page\">Timeline</a>"));
  EXPECT_TRUE(has(nodes, "<a class=\"st-tab\" href=\"20240501T120000%2Da1b2?tab=nodes\" aria-current=\"page\">Nodes</a>"));
  EXPECT_TRUE(has(nodes, "<table class=\"st-nodes st-stats\">"));
  EXPECT_FALSE(has(timeline, "<table class=\"st-nodes"));
  EXPECT_TRUE(has(timeline, "data-copy-url=\"../../api/state/runs/20240501T120000%2Da1b2\""));
  EXPECT_TRUE(has(timeline, "href=\"../../lineage?replay=20240501T120000%2Da1b2\""));
  // The sample's stats count one unreadable journal line, and the notice uses the singular for it.
  EXPECT_TRUE(has(timeline, "1 line of its journal couldn't be read"));
  // On the Nodes tab the side panel only links to the full explanations in the table.
  EXPECT_TRUE(has(nodes, "<a href=\"#why-model.shop.fct_orders\">Why it failed</a>"));
  EXPECT_FALSE(has(timeline, "Why it failed</a>"));
  // A run without a snapshot has no decisions to explain.
  const std::string untimed = run_html(shell, rs::untimed_run(), false, 1);
  // The heading must go as well as its content, since untimed_run clears the list of built nodes.
  EXPECT_FALSE(has(untimed, "Why these decisions"));
  EXPECT_TRUE(has(untimed, "Nothing recorded: this run recorded no snapshot."));
  // This run has no snapshot of its own but a kept_state of 1, which is the snapshot the text
  // names.
  EXPECT_TRUE(has(untimed, "none: snapshot 1 kept"));
}

// A run with no recorded end links to the lineage with live= where a finished one has replay=, and
// its time reads "so far".
TEST(RunPage, UnfinishedRunLinksToTheLiveView) {
  db::state::RunView view = rs::failed_run();
  view.run.outcome = db::state::RowOutcome::Unfinished;
  view.run.duration.reset();
  // The duration text is held both in the row and in its stats, so both are cleared. The 4200 ms
  // figure and the bars' offsets stay, and the axis can still end at 4.2s.
  view.run.stats->duration.reset();
  const std::string page = run_html(state_shell(), view, false, 1);
  EXPECT_TRUE(has(page, "href=\"../../lineage?live=20240501T120000%2Da1b2\""));
  EXPECT_TRUE(has(page, "running or stopped</span>"));
  EXPECT_TRUE(has(page, "no end in its journal yet"));
  EXPECT_TRUE(has(page, "text-anchor=\"end\">4.2s so far</text>"));
}

// Expected rows come from failed_run: a failed model, a model with a failed test, a skipped model
// and a seed that was kept.
TEST(RunBlocks, NodeTableRows) {
  std::string out;
  nodes_table(out, rs::failed_run());
  // The failed node's error row holds its explanation with the error's full-text location.
  EXPECT_TRUE(has(out, "<tr class=\"failed st-err-row\" id=\"why-model.shop.fct_orders\" tabindex=\"-1\">"));
  EXPECT_TRUE(has(out, " Full text: <code>logs/<wbr>dbt.log</code> (line 40).</span>"));
  // A node that succeeded with a failed test has an error row of the test alone; its own row
  // class stays empty.
  EXPECT_TRUE(has(out, "<tr class=\"\" data-node=\"model.shop.stg_orders\" data-status=\"tested\">"));
  EXPECT_TRUE(has(out, "<tr class=\"failed st-err-row\" id=\"why-model.shop.stg_orders\""));
  // The skipped node names the node that blocked it.
  EXPECT_TRUE(has(out, "<span class=\"st-why\">waited on fct_orders; kept its last good build</span>"));
  // The cell shows the part of the reason before the colon, and the title keeps the whole
  // sentence.
  EXPECT_TRUE(has(out, "<span class=\"st-why\" title=\"not reported: the node failed\">not reported</span>"));
  EXPECT_TRUE(has(out, "1 passed \u00b7 1 failed"));
  // The seed the journal didn't report keeps the build of an earlier run.
  EXPECT_TRUE(has(out, "not in this run: kept the build of run 20240430"));
}

TEST(RunBlocks, FailureSectionsListEachTestOnce) {
  auto rows = rs::failed_run().nodes;
  // The first row's failed test is repeated on purpose. The singular "Failed test" heading below
  // holds only if the two copies are counted as one.
  rows[0].failed_tests.push_back(rows[0].failed_tests.front());
  std::string out;
  // The third argument is put in front of catalog links, as the ../catalog/ address below shows.
  failure_sections(out, rows, "../", false);
  EXPECT_TRUE(has(out, "<h3 class=\"st-label\">Failed node</h3>"));
  EXPECT_TRUE(has(out, "<h3 class=\"st-label\">Failed test</h3>"));
  EXPECT_TRUE(has(out, "<h3 class=\"st-label\">Skipped</h3>"));
  EXPECT_TRUE(has(out, "waited on <a class=\"mono\" href=\"../catalog/model%2Eshop%2Efct%5Forders\">fct_orders</a>"));
  // A not-recognised explanation opens what the engine said and offers the planned agent.
  EXPECT_TRUE(has(out, "<details class=\"st-explain-said\" open><summary>What dbt said</summary>"));
  EXPECT_TRUE(has(out, "<h5 class=\"st-label\">What to try</h5><button type=\"button\" class=\"st-btn st-agent\" disabled>"));
}

TEST(RunBlocks, ExplanationBlockEscapesAndWordsTheImpact) {
  const auto rows = rs::failed_run().nodes;
  std::string out;
  explanation_block(out, rs::missing_column(), std::nullopt, rows);
  EXPECT_TRUE(has(out, "<h4 class=\"st-explain-head\">Column <code>amount</code> is not in <code>stg_orders</code></h4>"));
  EXPECT_TRUE(has(out, "renamed upstream &lt;b&gt;since&lt;/b&gt;"));
  // With one blocked node the sentence is singular. The impact's first list gives the blocked
  // nodes and its second those whose last good build is kept.
  EXPECT_TRUE(has(out, "blocks 1 downstream node (report was skipped). Its last good build is kept.</div>"));
  // The message begins with its own title, "Binder Error: ". The title is shown once in bold and
  // the rest follows on a new line, escaped.
  EXPECT_TRUE(has(out, "<strong>Binder Error</strong>\ncolumn amount &lt;not&gt; found</pre>"));
  EXPECT_TRUE(has(out, "<h5 class=\"st-label\">Why NUV thinks so</h5>"));
  auto two = rs::missing_column();
  // Two nodes are blocked but just one keeps a build, so the second sentence must name it.
  // model.shop.a is not among the rows, and its name is the last part of the id.
  two.impact = nuv_core::failure::Impact{{"model.shop.a", "model.shop.report"}, {"model.shop.report"}};
  // Cleared so that the next check can't match text from the first block.
  out.clear();
  explanation_block(out, two, std::nullopt, rows);
  EXPECT_TRUE(has(out, "blocks 2 downstream nodes (a, report were skipped). Last good builds are kept for report."));
}

TEST(RunBlocks, PathWordsAndTestTitles) {
  // The bracket and comma around the path stay outside the code element, and a break is allowed
  // after each slash.
  EXPECT_EQ(path_words("see (target/run/x.sql), then"), "see (<code>target/<wbr>run/<wbr>x.sql</code>), then");
  // Text without a path keeps its double space and is still escaped.
  EXPECT_EQ(path_words("no path  here <b>"), "no path  here &lt;b&gt;");
  nuv_core::failure::FailedCheck check;
  // The title grows with what is known: nothing gives "A test", a test and column give "on id",
  // one covered node gives "orders.id", and with two covered nodes the names are joined and the
  // column is left out.
  EXPECT_EQ(failed_test_title(check), "A test");
  check.test = "not_null";
  check.column = "id";
  EXPECT_EQ(failed_test_title(check), "<code>not_null</code> test on <code>id</code>");
  check.covers = {"model.shop.orders"};
  EXPECT_EQ(failed_test_title(check), "<code>not_null</code> test on <code>orders.id</code>");
  check.covers = {"model.shop.a", "model.shop.b"};
  EXPECT_EQ(failed_test_title(check), "<code>not_null</code> test on <code>a, b</code>");
  // The last backtick has no partner. It opens a code element that is closed at the end of the
  // text, so the markup stays balanced.
  EXPECT_EQ(inline_code("run `nuv` now`"), "run <code>nuv</code> now<code></code>");
  // Tokens are split at runs of spaces, so two spaces become one, and a break is allowed before
  // each token after the first.
  EXPECT_EQ(command_tokens("nuv  state <b>"), "<span class=\"tok\">nuv</span> <wbr><span class=\"tok\">state</span> "
                                               "<wbr><span class=\"tok\">&lt;b&gt;</span>");
}

TEST(RunTimeline, LaneSteps) {
  // The values fit 414 pixels shared between the lanes and rounded down: 414 / 2 = 207 and 414 / 9
  // = 46. One lane is held to 260, and 20 lanes, which would get 20 each, are raised to 24.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> steps{{1, 260}, {2, 207}, {9, 46}, {17, 24}, {20, 24}};
  for (const auto& [lanes, step] : steps) EXPECT_EQ(lane_step(lanes), step) << lanes;
}

TEST(RunTimeline, NamesAreCutByCharacters) {
  // A name of 24 characters is shown whole; one of 25 becomes its first 23 and an ellipsis. The
  // accented letters take two bytes each in UTF-8, so counting bytes would cut too early and could
  // split a letter.
  const std::vector<std::pair<std::string, std::string>> names{
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvw\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u2026"},
      {"\u65e5\u672c\u8a9e", "\u65e5\u672c\u8a9e"},
  };
  for (const auto& [name, shown] : names) EXPECT_EQ(timeline_name(name), shown) << name;
}

TEST(RunTimeline, GoldenAndMarks) {
  std::string out;
  timeline(out, rs::failed_run());
  nuv_testing::expect_golden("pages/run_timeline.svg", out);
  // A start past the span is clamped to its end, and a bar narrower than 3 pixels is 3 wide.
  EXPECT_TRUE(has(out, "<rect class=\"tl-bar\" x=\"640\" y=\"149\" width=\"3\" height=\"14\" rx=\"3\">"));
  // Each row takes 28 pixels on top of a fixed 36: five rows give 36 + 5 * 28 = 176. The bar of
  // row 4 starts at 37 + 4 * 28 = 149, and the first row's dot is centred at 37 + 7 = 44.
  EXPECT_TRUE(has(out, "viewBox=\"0 0 796 176\""));
  EXPECT_TRUE(has(out, "<circle class=\"tl-kind seed\" cx=\"3\" cy=\"44\" r=\"3\"><title>seed</title></circle>"));
  EXPECT_TRUE(has(out, "<title>not planned now</title>"));
  db::state::RunView empty = rs::failed_run();
  // Without rows the picture shrinks to the fixed 36 pixels, and the summary falls back on the
  // run's own counts of 1 kept and 2 built.
  empty.timeline.clear();
  empty.run.stats.reset();
  out.clear();
  timeline(out, empty);
  EXPECT_TRUE(has(out, "viewBox=\"0 0 796 36\""));
  EXPECT_TRUE(has(out, "1 node kept an earlier build, 2 built. Times not recorded."));
}

TEST(RunTimeline, WideLanesWidenThePicture) {
  db::state::RunView view = rs::snapshot_only_run();
  std::string fits;
  timeline(fits, view);
  // Three lanes fit the usual width of 796. Four rows give the height 36 + 4 * 28 = 148, which
  // stays the same below because no row is added.
  EXPECT_TRUE(has(fits, "viewBox=\"0 0 796 148\""));
  // 25 lanes of 24 pixels: the last bar starts at 272 + 24 * 24 = 848.
  view.timeline[2].lane = 24;
  std::string wide;
  timeline(wide, view);
  EXPECT_TRUE(has(wide, "<rect class=\"tl-bar untimed\" x=\"848\" y=\"93\" width=\"24\""));
  EXPECT_TRUE(has(wide, "viewBox=\"0 0 887 148\""));  // 848 + 24 + 8 + one character of 7
}

// A consistent list of two runs. The counts here are typed in rather than worked out from the
// rows, so a test that changes the rows must change them too.
db::state::RunsView runs_view() {
  db::state::RunsView view;
  view.project = "shop";
  view.scope = "shop/dev";
  view.state = db::StoreState::Recorded;
  view.store = db::StoreLine{".nuv/state.db", "/home/me/shop/.nuv/state.db"};
  db::state::RunFacet outcome;
  outcome.key = "outcome";
  outcome.label = "Outcome";
  outcome.options = {{"", "All", 2, false}, {"partial", "Partial", 1, false}, {"recorded", "No journal", 1, false}};
  db::state::RunFacet command;
  command.key = "command";
  command.label = "Command";
  // A facet with this text set has no options to offer.
  command.unavailable = "Runs don't record their command yet";
  db::state::RunFacet target;
  target.key = "target";
  target.label = "Target";
  // dev is marked as the active choice, so links of the other facets must carry target=dev.
  target.options = {{"", "All", 2, false}, {"dev", "dev", 2, true}};
  view.facets = {outcome, command, target};
  view.total = 2;
  view.runs = {rs::journaled_row(), rs::snapshot_only_row()};
  view.listed = 2;
  view.unfiltered = 2;
  view.recorded_snapshots = 2;
  view.partial = 1;
  // The selected run's nodes are supplied separately below, so a test that clears the selection
  // clears both.
  view.selected = std::string(rs::k_run_id);
  view.selected_nodes = rs::failed_run().nodes;
  view.recorded = {"Each snapshot records the builds that succeeded."};
  return view;
}

db::state::LastRunView last_run() {
  // The command holds angle brackets, so it has to be escaped wherever it is shown.
  db::state::LastRunView last;
  last.command = "nuv state build --select <redacted>";
  last.command_name = "nuv state build";
  last.started_at = rs::seconds(rs::k_start + 3600);
  last.outcome_known = true;
  last.failed = {db::state::NodeRef{"model.shop.fct_orders", "fct_orders"}};
  last.recorded_nothing_inferred = true;
  last.last_good = nuv_core::state::SnapshotId{3};
  last.next = {db::CommandHint{"nuv state retry --failed", "builds the failed nodes again"}};
  return last;
}

TEST(RunsPage, GoldenPages) {
  const db::Shell shell = state_shell();
  nuv_testing::expect_golden("pages/runs_listed.html", runs_html(shell, runs_view(), 3));
  db::state::RunsView empty;
  empty.project = "shop";
  // NoStore means nothing was ever recorded, unlike the filtered list below, where runs exist but
  // none match.
  empty.state = db::StoreState::NoStore;
  empty.empty = db::EmptyState{"No state store yet", "Nothing has been recorded <yet>.",
                               {db::CommandHint{"nuv state build", "builds and records a run"}}};
  nuv_testing::expect_golden("pages/runs_empty.html", runs_html(shell, empty, 3));
  db::state::RunsView nothing = runs_view();
  nothing.runs.clear();
  nothing.listed = 0;
  nothing.filtered = true;
  nothing.selected.reset();
  nothing.selected_nodes.clear();
  nuv_testing::expect_golden("pages/runs_filtered_to_nothing.html", runs_html(shell, nothing, 3));
  // Built from the filtered view with the filter flag off, so the last run's record is the one
  // thing to show. It is selected by the word "last" instead of a run id.
  db::state::RunsView alone = nothing;
  alone.filtered = false;
  alone.last_run = last_run();
  alone.last_run_listed = true;
  alone.selected = "last";
  nuv_testing::expect_golden("pages/runs_last_run.html", runs_html(shell, alone, 3));
}

TEST(RunsPage, CountsFacetsAndLinks) {
  db::state::RunsView view = runs_view();
  const std::string page = runs_html(state_shell(), view, 1);
  // A facet link keeps the other filters and drops the selection.
  EXPECT_TRUE(has(page, "<a href=\"?outcome=partial&amp;target=dev\">Partial<span class=\"st-count\">1</span></a>"));
  // The All option has an empty key, so its link leaves outcome out instead of sending an empty
  // value.
  EXPECT_TRUE(has(page, "<a href=\"?target=dev\">All<span class=\"st-count\">2</span></a>"));
  EXPECT_TRUE(has(page, "href=\"runs/20240501T120000%2Da1b2\""));
  // The link above encodes the run id, but the data attribute holds it as it is.
  EXPECT_TRUE(has(page, "<tr class=\"selected partial\" aria-current=\"true\" data-run=\"20240501T120000-a1b2\""));
  EXPECT_TRUE(has(page, "2 runs \u00b7 2 recorded a snapshot \u00b7 1 partial"));
  EXPECT_TRUE(has(page, "<span class=\"st-count\">2</span></a>"));
  // Rows of a run without a journal show its reason in every journal cell.
  EXPECT_TRUE(has(page, "aria-label=\"not recorded: no run journal: its journal was pruned\""));
  // One node didn't report its rows, so the total of 120 is a lower bound and is shown with a ≥
  // sign.
  EXPECT_TRUE(has(page, "\u2265&#8201;120"));
  // A total of 51 is shown as "50+", while the truncation notice uses the listed and unfiltered
  // counts, 3 of 12.
  view.total = 51;
  view.filtered = true;
  view.unfiltered = 12;
  view.listed = 3;
  const std::string capped = runs_html(state_shell(), view, 1);
  EXPECT_TRUE(has(capped, "Local runs<span class=\"st-count\">50+</span>"));
  EXPECT_TRUE(has(capped, "data-state=\"truncated\""));
  EXPECT_TRUE(has(capped, "Showing 3 of 12 runs"));
}

TEST(RunsPage, OutcomeWords) {
  // The row is changed step by step and keeps the earlier changes, so the expected words also show
  // which field wins.
  db::state::RunRow row = rs::journaled_row();
  EXPECT_EQ(outcome_words(row), "partial");
  row.outcome_from = db::state::OutcomeSource::LastRun;
  EXPECT_EQ(outcome_words(row), "partial (from the last run's record)");
  row.outcome_inferred = true;
  // The inferred wording replaces both the outcome and the note on its source.
  EXPECT_EQ(outcome_words(row), "unknown: probably stopped (inferred), no event for over 10 minutes");
  row.outcome = db::state::RowOutcome::Unfinished;
  // An unfinished outcome wins even though outcome_inferred is still true.
  EXPECT_EQ(outcome_words(row), "running or stopped without finishing");
  EXPECT_EQ(outcome_glyph(db::state::RowOutcome::Failed, "a \"b\""),
            "<span class=\"st-glyph bad\" aria-hidden=\"true\" title=\"a &quot;b&quot;\">\u2715</span>");
}

TEST(LiveCard, GoldenAndRows) {
  const db::state::RunView view = rs::failed_run();
  live_card::CardFacts facts;
  facts.why = view.built.front().why;
  facts.why_note = "what changed since its previous recorded build";
  facts.relation = "analytics.stg_orders";
  facts.language = "python";
  facts.materialization = "table";
  facts.link = nuv_sdk::contracts::relation_link::RelationLinkFields{"https://example.test/x?a=1&b=2", "Open in DuckDB",
                                                                     std::nullopt};
  facts.finished = true;
  std::string out;
  // nodes[0] is stg_orders, whose status label "tested" becomes the text of the pill in capitals.
  live_card::card(out, view.nodes[0], view.nodes, facts);
  nuv_testing::expect_golden("pages/run_card.html", out);
  EXPECT_TRUE(has(out, "<span class=\"lv-pill success\">TESTED</span><span class=\"pill plain\">python model</span>"));
  EXPECT_TRUE(has(out, "analytics.<wbr>stg_orders"));

  // A running node counts its time in the browser; a queued one didn't run.
  db::journal::NodeStatsView running = view.nodes[3];
  running.status = NodeRunStatus::Running;
  running.status_label = "running";
  // 1714566896789 is 2096.789 seconds after 12:00:00, that is 12:34:56.789. The visible time drops
  // the milliseconds; the attributes keep them.
  running.started_at = rs::millis(1714566896789);
  out.clear();
  live_card::card(out, running, view.nodes, live_card::CardFacts{});
  EXPECT_TRUE(has(out, "<dd><span class=\"lv-v\">still running</span></dd>"));
  EXPECT_TRUE(has(out, "data-since=\"1714566896789\">so far</span>"));
  EXPECT_TRUE(has(out, "datetime=\"2024-05-01T12:34:56.789Z\" title=\"2024-05-01T12:34:56.789Z\">12:34:56</time>"));
  EXPECT_TRUE(has(out, "run after this node"));
  // The start time must go too, as a queued node has none. The mode is set to Run, which supplies
  // the reason for having no tests.
  running.status = NodeRunStatus::Queued;
  running.started_at.reset();
  facts = {};
  facts.mode = nuv_sdk::contracts::executor::ExecutionMode::Run;
  out.clear();
  live_card::card(out, running, view.nodes, facts);
  EXPECT_TRUE(has(out, "aria-label=\"not recorded: didn't run\""));
  EXPECT_TRUE(has(out, "<code>nuv state run</code> runs no tests"));
  // This node has no adapter details, so the row is left out instead of being shown empty.
  EXPECT_FALSE(has(out, "data-stat=\"adapter\""));
}

}  // namespace
}  // namespace nuv_web::state_pages
