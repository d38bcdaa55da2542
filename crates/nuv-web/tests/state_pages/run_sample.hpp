/*
 * Builds the run rows, node statistics, error explanations and complete run views that the page
 * tests render. Small helpers fill the common fields, row functions describe one run in the list,
 * and view functions put them together with a timeline and explanations. untimed_run starts from
 * snapshot_only_run and overwrites what a journal would change, so an edit to the latter reaches
 * both. Times derive from k_start, and counts, offsets and duration texts are written by hand and
 * have to be kept in step with each other.
 */
#pragma once
// Hand-made run views for the run, runs and card pages' tests: one journaled run with a failure
// and its explanation, one run known only from its snapshot, one journaled but untimed.

#include <nuv_web/dashboard/runs.hpp>

#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <string>
#include <utility>
#include <vector>

namespace nuv_web::state_pages::run_sample {

namespace db = dashboard;
namespace cs = nuv_core::state;
namespace failure = nuv_core::failure;
using nuv_sdk::contracts::run_events::NodeRunStatus;

// The pages show links with this id's hyphen encoded, and tests contain the encoded form as
// literal text, so changing it means changing them too.
inline constexpr std::string_view k_run_id = "20240501T120000-a1b2";
inline constexpr std::string_view k_earlier_id = "20240430T090000-c3d4";
inline constexpr std::int64_t k_start = 1714564800;  // 2024-05-01T12:00:00Z

// The result is dereferenced without a check, so the value must be one that from_seconds accepts;
// the same goes for millis below.
inline cs::Timestamp seconds(std::int64_t value) { return *cs::Timestamp::from_seconds(value); }
inline cs::TimestampMs millis(std::int64_t value) { return *cs::TimestampMs::from_millis(value); }

// Lane, offsets, duration and kept_from are left at their defaults for the caller to set. A
// missing status means that no journal reported the node.
inline db::state::TimelineRow timeline_row(std::string node, std::string name, std::optional<std::string> kind,
                                           std::optional<NodeRunStatus> status, bool built) {
  db::state::TimelineRow row;
  row.node = std::move(node);
  row.name = std::move(name);
  row.kind = std::move(kind);
  row.status = status;
  row.built = built;
  return row;
}

// The kind is set to model here, so a caller that needs another kind or none must change it
// afterwards.
inline db::journal::NodeStatsView stats_row(std::string node, std::string name, NodeRunStatus status,
                                            std::string label) {
  db::journal::NodeStatsView row;
  row.node = std::move(node);
  row.name = std::move(name);
  row.kind = "model";
  row.status = status;
  row.status_label = std::move(label);
  row.requested = true;
  return row;
}

// A recognised failure with evidence, where, what to try, impact and the engine's words.
inline failure::ErrorExplanation missing_column() {
  failure::ErrorExplanation explanation;
  explanation.node = "model.shop.fct_orders";
  explanation.category = failure::Category::Compilation;
  explanation.confidence = failure::Confidence::KnownPatternWithEvidence;
  explanation.headline.plain("Column ").code("amount").plain(" is not in ").code("stg_orders");
  // The tags are there to be escaped: the page must show them as text.
  explanation.detail = failure::Text().plain("It was renamed upstream <b>since</b> the last build.");
  failure::EvidenceItem item;
  item.source = failure::EvidenceSource::ColumnLineage;
  item.text.plain("stg_orders now outputs ").code("total_amount");
  explanation.evidence.push_back(item);
  // line and reported_line differ, 12 against 14, so the output tells which of them was used.
  failure::Location where;
  where.file = "models/marts/fct_orders.sql";
  where.line = 12;
  where.reported_line = 14;
  where.compiled_file = "target/compiled/shop/models/marts/fct_orders.sql";
  explanation.location = where;
  failure::Suggestion fix(failure::Text().plain("Read ").code("total_amount").plain(" instead"));
  fix.commands.push_back("nuv state build --select fct_orders");
  explanation.suggestions.push_back(fix);
  // The first list holds the blocked nodes, the second those that keep their last good build;
  // report is in both.
  explanation.impact = failure::Impact{{"model.shop.report"}, {"model.shop.report"}};
  // The message repeats its title at the start, which lets a test check that the title isn't shown
  // twice.
  explanation.engine_message =
      failure::EngineMessage{"duckdb", "Binder Error", "Binder Error: column amount <not> found", std::nullopt};
  return explanation;
}

// A failed test nobody recognised.
inline failure::ErrorExplanation failed_unique_test() {
  // It has no location, suggestions or impact, so blocks that depend on them are exercised in
  // their absence.
  failure::ErrorExplanation explanation;
  explanation.node = "model.shop.stg_orders";
  explanation.category = failure::Category::TestFailure;
  explanation.confidence = failure::Confidence::NotRecognised;
  explanation.headline.plain("A test failed");
  failure::FailedCheck check;
  // One covered node together with a column gives a title ending in "stg_orders.id".
  check.covers = {"model.shop.stg_orders"};
  check.test = "unique_stg_orders_id";
  check.column = "id";
  explanation.check = check;
  explanation.engine_message = failure::EngineMessage{"dbt", std::nullopt, "Got 2 results, expected 0", std::nullopt};
  return explanation;
}

inline db::state::RunRow journaled_row() {
  db::state::RunRow row;
  // Snapshot 3 replaces 2, and kept_state names 2 as well; failed_run's state_rule says the same
  // in words.
  row.snapshot = cs::SnapshotId{3};
  row.replaces = cs::SnapshotId{2};
  row.run_id = std::string(k_run_id);
  row.short_run_id = "20240501";
  row.at = seconds(k_start);
  row.recorded_at = seconds(k_start + 5);
  row.target = db::state::RunTarget{"dev", "duckdb"};
  row.kept_state = cs::SnapshotId{2};
  // 2 built, 1 kept, 1 failed and 1 skipped make 5, the number of timeline rows in failed_run.
  row.built = 2;
  row.kept = 1;
  row.failed = 1;
  row.skipped = 1;
  row.outcome = db::state::RowOutcome::Partial;
  row.outcome_from = db::state::OutcomeSource::Journal;
  row.outcome_note = "its journal says it ended partial: some nodes failed";
  db::state::RunStats stats;
  stats.live = true;
  stats.started_at = millis(k_start * 1000);
  // The end is 4200 ms after the start, and the same length is repeated as a number and as "4.2s".
  // Nothing derives one from another, so change them together.
  stats.finished_at = millis(k_start * 1000 + 4200);
  stats.duration_ms = 4200;
  stats.duration = "4.2s";
  stats.nodes = 4;
  // The statuses add up to the 4 nodes of the stats. The kept seed makes the fifth timeline row
  // and isn't counted, as the journal has no status for it.
  stats.by_status = {{NodeRunStatus::Success, 2}, {NodeRunStatus::Error, 1}, {NodeRunStatus::Skipped, 1}};
  // With rows_at_least set, 120 is a lower bound, because one node gave no count.
  stats.rows_affected = 120;
  stats.rows_at_least = true;
  stats.rows_unreported = 1;
  stats.unreadable_lines = 1;
  row.stats = stats;
  // This copies the text in stats, so a test that makes the run unfinished has to clear both.
  row.duration = "4.2s";
  return row;
}

inline db::state::RunRow snapshot_only_row() {
  db::state::RunRow row;
  row.snapshot = cs::SnapshotId{2};
  row.run_id = std::string(k_earlier_id);
  row.short_run_id = "20240430";
  // 97200 seconds are 27 hours, so this is 09:00 on 30 April 2024, which agrees with the time in
  // k_earlier_id.
  row.at = seconds(k_start - 97200);
  row.recorded_at = seconds(k_start - 97200);
  row.target = db::state::RunTarget{"dev", std::nullopt};
  row.built = 3;
  row.kept = 0;
  row.outcome = db::state::RowOutcome::Recorded;
  row.outcome_from = db::state::OutcomeSource::Snapshot;
  row.outcome_note = "recorded: outcome not stored";
  // With no stats on the row, this text is given as the reason in the cells a journal would have
  // filled.
  row.no_journal = "no run journal: its journal was pruned";
  return row;
}

// The journaled run with a failed node, a node with a failed test, a skipped node and a kept one.
inline db::state::RunView failed_run() {
  db::state::RunView view;
  view.run = journaled_row();
  view.scope = "shop/dev";
  // No status and not built, but kept_from names the earlier run: that is how a node left alone by
  // this run is described.
  auto seed = timeline_row("seed.shop.raw_orders", "raw_orders", "seed", std::nullopt, false);
  seed.kept_from = std::string(k_earlier_id);
  auto stg = timeline_row("model.shop.stg_orders", "stg_orders", "model", NodeRunStatus::Success, true);
  stg.start_offset_ms = 0;
  stg.end_offset_ms = 1900;
  stg.duration = "1.9s";
  // The name has 32 characters, over the timeline's limit of 24, so it is cut to
  // "fct_orders_with_a_very_" and an ellipsis. The node's entry in the table below uses the short
  // name.
  auto fct = timeline_row("model.shop.fct_orders", "fct_orders_with_a_very_long_näme", "model", NodeRunStatus::Error,
                          false);
  // It starts where stg_orders ends and runs to the end of the 4200 ms span: 4200 - 1900 = 2300,
  // hence "2.3s".
  fct.start_offset_ms = 1900;
  fct.end_offset_ms = 4200;
  fct.duration = "2.3s";
  fct.lane = 1;
  // A skipped node never started, so it has a lane but no offsets.
  auto report = timeline_row("model.shop.report", "report", "model", NodeRunStatus::Skipped, false);
  report.lane = 2;
  // Neither the kind nor an end offset is given, which covers rows with incomplete facts.
  auto customers = timeline_row("model.shop.customers", "customers", std::nullopt, NodeRunStatus::Success, true);
  customers.start_offset_ms = 9000;  // past the span: clamped to its end
  customers.duration = "40ms";
  // Tests refer to rows by position, so new rows belong at the end.
  view.timeline = {seed, stg, fct, report, customers};

  auto stg_stats = stats_row("model.shop.stg_orders", "stg_orders", NodeRunStatus::Success, "tested");
  stg_stats.started_at = millis(k_start * 1000);
  stg_stats.finished_at = millis(k_start * 1000 + 1900);
  // The parts add up: 0.2s to compile and 1.7s to execute make the 1.9s between start and finish.
  stg_stats.took = "1.9s";
  stg_stats.compile = "0.2s";
  stg_stats.execute = "1.7s";
  stg_stats.rows_affected = 120;
  stg_stats.thread = "Thread-1";
  stg_stats.adapter = {{"code", "OK"}, {"rows_affected", "120"}};
  // One test passed and one failed; the failed one must have its explanation in failed_tests.
  stg_stats.tests = nuv_sdk::contracts::run_events::TestCounts{1, 1, 0, 0};
  stg_stats.failed_tests = {failed_unique_test()};
  auto fct_stats = stats_row("model.shop.fct_orders", "fct_orders", NodeRunStatus::Error, "failed");
  fct_stats.started_at = millis(k_start * 1000 + 1900);
  fct_stats.took = "2.3s";
  // The part before the colon is shown in the cell and the whole text in its title.
  fct_stats.rows_missing = "not reported: the node failed";
  fct_stats.thread = "Thread-2";
  fct_stats.error = db::journal::ErrorView{"column amount <not> found", "Binder Error",
                                           "logs/dbt.log (line 40)."};
  fct_stats.explanation = missing_column();
  auto report_stats = stats_row("model.shop.report", "report", NodeRunStatus::Skipped, "skipped");
  report_stats.blocked_by = {db::state::NodeRef{"model.shop.fct_orders", "fct_orders"}};
  auto customers_stats = stats_row("model.shop.customers", "customers", NodeRunStatus::Success, "built");
  // Cleared to agree with the timeline row of the same node, which has no kind either.
  customers_stats.kind.reset();
  // The seed is left out because the journal has no entry for it, so the table can learn of it
  // from the timeline alone. Tests use nodes[0] for stg_orders and nodes[3] for customers.
  view.nodes = {stg_stats, fct_stats, report_stats, customers_stats};
  view.failed_tests = {failed_unique_test()};
  view.built = {db::state::BuiltWhy{"model.shop.stg_orders", "stg_orders", {}, "code: models/stg_orders.sql changed"},
                db::state::BuiltWhy{"model.shop.customers", "customers", {}, "first recorded build"}};
  view.state_rule = "Snapshot 3 replaces snapshot 2: it records this run's successful builds.";
  // The earlier run and the comparison below both refer to k_earlier_id and snapshot 2, the one
  // that this run replaced.
  view.earlier = {snapshot_only_row()};
  view.compared_with = db::state::SnapshotRef{std::string(k_earlier_id), "20240430", cs::SnapshotId{2}};
  return view;
}

// A run known only from the snapshot it recorded: no journal, lanes from lineage.
inline db::state::RunView snapshot_only_run() {
  db::state::RunView view;
  view.run = snapshot_only_row();
  view.scope = "shop/dev";
  // No statuses, offsets or durations are set, so bars can be placed by lane alone: 0 for the
  // seed, 1 for stg_orders and 2 for fct_orders.
  auto seed = timeline_row("seed.shop.raw_orders", "raw_orders", "seed", std::nullopt, true);
  auto stg = timeline_row("model.shop.stg_orders", "stg_orders", "model", std::nullopt, true);
  stg.lane = 1;
  auto fct = timeline_row("model.shop.fct_orders", "fct_orders", "model", std::nullopt, true);
  fct.lane = 2;
  auto kept = timeline_row("model.shop.report", "report", "model", std::nullopt, false);
  // A test moves the third row, fct_orders, to lane 24, so its place in this list matters.
  view.timeline = {seed, stg, fct, kept};
  view.built = {db::state::BuiltWhy{"seed.shop.raw_orders", "raw_orders", {}, "first recorded build"}};
  view.state_rule = "Snapshot 2 is the first: every node it records was built by this run.";
  return view;
}

// A journaled run whose journal was rebuilt from final results: statuses, no times.
inline db::state::RunView untimed_run() {
  db::state::RunView view = snapshot_only_run();
  // The base says its journal was pruned; that reason must go before journal facts are added, or
  // the view would contradict itself.
  view.run.no_journal.reset();
  view.run.outcome = db::state::RowOutcome::Failed;
  view.run.outcome_from = db::state::OutcomeSource::Journal;
  view.run.outcome_note = "its journal says it failed";
  // The run recorded nothing, so its snapshot and recording time go and kept_state points to
  // snapshot 1, which stays in force.
  view.run.snapshot.reset();
  view.run.recorded_at.reset();
  view.run.kept_state = cs::SnapshotId{1};
  view.run.failed = 1;
  view.run.skipped = 0;
  db::state::RunStats stats;
  stats.nodes = 3;
  // 2 successes and 1 error make the 3 nodes, and none of them reported its rows. No time or
  // duration is set in these stats.
  stats.by_status = {{NodeRunStatus::Success, 2}, {NodeRunStatus::Error, 1}};
  stats.rows_unreported = 3;
  view.run.stats = stats;
  view.timeline[0].status = NodeRunStatus::Success;
  view.timeline[1].status = NodeRunStatus::Success;
  view.timeline[2].status = NodeRunStatus::Error;
  // The base marks this node as built, so the failure has to undo that along with setting the
  // status.
  view.timeline[2].built = false;
  auto fct = stats_row("model.shop.fct_orders", "fct_orders", NodeRunStatus::Error, "failed");
  view.nodes = {stats_row("seed.shop.raw_orders", "raw_orders", NodeRunStatus::Success, "built"),
                stats_row("model.shop.stg_orders", "stg_orders", NodeRunStatus::Success, "built"), fct};
  // With no snapshot there are no build decisions, and the page then leaves out its "Why these
  // decisions" section.
  view.built.clear();
  view.state_rule = "It recorded no snapshot: snapshot 1 stays the last good state.";
  return view;
}

}  // namespace nuv_web::state_pages::run_sample
