/*
 * Builds the terminal view of a run report: a heading, a block of labelled fields, one main table,
 * optional tables for source and reused-node tests, the failures, and last the notices.
 * `RunReport::view` sets that order and picks the main table, showing the plan until there is an
 * execution and the execution's results afterwards. The helpers read the finished report and
 * return view pieces. Results are matched to plan entries, source checks and reused nodes by
 * unique id, through short-lived maps that point into the report.
 */
#include "commands/state/run/report.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/run/progress.hpp"
#include "commands/state/run/view.hpp"

#include <nuv_state/failure/duration_text.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>

namespace nuv_cli::commands::state_run {

namespace {

namespace executor = nuv_sdk::contracts::executor;
namespace events = nuv_sdk::contracts::run_events;
using present::view::Fields;
using present::view::Notice;
using present::view::NoticeLevel;
using present::view::Span;
using present::view::Spans;
using present::view::SpanStyle;
using present::view::styled;
using present::view::Table;
using present::view::text;
using present::view::ViewNode;

// Joins every reason's message with "; ", in the order given; no reasons give an empty string and
// so an empty cell.
std::string reasons_text(const std::vector<nuv_core::state::Reason>& reasons) {
  std::vector<std::string> texts;
  texts.reserve(reasons.size());
  for (const nuv_core::state::Reason& reason : reasons) texts.push_back(reason.message);
  return fmt::format("{}", fmt::join(texts, "; "));
}

// Takes ids and shows display names, joined with ", ". Callers check for an empty list first,
// since the result would leave their sentence without an ending.
std::string names_text(const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const std::string& id : ids) names.push_back(state_plan::display_name(id));
  return fmt::format("{}", fmt::join(names, ", "));
}

// `NotRecorded` breaks out to the last return, which also serves a value outside the enumerators,
// so an unknown outcome is shown as an error and not as a success.
Spans outcome_spans(RunReportOutcome outcome) {
  switch (outcome) {
    case RunReportOutcome::Compiled:
      return {text("compiled: nothing built or recorded")};
    case RunReportOutcome::DryRun:
      return {text("dry run: nothing built or recorded")};
    case RunReportOutcome::NothingToBuild:
      return {styled("nothing to build: everything is reused", SpanStyle::Success)};
    case RunReportOutcome::Succeeded:
      return {styled("succeeded", SpanStyle::Success)};
    case RunReportOutcome::Failed:
      return {styled("failed", SpanStyle::Error)};
    case RunReportOutcome::NotRecorded:
      break;
  }
  return {styled("dbt ran, but nothing was recorded", SpanStyle::Error)};
}

// Rows appear in the order they are added here. Scope, comparison, plan, dbt, target and outcome
// have a row in every report, with a fallback text where the value is missing; the rows for a
// retry, command, run statistics, journal and record depend on their member being set.
Fields fields_of(const RunReport& report) {
  Fields fields;
  fields.pairs.emplace_back("scope", Spans{styled(report.scope, SpanStyle::Code)});
  fields.pairs.emplace_back("compared with",
                            Spans{text(report.based_on ? fmt::format("snapshot {} in {}", report.based_on->value,
                                                                     present::path_text(report.state_db))
                                                       : std::string("no recorded state: everything is built"))});
  // For example, 3 to build with tests on, 5 to reuse and 1 left out reads "3 to build and test, 5
  // to reuse, 1 left out". `build` is already counted after leaving out, so the numbers don't
  // overlap.
  fields.pairs.emplace_back(
      "plan", Spans{text(fmt::format(
                  "{} to build{}, {} to reuse{}", report.build, report.tests ? " and test" : "", report.reuse,
                  report.left_out.empty() ? std::string() : fmt::format(", {} left out", report.left_out.size())))});
  if (report.retry) {
    const RetryReport& retry = *report.retry;
    fields.pairs.emplace_back("retrying",
                              Spans{text("what failed in "), styled(retry.of, SpanStyle::Code),
                                    text(fmt::format(": {} retried, {} reused, {} held back", retry.retried.size(),
                                                     retry.reused.size(), retry.held_back.size()))});
  }
  fields.pairs.emplace_back("dbt", Spans{text(settings_text(report.dbt))});
  fields.pairs.emplace_back("target",
                            Spans{text(report.target ? nuv_core::state::to_string(*report.target) : "unknown")});
  // Both checks are needed: an execution may exist without a command line to show.
  if (report.execution && report.execution->command) {
    fields.pairs.emplace_back("ran", Spans{styled(*report.execution->command, SpanStyle::Code)});
  }
  fields.pairs.emplace_back("outcome", outcome_spans(report.outcome));
  if (report.run_stats) {
    for (auto& row : totals_view(*report.run_stats)) fields.pairs.push_back(std::move(row));
  }
  if (report.journal)
    fields.pairs.emplace_back("journal", Spans{styled(present::path_text(*report.journal), SpanStyle::Code)});
  if (report.record) {
    const std::optional<nuv_core::state::SnapshotId>& snapshot = report.record->snapshot;
    // A record without a snapshot means the recording step ran but committed nothing, which
    // differs from having no record, where this row is missing.
    fields.pairs.emplace_back("recorded",
                              Spans{text(snapshot ? fmt::format("snapshot {}: {} advanced", snapshot->value,
                                                                count_of(report.record->nodes.advanced.size(), "node"))
                                                  : std::string("nothing: no node succeeded"))});
  }
  return fields;
}

// Shown while there is no execution, with one row per plan entry in plan order and all of the
// entry's reasons.
Table plan_table(const RunReport& report) {
  Table table{std::nullopt, {"node", "action", "why"}, {}};
  table.rows.reserve(report.plan.entries.size());
  for (const nuv_core::state::PlanEntry& entry : report.plan.entries) {
    // Reuse is tested first, because reused nodes aren't expected in `build_set` and would
    // otherwise read "not retried" during a retry. `build_set` is consulted for a retry alone; in
    // other runs the plan's own action is shown.
    Span action = entry.action == nuv_core::state::PlanAction::Reuse ? styled("reuse", SpanStyle::Success)
                  : report.retry && !report.build_set.contains(entry.node) ? styled("not retried", SpanStyle::Muted)
                                                                          : styled("build", SpanStyle::Warning);
    table.rows.push_back(
        {{styled(entry.name, SpanStyle::Code)}, {std::move(action)}, {text(reasons_text(entry.reasons))}});
  }
  return table;
}

// `summary` may be null, and its detail text may be empty; both cases fall back to plainer words.
// A node that was built but has failed checks is shown as an error, although its status is
// `Succeeded`.
Spans result_spans(const executor::NodeExecution& node, const events::NodeSummary* summary) {
  const std::string detail = summary ? node_detail_lines(summary->stats) : std::string();
  switch (node.status) {
    case executor::NodeExecutionStatus::Succeeded:
      if (!node.checks_failed.empty()) return {styled("built, tests failed", SpanStyle::Error)};
      return {styled("success", SpanStyle::Success)};
    case executor::NodeExecutionStatus::Failed:
      // Prefers the detail from the run's statistics, then the executor's message, then the bare
      // word "failed".
      if (!detail.empty()) return {styled("failed: " + detail, SpanStyle::Error)};
      return {styled(node.message.value_or("failed"), SpanStyle::Error)};
    case executor::NodeExecutionStatus::NotRun:
      break;
  }
  // Reached for `NotRun` and for a status outside the enumerators.
  return {styled(detail.empty() ? std::string("skipped") : "skipped: " + detail, SpanStyle::Warning)};
}

// Has one row per node the executor reported, in its order, so a planned node without a result has
// no row here. Time and row counts come from the run statistics, the reason from the plan.
Table execution_table(const RunReport& report, const executor::ExecutionReport& execution) {
  // Keys and pointers refer to the report's own plan entries, so the map is valid just as long as
  // the plan is left unchanged. `emplace` keeps the first entry should an id occur twice.
  std::unordered_map<std::string_view, const nuv_core::state::PlanEntry*> entries;
  entries.reserve(report.plan.entries.size());
  for (const nuv_core::state::PlanEntry& entry : report.plan.entries) entries.emplace(entry.node, &entry);
  Table table{std::nullopt, {"node", "result", "took", "rows", "why it ran"}, {}};
  table.rows.reserve(execution.nodes.size());
  for (const executor::NodeExecution& node : execution.nodes) {
    const events::NodeSummary* summary = report.run_stats ? report.run_stats->get(node.unique_id) : nullptr;
    // None either without a summary or when the summary has no duration; both show a dash. The
    // rows cell shows a dash for a missing summary and otherwise leaves the wording to
    // `rows_text`.
    const std::optional<std::uint64_t> took = summary ? summary->stats.took_ms() : std::nullopt;
    const auto entry = entries.find(node.unique_id);
    // An executed node may be absent from the plan or have no reasons. Checking both first keeps
    // `front()` off an empty list, and the cell stays empty.
    const bool has_reason = entry != entries.end() && !entry->second->reasons.empty();
    table.rows.push_back({{styled(state_plan::display_name(node.unique_id), SpanStyle::Code)},
                          result_spans(node, summary),
                          {text(took ? nuv_state::failure::duration_text(*took) : std::string("—"))},
                          {text(summary ? rows_text(summary->stats) : std::string("—"))},
                          {text(has_reason ? entry->second->reasons.front().message : std::string())}});
  }
  return table;
}

// How the tests of one source or reused node went, from its result when dbt ran them.
Spans tests_result_spans(const executor::NodeExecution* result, const failures::CheckLookup& lookup) {
  // No result means either that dbt hasn't run yet or that it reported nothing for this id; the
  // cell reads the same for both.
  if (result == nullptr) return {styled("to test", SpanStyle::Warning)};
  // A pass needs at least one passed check and none failed or skipped. With status `Succeeded`, 2
  // passed and 1 skipped, the code goes on to the last return and shows the message, or "didn't
  // run" if there is none.
  if (result->status == executor::NodeExecutionStatus::Succeeded && !result->checks_passed.empty() &&
      result->checks_failed.empty() && result->checks_skipped.empty()) {
    return {styled("passed", SpanStyle::Success)};
  }
  // Failed checks are listed whatever the status says, so this comes before the fallback to the
  // message.
  if (!result->checks_failed.empty()) {
    Spans spans{styled("failed: ", SpanStyle::Error)};
    for (Span& span : failures::check_lines(result->checks_failed, lookup)) spans.push_back(std::move(span));
    return spans;
  }
  return {styled(result->message.value_or("didn't run"), SpanStyle::Warning)};
}

using Results = std::unordered_map<std::string_view, const executor::NodeExecution*>;

// Indexes executions by id without copying them: the vector must outlive the map and keep its
// elements in place. A null list gives an empty map, so every lookup finds nothing; for a repeated
// id the first execution counts.
Results results_of(const std::vector<executor::NodeExecution>* executions) {
  Results results;
  if (executions == nullptr) return results;
  results.reserve(executions->size());
  for (const executor::NodeExecution& execution : *executions) results.emplace(execution.unique_id, &execution);
  return results;
}

const executor::NodeExecution* result_of(const Results& results, std::string_view id) {
  const auto found = results.find(id);
  return found == results.end() ? nullptr : found->second;
}

// The reused nodes whose tests the build runs: how they went, and why they were due.
Table reused_tests_table(const std::vector<ReusedTests>& reused, const executor::ExecutionReport* execution,
                         const failures::CheckLookup& lookup) {
  // Reused nodes are looked up in `tested`, the list apart from the built `nodes` and the tested
  // `sources`. Before dbt runs there is no list, and each row reads "to test".
  const Results results = results_of(execution != nullptr ? &execution->tested : nullptr);
  Table table{"tests of reused nodes", {"node", "tests", "why"}, {}};
  table.rows.reserve(reused.size());
  for (const ReusedTests& tested : reused) {
    table.rows.push_back({{styled(tested.name, SpanStyle::Code)},
                          tests_result_spans(result_of(results, tested.node), lookup),
                          {text(tested.reason.message)}});
  }
  return table;
}

Notice notice(NoticeLevel level, std::string message) {
  return Notice{level, {text(std::move(message))}};
}

// "{name} ({reason})" for each note, joined with ", ".
std::string items_text(const std::vector<RetryNote>& notes) {
  std::vector<std::string> items;
  items.reserve(notes.size());
  // The id is shortened to its display name, while the reason is kept as the retry plan worded it.
  for (const RetryNote& note : notes) items.push_back(fmt::format("{} ({})", state_plan::display_name(note.node), note.reason));
  return fmt::format("{}", fmt::join(items, ", "));
}

// Adds up to four notices, one for each group that isn't empty. Held-back nodes get a warning
// because they still need building after this run; the other groups are information.
void add_retry_notices(std::vector<Notice>& notices, const RetryReport& retry) {
  if (!retry.reused.empty()) {
    notices.push_back(notice(NoticeLevel::Info, "failed last time, reused now: " + items_text(retry.reused)));
  }
  if (!retry.held_back.empty()) {
    notices.push_back(notice(NoticeLevel::Warning, "not retried, still to build: " + items_text(retry.held_back)));
  }
  // Nodes and source tests share one notice, so either list is enough to raise it.
  if (!retry.changed_since.empty() || !retry.source_tests_changed_since.empty()) {
    std::string list = items_text(retry.changed_since);
    if (!retry.source_tests_changed_since.empty()) {
      // The separator depends on there being nodes before it: one node and one source give "orders
      // (code changed), the tests of raw", a source alone gives "the tests of raw".
      if (!list.empty()) list += ", ";
      list += "the tests of " + names_text(retry.source_tests_changed_since);
    }
    notices.push_back(notice(
        NoticeLevel::Info,
        fmt::format("changed since, not retried: {}; `nuv state retry` without --failed builds them", list)));
  }
  if (!retry.not_planned.empty()) {
    notices.push_back(
        notice(NoticeLevel::Info, "failed last time, not in the plan now: " + names_text(retry.not_planned)));
  }
}

// The order is the reading order: what a retry did, what was left out, failed checks, what
// recording did, the caveat on reuse, and last the warnings gathered during the run.
std::vector<Notice> notices_of(const RunReport& report) {
  std::vector<Notice> notices;
  if (report.retry) add_retry_notices(notices, *report.retry);
  if (!report.left_out.empty()) {
    std::vector<std::string> items;
    for (const LeftOut& node : report.left_out) {
      items.push_back(fmt::format("{} ({})", state_plan::display_name(node.node), node.reason));
    }
    notices.push_back(notice(NoticeLevel::Info, fmt::format("left out, still to build: {}", fmt::join(items, ", "))));
  }
  // Depends on the execution and not on the record, so failed checks are shown even when nothing
  // could be recorded.
  if (report.execution && !report.execution->checks_failed.empty()) {
    Notice checks{NoticeLevel::Warning, {text("failed checks: ")}};
    for (Span& span : failures::check_lines(report.execution->checks_failed, report.checks)) {
      checks.spans.push_back(std::move(span));
    }
    notices.push_back(std::move(checks));
  }
  if (report.record) {
    const std::vector<std::string>& failed_sources = report.record->source_tests.failed;
    if (!failed_sources.empty()) {
      notices.push_back(notice(
          NoticeLevel::Warning,
          fmt::format("source tests failed on {}: as with `dbt build`, the nodes reading {} weren't built, and the "
                      "tests run again next time",
                      names_text(failed_sources), failed_sources.size() == 1 ? "it" : "them")));
    }
    const std::vector<std::string>& failed_reused = report.record->reused_tests.failed;
    if (!failed_reused.empty()) {
      notices.push_back(notice(NoticeLevel::Warning,
                               fmt::format("tests failed on reused {}: marked as failing, so the next build builds and "
                                           "tests {} again",
                                           names_text(failed_reused), failed_reused.size() == 1 ? "it" : "them")));
    }
    // Splits the kept nodes into those with an earlier successful state and those without. The
    // minimum keeps the unsigned subtraction below from wrapping: 5 kept and 2 without state leave
    // 3, while 1 kept against a count of 4 is capped at 1 and leaves 0.
    const std::size_t without_state = std::min(report.kept_without_state, report.record->nodes.kept.size());
    if (const std::size_t kept = report.record->nodes.kept.size() - without_state; kept > 0) {
      notices.push_back(notice(NoticeLevel::Info, fmt::format("{} kept their last successful state and will be built "
                                                              "next run",
                                                              count_of(kept, "node"))));
    }
    // These nodes get a notice of their own, since saying they kept a last successful state would
    // be untrue. Both notices appear when both groups have nodes.
    if (without_state > 0) {
      notices.push_back(notice(NoticeLevel::Info,
                               fmt::format("{} didn't build and {} no successful build recorded in this target yet: {} "
                                           "built next run",
                                           count_of(without_state, "node"), without_state == 1 ? "has" : "have",
                                           without_state == 1 ? "it is" : "they are")));
    }
    // Sits inside the record block, so a dry run or a compile without a record doesn't report
    // missing source versions.
    if (report.has_sources && !report.record->sources_recorded) {
      notices.push_back(notice(NoticeLevel::Info,
                               "source versions weren't recorded (none measured before the run), so nodes reading "
                               "sources will be built next time"));
    }
  }
  // Outside the record block on purpose of its condition: the caveat concerns the plan, so it also
  // appears when nothing ran. A run that reuses nothing has nothing to assume.
  if (report.reuse != 0 && !report.relations_checked) {
    notices.push_back(
        notice(NoticeLevel::Info,
               "reuse assumes each relation built earlier still exists: this run didn't check the warehouse"));
  }
  for (const std::string& warning : report.warnings) notices.push_back(notice(NoticeLevel::Warning, warning));
  return notices;
}

}  // namespace

Table source_tests_table(const std::vector<nuv_state::sources::SourceCheck>& checks,
                         const executor::ExecutionReport* execution, const failures::CheckLookup& lookup) {
  const Results results = results_of(execution != nullptr ? &execution->sources : nullptr);
  Table table{"source tests", {"source", "tests", "why"}, {}};
  // An up-to-date check reads "skipped" without looking for a result, since its tests weren't due.
  // For the rest the result comes from the execution's `sources`, and a null `execution` leaves
  // them at "to test".
  for (const nuv_state::sources::SourceCheck& check : checks) {
    table.rows.push_back({{styled(check.name, SpanStyle::Code)},
                          check.up_to_date ? Spans{styled("skipped", SpanStyle::Success)}
                                           : tests_result_spans(result_of(results, check.id), lookup),
                          {text(reasons_text(check.reasons))}});
  }
  return table;
}

ViewNode RunFailedBeforeRunning::failed_view(const RunFailedBeforeRunning& failed) {
  return failures::failed_view(failed.report, "State run");
}

// A value given by flag needs no origin, so ("threads", "4", "flag") and ("target", "dev", "env")
// give "threads 4, target dev (env)". No settings give an empty string.
std::string settings_text(const std::vector<DbtSetting>& settings) {
  std::vector<std::string> rows;
  rows.reserve(settings.size());
  for (const DbtSetting& setting : settings) {
    rows.push_back(setting.source == "flag" ? fmt::format("{} {}", setting.name, setting.value)
                                            : fmt::format("{} {} ({})", setting.name, setting.value, setting.source));
  }
  return fmt::format("{}", fmt::join(rows, ", "));
}

ViewNode RunReport::view() const {
  present::view::Stack stack;
  stack.nodes.push_back({present::view::Heading{"State run"}});
  stack.nodes.push_back({fields_of(*this)});
  // The two tables exclude each other: once an execution exists, its results replace the plan, and
  // the reasons move to the "why it ran" column, which shows the first one.
  stack.nodes.push_back({execution ? execution_table(*this, *execution) : plan_table(*this)});
  if (!source_tests.empty()) {
    // The optional becomes a pointer here, null before dbt has run; it points into this report and
    // is used just during the call.
    stack.nodes.push_back({source_tests_table(source_tests, execution ? &*execution : nullptr, checks)});
  }
  if (!reused_tests.empty()) {
    stack.nodes.push_back({reused_tests_table(reused_tests, execution ? &*execution : nullptr, checks)});
  }
  // The failures come before the captured dbt output, which is given the same list to work from,
  // and both come before the notices, so these close the view.
  for (ViewNode& node : failures::section(failures)) stack.nodes.push_back(std::move(node));
  for (ViewNode& node : failures::captured_section(failures, dbt_output)) stack.nodes.push_back(std::move(node));
  for (Notice& item : notices_of(*this)) stack.nodes.push_back({std::move(item)});
  return {std::move(stack)};
}

}  // namespace nuv_cli::commands::state_run
