/*
 * Turns a finished test report into two forms: a view of stacked fields, tables and notices for
 * people, and a JSON object for programs. TestReport::view and TestReport::write_json read the
 * same members independently, so a new member has to be added to both to show in both. The small
 * helpers build single cells, rows or JSON objects, and the check lookup is passed down to them so
 * that failed and skipped checks can be listed under their node. Nothing here changes the report
 * or decides the outcome.
 */
#include "commands/state/test/command.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/present/execution_json.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/run/progress.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nuv_cli::commands::state_test {

namespace {

namespace executor = nuv_sdk::contracts::executor;
using present::view::Fields;
using present::view::Notice;
using present::view::NoticeLevel;
using present::view::Spans;
using present::view::SpanStyle;
using present::view::styled;
using present::view::Table;
using present::view::text;
using present::view::ViewNode;
using state_run::count_of;

// Puts the styled label first, then the spans that check_lines gives for the checks. The label
// carries its own trailing space, as in "failed: ", because nothing is added between the two.
Spans check_list_cell(std::string label, SpanStyle style, const std::vector<std::string>& checks,
                      const failures::CheckLookup& lookup) {
  Spans spans{styled(std::move(label), style)};
  for (present::view::Span& span : failures::check_lines(checks, lookup)) spans.push_back(std::move(span));
  return spans;
}

Spans outcome_spans(const TestReport& report) {
  switch (report.outcome) {
    case TestOutcome::Passed: {
      // Without an execution the source count is 0, which selects the shorter wording. For
      // example, 3 requested nodes give "3 tested, all passed", and with 2 sources "3 nodes and 2
      // sources tested, all passed".
      const std::size_t sources = report.execution ? report.execution->sources.size() : 0;
      const std::string what = sources == 0 ? fmt::format("{} tested", report.requested)
                                            : fmt::format("{} and {} tested", count_of(report.requested, "node"),
                                                          count_of(sources, "source"));
      return {styled(what + ", all passed", SpanStyle::Success)};
    }
    case TestOutcome::Failed:
      return {styled("tests failed", SpanStyle::Error)};
    case TestOutcome::Incomplete:
      return {styled("some tests didn't run; those nodes stay untested", SpanStyle::Warning)};
    // Leaves the switch for the return below it, so the function still returns a value if the
    // outcome holds none of the listed cases.
    case TestOutcome::NothingToTest:
      break;
  }
  return {styled("nothing to test: every build with tests is tested", SpanStyle::Success)};
}

Fields fields_of(const TestReport& report) {
  Fields fields;
  fields.pairs.emplace_back("scope", Spans{styled(report.scope, SpanStyle::Code)});
  const std::string db = present::path_text(report.state_db);
  fields.pairs.emplace_back("compared with",
                            Spans{text(report.based_on ? fmt::format("snapshot {} in {}", report.based_on->value, db)
                                                       : fmt::format("nothing recorded yet in {}", db))});
  fields.pairs.emplace_back("dbt", Spans{text(state_run::settings_text(report.dbt))});
  // The row needs both an execution and a recorded command; either one missing drops it.
  if (report.execution && report.execution->command) {
    fields.pairs.emplace_back("ran", Spans{styled(*report.execution->command, SpanStyle::Code)});
  }
  fields.pairs.emplace_back("outcome", outcome_spans(report));
  // A zero count is left out here, while write_json writes the count in every case.
  if (report.without_checks != 0) {
    fields.pairs.emplace_back(
        "no tests", Spans{text(fmt::format("{} (never marked tested)", count_of(report.without_checks, "built node")))});
  }
  return fields;
}

// Gives one row per executed node, in the order of the execution, with test_status_cell choosing
// the second column.
Table node_test_rows(const executor::ExecutionReport& execution, const failures::CheckLookup& checks) {
  Table table{std::nullopt, {"node", "tests"}, {}};
  table.rows.reserve(execution.nodes.size());
  for (const executor::NodeExecution& node : execution.nodes) {
    table.rows.push_back({{styled(state_plan::display_name(node.unique_id), SpanStyle::Code)},
                          test_status_cell(node, checks)});
  }
  return table;
}

void write_ids(nuv_core::json::Writer& out, std::string_view key, const std::vector<std::string>& ids) {
  out.key(key);
  out.string_array(ids);
}

void write_record(nuv_core::json::Writer& out, const TestRecordReport& record) {
  out.begin_object();
  out.key("snapshot").unsigned_integer(record.snapshot.value);
  write_ids(out, "passed", record.passed);
  write_ids(out, "failed", record.failed);
  write_ids(out, "ignored", record.ignored);
  const present::records::SourceTestResults& sources = record.source_tests;
  // One non-empty list is enough to write the object; with all three empty the key is absent,
  // unlike the node lists above, which are written even when empty.
  if (!sources.passed.empty() || !sources.failed.empty() || !sources.ignored.empty()) {
    out.key("source_tests");
    present::records::write_json(out, sources);
  }
  out.end_object();
}

}  // namespace

// These spellings are the values of "outcome" in the JSON, so programs that read it depend on
// them; the wording for people is in outcome_spans.
std::string_view to_string(TestOutcome outcome) {
  switch (outcome) {
    case TestOutcome::NothingToTest:
      return "nothing_to_test";
    case TestOutcome::Passed:
      return "passed";
    case TestOutcome::Failed:
      return "failed";
    case TestOutcome::Incomplete:
      break;
  }
  return "incomplete";
}

// The order of the tests sets the precedence: failed checks hide skipped ones, and both hide
// passed ones. A node with 3 passed, 1 failed and 2 skipped checks shows only "failed: " and the
// one failed check. "passed" needs a succeeded node with at least one passed check and no failed
// or skipped one.
Spans test_status_cell(const executor::NodeExecution& node, const failures::CheckLookup& checks) {
  if (node.status == executor::NodeExecutionStatus::Succeeded && !node.checks_passed.empty() &&
      node.checks_failed.empty() && node.checks_skipped.empty()) {
    return {styled("passed", SpanStyle::Success)};
  }
  if (!node.checks_failed.empty()) return check_list_cell("failed: ", SpanStyle::Error, node.checks_failed, checks);
  if (!node.checks_skipped.empty()) {
    return check_list_cell("didn't run: ", SpanStyle::Warning, node.checks_skipped, checks);
  }
  // No check failed or was skipped by this point, so a node with passed checks gets here only when
  // its own status is not Succeeded.
  if (!node.checks_passed.empty()) return {styled("not tested", SpanStyle::Warning)};
  return {styled("no tests ran on it", SpanStyle::Warning)};
}

// The order of the pushes is the order on screen: heading, fields, node table, source table,
// failures, captured dbt output, left-out nodes, warnings. Sections without data are skipped, so a
// report with nothing to test can be as short as the heading and fields.
ViewNode TestReport::view() const {
  present::view::Stack stack;
  stack.nodes.push_back({present::view::Heading{"State test"}});
  stack.nodes.push_back({fields_of(*this)});
  if (execution) stack.nodes.push_back({node_test_rows(*execution, checks)});
  if (!source_tests.empty()) {
    // Source tests can be present without an execution, so the table takes a pointer that is null
    // in that case.
    stack.nodes.push_back({state_run::source_tests_table(source_tests, execution ? &*execution : nullptr, checks)});
  }
  // The name before "::" is looked up among namespaces and types only, so it finds the namespace
  // even though the argument is the member also called failures.
  for (ViewNode& node : failures::section(failures)) stack.nodes.push_back(std::move(node));
  for (ViewNode& node : failures::captured_section(failures, dbt_output)) stack.nodes.push_back(std::move(node));
  if (!left_out.empty()) {
    std::vector<std::string> names;
    names.reserve(left_out.size());
    for (const state_run::LeftOut& node : left_out) names.push_back(state_plan::display_name(node.node));
    stack.nodes.push_back({Notice{NoticeLevel::Info, {text(fmt::format("left out: {}", fmt::join(names, ", ")))}}});
  }
  for (const std::string& warning : warnings) stack.nodes.push_back({Notice{NoticeLevel::Warning, {text(warning)}}});
  return {std::move(stack)};
}

// Absent data is shown in two ways, and readers can tell them apart: "based_on" is null when there
// is no snapshot, while "left_out", "source_tests", "execution", "record", "warnings", "run_stats"
// and "journal" lose their key. "dbt" is an array even when it has no settings.
void TestReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("state_db").string(present::path_text(state_db));
  out.key("scope").string(scope);
  out.key("based_on");
  if (based_on) {
    out.unsigned_integer(based_on->value);
  } else {
    out.null();
  }
  out.key("outcome").string(to_string(outcome));
  out.key("requested").unsigned_integer(requested);
  out.key("without_checks").unsigned_integer(without_checks);
  if (!left_out.empty()) {
    out.key("left_out").begin_array();
    for (const state_run::LeftOut& node : left_out) state_run::write_json(out, node);
    out.end_array();
  }
  if (!source_tests.empty()) {
    out.key("source_tests").begin_array();
    for (const nuv_state::sources::SourceCheck& check : source_tests) nuv_state::sources::write_json(out, check);
    out.end_array();
  }
  if (execution) {
    out.key("execution");
    // The execution goes through shown_execution first, whereas the node table of the view reads
    // the report's own execution.
    present::records::write_json(out, failures::shown_execution(*execution));
  }
  if (record) {
    out.key("record");
    write_record(out, *record);
  }
  out.key("dbt").begin_array();
  for (const state_run::DbtSetting& setting : dbt) state_run::write_json(out, setting);
  out.end_array();
  out.key("target");
  nuv_core::state::write_json(out, target);
  if (!warnings.empty()) {
    out.key("warnings");
    out.string_array(warnings);
  }
  if (run_stats) {
    out.key("run_stats");
    nuv_sdk::contracts::run_events::write_json(out, *run_stats);
  }
  if (journal) out.key("journal").string(present::path_text(*journal));
  failures::write_failures(out, failures);
  out.end_object();
}

// Uses the same title as TestReport::view, so both results of the command appear under one
// heading.
ViewNode TestFailedBeforeRunning::failed_view(const TestFailedBeforeRunning& failed) {
  return failures::failed_view(failed.report, "State test");
}

}  // namespace nuv_cli::commands::state_test
