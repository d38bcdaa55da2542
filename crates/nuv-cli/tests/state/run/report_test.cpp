// The run report: its JSON form and plain view for a run that built, failed and recorded, a dry
// run without recorded state, and the plan summary lines.

#include <nuv_cli/present/backend/plain.hpp>

#include "commands/state/run/report.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {
namespace {

namespace executor = nuv_sdk::contracts::executor;
namespace events = nuv_sdk::contracts::run_events;
using nuv_core::state::PlanAction;
using nuv_core::state::PlanEntry;
using nuv_core::state::Reason;
using nuv_core::state::ReasonCode;

// Builds run reports by hand and checks the text made from them: pretty JSON, the plain view, the
// plan lines and the settings line. Small builders turn a node or source id into a plan entry, a
// source check or an execution result. failed_build joins them into one full report, which the
// golden test reads as it is and a later test changes before rendering. Ids, counts and totals are
// typed in rather than derived, so a node must be spelled alike wherever it appears. The timestamp
// helpers dereference the parse result, so they need valid input.
nuv_core::state::Timestamp at(std::string_view text) {
  return *nuv_core::state::Timestamp::parse(text);
}
nuv_core::state::TimestampMs at_ms(std::int64_t millis) {
  return *nuv_core::state::TimestampMs::from_millis(millis);
}

PlanEntry entry(std::string node, PlanAction action, ReasonCode code, std::string why) {
  PlanEntry planned;
  // The short name is what follows the last dot: "model.shop.stg_orders" gives "stg_orders".
  // Without a dot, npos + 1 wraps to 0 and the whole id is the name. It has to be cut before the
  // next line moves the id away.
  planned.name = node.substr(node.rfind('.') + 1);
  planned.node = std::move(node);
  planned.kind = "model";
  planned.action = action;
  planned.reasons = {Reason{code, std::move(why)}};
  return planned;
}

nuv_state::sources::SourceCheck source_check(std::string id, bool up_to_date, ReasonCode code, std::string why) {
  nuv_state::sources::SourceCheck check;
  // A source's name keeps two parts, so the cut is after the second dot: in
  // "source.shop.raw.orders" the dots are at 6 and 11, and substr(12) gives "raw.orders". As in
  // entry, this must come before id is moved.
  check.name = id.substr(id.find('.', id.find('.') + 1) + 1);
  check.id = std::move(id);
  check.up_to_date = up_to_date;
  check.reasons = {Reason{code, std::move(why)}};
  return check;
}

// The finish time is fixed for all results and lies between the started_at and generated_at that
// failed_build sets. Without a message the node keeps none, rather than an empty one.
executor::NodeExecution node_result(std::string id, executor::NodeExecutionStatus status,
                                    std::optional<std::string> message = std::nullopt) {
  executor::NodeExecution node;
  node.unique_id = std::move(id);
  node.status = status;
  node.finished_at = at("2026-03-01T09:31:00Z");
  node.message = std::move(message);
  return node;
}

// A build of three models and the tests of one source: stg_orders built, orders failed,
// customers skipped, one source test failed; recorded as snapshot 8 over snapshot 7.
RunReport failed_build() {
  RunReport report;
  report.state_db = ".nuv/state.db";
  report.scope = "shop/dev";
  report.based_on = nuv_core::state::SnapshotId{7};
  report.outcome = RunReportOutcome::Failed;
  // These counts are set apart from the plan and have to agree with its entries below: three with
  // action Build and one with Reuse.
  report.build = 3;
  report.reuse = 1;
  report.tests = true;
  report.left_out = {LeftOut{"seed.shop.raw_payments", "excluded with --exclude"}};
  report.prepared =
      executor::Preparation{{"DBT_DEFER is set: NUV passes --no-defer to dbt, so it has no effect on this run"}, true};
  // Copied from the report so that both name snapshot 7; report.based_on must already be set here.
  report.plan.based_on = report.based_on;
  report.plan.created_at = at("2026-03-01T09:30:00Z");
  report.plan.entries = {
      entry("model.shop.stg_orders", PlanAction::Build, ReasonCode::CodeChanged, "its code changed"),
      entry("model.shop.orders", PlanAction::Build, ReasonCode::UpstreamCodeChanged, "`stg_orders` changed"),
      entry("model.shop.customers", PlanAction::Build, ReasonCode::UpstreamCodeChanged, "`orders` changed"),
      entry("model.shop.dim_dates", PlanAction::Reuse, ReasonCode::Unchanged, "nothing changed"),
  };
  // One source of each sort: raw.orders isn't up to date, so its tests are due, while
  // raw.customers is and needs no run.
  report.source_tests = {
      source_check("source.shop.raw.orders", false, ReasonCode::NewUpstreamData, "new data since its tests passed"),
      source_check("source.shop.raw.customers", true, ReasonCode::Unchanged, "its tests passed on this data"),
  };
  executor::ExecutionReport execution;
  execution.invocation_id = "inv-1";
  execution.started_at = at("2026-03-01T09:30:05Z");
  execution.generated_at = at("2026-03-01T09:31:02Z");
  // The same test id appears again under the source's own result below; the two have to match.
  execution.checks_failed = {"source_not_null_raw_orders_id"};
  execution.command = "dbt build --select fqn:shop.stg_orders fqn:shop.orders fqn:shop.customers";
  // stg_orders must stay first, since the passed check is added to it by index below.
  execution.nodes = {node_result("model.shop.stg_orders", executor::NodeExecutionStatus::Succeeded),
                     node_result("model.shop.orders", executor::NodeExecutionStatus::Failed, "Database Error"),
                     node_result("model.shop.customers", executor::NodeExecutionStatus::NotRun)};
  // with_checks_passed is called on a moved-from element and gives back the node, which is then
  // stored in the same slot.
  execution.nodes[0] = std::move(execution.nodes[0]).with_checks_passed({"not_null_stg_orders_id"});
  // The failed source goes into sources and not into nodes, so nodes holds just the three models
  // of the plan.
  execution.sources = {std::move(node_result("source.shop.raw.orders", executor::NodeExecutionStatus::Failed))
                           .with_checks_failed({"source_not_null_raw_orders_id"})};
  report.execution = std::move(execution);
  // The record follows from the execution: the one node that succeeded advances, which is enough
  // for a new snapshot, while the failed and the skipped node keep their earlier state.
  RunRecordReport record;
  record.snapshot = nuv_core::state::SnapshotId{8};
  record.sources_recorded = false;
  record.nodes.advanced = {"model.shop.stg_orders"};
  record.nodes.kept = {{"model.shop.customers", "was skipped; its last successful state is kept"},
                       {"model.shop.orders", "failed; its last successful state is kept"}};
  record.source_tests.failed = {"source.shop.raw.orders"};
  report.record = std::move(record);
  report.warnings = {"DBT_DEFER is set: NUV passes --no-defer to dbt, so it has no effect on this run"};
  // The vars row holds the placeholder already, as setting_rows gives it, so the goldens contain
  // no vars value.
  report.dbt = {DbtSetting{"vars", "[value removed]", "flag"}, DbtSetting{"target_dir", "target", "default"}};
  report.target = nuv_core::state::TargetIdentity{"dev"}.with_kind("sqlite");

  // The live statistics tell the same story as the execution above, node by node: a duration and
  // rows for the built one, an error for the failed one, and the blocking node for the skipped
  // one.
  events::NodeRunStats built;
  built.status = events::NodeRunStatus::Success;
  built.duration_ms = 1'234;
  built.rows_affected = 12;
  events::NodeRunStats failed;
  failed.status = events::NodeRunStatus::Error;
  failed.duration_ms = 80;
  failed.error =
      events::ErrorSummary{"Database Error", std::nullopt, "no such column: amount", std::nullopt, std::nullopt};
  events::NodeRunStats skipped;
  skipped.status = events::NodeRunStatus::Skipped;
  skipped.blocked_by = {"model.shop.orders"};
  events::RunSummary summary;
  summary.run_id = "inv-1";
  summary.scope = "shop/dev";
  summary.mode = executor::ExecutionMode::Build;
  summary.live = true;
  // The same instants as the execution's started_at and generated_at, 09:30:05 and 09:31:02, in
  // milliseconds since the epoch. They are 57 seconds apart, which is the 57'000 in the totals.
  summary.started_at = at_ms(1'772'357'405'000);
  summary.finished_at = at_ms(1'772'357'462'000);
  summary.outcome = events::RunOutcome::Failed;
  summary.nodes = {{"model.shop.stg_orders", true, built},
                   {"model.shop.orders", true, failed},
                   {"model.shop.customers", true, skipped}};
  summary.totals.duration_ms = 57'000;
  summary.totals.by_status = {
      {events::NodeRunStatus::Success, 1}, {events::NodeRunStatus::Error, 1}, {events::NodeRunStatus::Skipped, 1}};
  // The 12 rows come from stg_orders alone. With a node that didn't report, the sum is a lower
  // bound, so rows_at_least has to be true whenever rows_unreported isn't zero.
  summary.totals.rows_affected = 12;
  summary.totals.rows_unreported = 1;
  summary.totals.rows_at_least = true;
  report.run_stats = std::move(summary);
  report.journal = ".nuv/state.db.runs/inv-1.jsonl";
  // Full ids of the entries with action Build; dim_dates is reused and so isn't among them.
  report.build_set = {"model.shop.customers", "model.shop.orders", "model.shop.stg_orders"};
  report.has_sources = true;
  report.relations_checked = true;
  return report;
}

std::string pretty(const RunReport& report) {
  // With true the writer indents its output, which the dry run test relies on when it looks for
  // keys by their indentation.
  nuv_core::json::Writer out(true);
  report.write_json(out);
  return out.take() + "\n";
}

std::string plain(const RunReport& report) {
  std::string out;
  present::backend::plain::render(report.view(), out);
  return out;
}

TEST(RunReport, AFailedBuildThatRecorded) {
  // Both goldens come from this one report, so a change to failed_build changes the JSON and the
  // text file together.
  const RunReport report = failed_build();
  nuv_testing::expect_golden("state/run/failed_build.json", pretty(report));
  nuv_testing::expect_golden("state/run/failed_build.txt", plain(report));
}

TEST(RunReport, ADryRunWithoutRecordedState) {
  // The outcome, target and based_on stay at their defaults; the expected view shows that a
  // default outcome reads as a dry run and a missing target as "unknown".
  RunReport report;
  report.state_db = ".nuv/state.db";
  report.scope = "shop/dev";
  report.build = 1;
  report.reuse = 0;
  report.plan.created_at = at("2026-03-01T09:30:00Z");
  report.plan.entries = {entry("model.shop.orders", PlanAction::Build, ReasonCode::NeverBuilt, "never built")};
  report.dbt = {DbtSetting{"target_dir", "target", "default"}};
  report.has_sources = true;
  const std::string json = pretty(report);
  // A missing base is written as null, unlike the members below, which are left out when they have
  // nothing to say.
  EXPECT_NE(json.find("\"based_on\": null,"), std::string::npos);
  // The line break and two spaces in the search match the outermost level alone, since a nested
  // key is indented further.
  for (const std::string_view key : {"left_out", "prepared", "source_tests", "execution", "record", "warnings",
                                     "target", "run_stats", "journal", "failures"}) {
    EXPECT_EQ(json.find(fmt::format("\n  \"{}\":", key)), std::string::npos) << key;  // a member of the report
  }
  // Comparing the whole view also proves what is absent: with nothing reused, there is no notice
  // about relations that may be gone.
  EXPECT_EQ(plain(report),
            "State run\n"
            "\n"
            "scope: shop/dev\n"
            "compared with: no recorded state: everything is built\n"
            "plan: 1 to build, 0 to reuse\n"
            "dbt: target_dir target (default)\n"
            "target: unknown\n"
            "outcome: dry run: nothing built or recorded\n"
            "\n"
            "node\taction\twhy\n"
            "orders\tbuild\tnever built\n");
}

TEST(RunReport, OutcomesAndTheReuseNotice) {
  const std::pair<RunReportOutcome, std::string_view> outcomes[] = {
      {RunReportOutcome::Compiled, "compiled: nothing built or recorded"},
      {RunReportOutcome::NothingToBuild, "nothing to build: everything is reused"},
      {RunReportOutcome::Succeeded, "succeeded"},
      {RunReportOutcome::NotRecorded, "dbt ran, but nothing was recorded"},
  };
  for (const auto& [outcome, text] : outcomes) {
    RunReport report;
    report.outcome = outcome;
    // Two reused nodes, with relations_checked not set, bring out the notice under each of the
    // four outcomes.
    report.reuse = 2;
    const std::string view = plain(report);
    EXPECT_NE(view.find(fmt::format("outcome: {}\n", text)), std::string::npos) << view;
    EXPECT_NE(
        view.find(
            "info: reuse assumes each relation built earlier still exists: this run didn't check the warehouse\n"),
        std::string::npos);
  }
}

TEST(RunReport, RecordedLineAndNoticesCountTheirNodes) {
  RunReport report = failed_build();
  // Two advanced and one kept node cover the plural and the singular wording. The ids aren't in
  // the plan, as the lines depend on the record's lists.
  report.record->nodes.advanced = {"model.shop.a", "model.shop.b"};
  report.record->nodes.kept = {{"model.shop.c", "failed; its last successful state is kept"}};
  report.record->source_tests.failed = {"source.shop.raw.orders", "source.shop.raw.customers"};
  const std::string view = plain(report);
  EXPECT_NE(view.find("recorded: snapshot 8: 2 nodes advanced\n"), std::string::npos);
  EXPECT_NE(view.find("info: 1 node kept their last successful state and will be built next run\n"), std::string::npos);
  EXPECT_NE(
      view.find("warning: source tests failed on raw.orders, raw.customers: as with `dbt build`, the nodes reading "
                "them weren't built, and the tests run again next time\n"),
      std::string::npos);
  // The line follows the snapshot and not the list: advanced still holds two nodes, yet without a
  // snapshot nothing counts as recorded.
  report.record->snapshot = std::nullopt;
  EXPECT_NE(plain(report).find("recorded: nothing: no node succeeded\n"), std::string::npos);
}

// Gives nodes m1 to m followed by count, all with the same reason, so that they fall into one
// group of the plan lines.
std::vector<PlanEntry> code_changed(int count) {
  std::vector<PlanEntry> entries;
  for (int index = 1; index <= count; ++index) {
    entries.push_back(entry(fmt::format("model.shop.m{}", index), PlanAction::Build, ReasonCode::CodeChanged, "c"));
  }
  return entries;
}

TEST(PlanLines, SummaryThenSourceTestsThenOneLinePerReasonGroup) {
  RunReport report;
  // The plan line prints these two counters as they are. They aren't counted from the entries, of
  // which eleven end up in build_set.
  report.build = 9;
  report.reuse = 2;
  report.plan.entries = code_changed(9);
  report.plan.entries.push_back(entry("model.shop.new_one", PlanAction::Build, ReasonCode::NeverBuilt, "n"));
  report.plan.entries.push_back(entry("model.shop.kept", PlanAction::Reuse, ReasonCode::Unchanged, "u"));
  // Planned as a build but kept out of build_set, so no group names it. If it were grouped, the
  // code changed line would end in "2 more" instead of "1 more".
  report.plan.entries.push_back(entry("model.shop.left", PlanAction::Build, ReasonCode::CodeChanged, "c"));
  // A reason without a heading of its own for builds, which puts the node under "other".
  report.plan.entries.push_back(entry("model.shop.odd", PlanAction::Build, ReasonCode::WithinLagTolerance, "w"));
  for (const PlanEntry& planned : report.plan.entries) {
    if (planned.name != "left" && planned.action == PlanAction::Build) report.build_set.insert(planned.node);
  }
  report.left_out = {LeftOut{"model.shop.left", "excluded with --exclude"}};
  // Each check tries one label. The source that is up to date, raw.b, isn't listed; Unchanged on
  // one that isn't up to date means its tests were asked for; NeverBuilt has a label for nodes but
  // falls to "other" for sources.
  report.source_tests = {
      source_check("source.shop.raw.a", false, ReasonCode::NewUpstreamData, "x"),
      source_check("source.shop.raw.b", true, ReasonCode::Unchanged, "x"),
      source_check("source.shop.raw.c", false, ReasonCode::MissingDataEvidence, "x"),
      source_check("source.shop.raw.d", false, ReasonCode::Unchanged, "x"),
      source_check("source.shop.raw.e", false, ReasonCode::NotTested, "x"),
      source_check("source.shop.raw.f", false, ReasonCode::ChecksChanged, "x"),
      source_check("source.shop.raw.g", false, ReasonCode::NeverBuilt, "x"),
  };
  EXPECT_EQ(plan_lines(report),
            (std::vector<std::string>{
                "plan: 9 to build, 2 to reuse, 1 left out",
                "  source tests to run: raw.a (new data), raw.c (data version unknown), raw.d (asked for), "
                "raw.e (not tested by NUV yet), raw.f (its tests changed), raw.g (other)",
                "  code changed: m1, m2, m3, m4, m5, m6, m7, m8 and 1 more",
                "  not built by NUV yet: new_one",
                "  other: odd",
            }));
}

TEST(PlanLines, EightNamesAreListedWhole) {
  RunReport report;
  report.build = 8;
  // Eight is the most names a group lists. At exactly eight there is no "and 0 more"; the nine in
  // the test above give eight names and "1 more".
  report.plan.entries = code_changed(8);
  for (const PlanEntry& planned : report.plan.entries) report.build_set.insert(planned.node);
  EXPECT_EQ(plan_lines(report), (std::vector<std::string>{"plan: 8 to build, 0 to reuse",
                                                          "  code changed: m1, m2, m3, m4, m5, m6, m7, m8"}));
}

// A value from a flag stands alone, while others carry their source in brackets. No settings give
// an empty text.
TEST(SettingsText, FlagsBareOthersWithTheirSource) {
  EXPECT_EQ(settings_text({}), "");
  EXPECT_EQ(settings_text({DbtSetting{"vars", "[value removed]", "flag"}, DbtSetting{"target", "prod", "DBT_TARGET"},
                           DbtSetting{"target_dir", "target", "default"}}),
            "vars [value removed], target prod (DBT_TARGET), target_dir target (default)");
}

}  // namespace
}  // namespace nuv_cli::commands::state_run
