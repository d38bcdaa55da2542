/*
 * Turns the check ids of a dbt run into text for people. describe_checks gathers the nodes each
 * failed or skipped check belongs to and describes it once; check_lines then renders ids through
 * that lookup. shown_execution makes a copy of the report in which ids are replaced by short
 * handles. The lookup is keyed by the full ids, so it must be built and searched with those of the
 * original report, not with the handles of the copy.
 */
#include "commands/state/failures/failures.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/present/relative_path.hpp>

#include <nuv_provider_dbt/errors/catalogue.hpp>

#include <nuv_core/failure/code.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nuv_cli::commands::failures {

namespace {

namespace executor = nuv_sdk::contracts::executor;
using nuv_state::failure::CheckDescription;
using present::view::Spans;
using present::view::SpanStyle;
using present::view::styled;
using present::view::text;

void append(Spans& spans, Spans more) {
  for (present::view::Span& span : more) spans.push_back(std::move(span));
}

// The nodes a description names: the one it checks, when known.
std::vector<std::string> covered_by(const CheckDescription& description) {
  // When the node isn't known the list is empty, and failed_check_spans then leaves out the "on"
  // part unless there is a column.
  if (description.model) return {*description.model};
  return {};
}

std::vector<std::string> with_handles(const std::vector<std::string>& checks) {
  std::vector<std::string> handles;
  handles.reserve(checks.size());
  for (const std::string& check : checks) handles.push_back(nuv_core::failure::check_handle(check));
  return handles;
}

// Just the three check lists change; the node's other fields are carried over as they are.
executor::NodeExecution shown(const executor::NodeExecution& node) {
  executor::NodeExecution copy = node;
  copy.checks_failed = with_handles(node.checks_failed);
  copy.checks_skipped = with_handles(node.checks_skipped);
  copy.checks_passed = with_handles(node.checks_passed);
  return copy;
}

}  // namespace

CheckLookup describe_checks(const executor::ExecutionReport& execution, const std::filesystem::path& project_dir,
                            const std::filesystem::path& target_dir,
                            const nuv_provider_dbt::artifacts::Manifest* manifest) {
  std::map<std::string, std::vector<std::string>, std::less<>> covered;
  // Entered first with no nodes, so a failed check that no node below mentions still gets a
  // description.
  for (const std::string& check : execution.checks_failed) covered.try_emplace(check);
  for (const auto* list : {&execution.nodes, &execution.sources, &execution.tested}) {
    for (const executor::NodeExecution& node : *list) {
      for (const auto* checks : {&node.checks_failed, &node.checks_skipped}) {
        // A check listed under both `a` and `b` ends up with both ids. Passed checks aren't
        // collected, so they have no entry in the lookup.
        for (const std::string& check : *checks) covered[check].push_back(node.unique_id);
      }
    }
  }
  CheckLookup lookup;
  // Returns before the project index is built from the manifest, which would be wasted work with
  // nothing to describe.
  if (covered.empty()) return lookup;
  std::optional<nuv_sdk::contracts::error_catalogue::ProjectIndex> index;
  if (manifest != nullptr) {
    index = nuv_provider_dbt::error_catalogue::project_index(*manifest, present::relative_path(target_dir, project_dir));
  }
  for (const auto& [check, nodes] : covered) {
    lookup.emplace(check, nuv_state::failure::describe_check(check, nodes, index ? &*index : nullptr));
  }
  return lookup;
}

Spans failed_check_spans(const nuv_core::failure::FailedCheck& check) {
  std::vector<std::string> names;
  names.reserve(check.covers.size());
  for (const std::string& node : check.covers) names.push_back(state_plan::display_name(node));
  std::string shown = fmt::format("{}", fmt::join(names, ", "));
  // A column is tied to a node only when there is exactly one: `orders` with `id` gives
  // "orders.id", no node gives "id", and two nodes give "orders, customers" without the column, as
  // it couldn't be told whose it is.
  if (check.column) {
    if (names.empty()) shown = *check.column;
    if (names.size() == 1) shown = fmt::format("{}.{}", names.front(), *check.column);
  }
  Spans spans{check.test ? styled(*check.test, SpanStyle::Code) : text("a test")};
  if (!shown.empty()) {
    spans.push_back(text(" on "));
    spans.push_back(styled(std::move(shown), SpanStyle::Code));
  }
  return spans;
}

Spans check_lines(std::span<const std::string> checks, const CheckLookup& lookup) {
  Spans spans;
  bool first = true;
  for (const std::string& check : checks) {
    if (!first) spans.push_back(text(", "));
    first = false;
    const auto found = lookup.find(check);
    // A check missing from the lookup is described from its id alone, so it is still shown, with
    // less detail.
    const CheckDescription description =
        found != lookup.end() ? found->second : nuv_state::failure::describe_check(check, {}, nullptr);
    const std::vector<std::string> covers = covered_by(description);
    if (description.test) {
      append(spans, failed_check_spans(description.failed_check(covers)));
    } else if (description.singular) {
      spans.push_back(styled(*description.singular, SpanStyle::Code));
      if (description.model) {
        spans.push_back(text(" on "));
        spans.push_back(styled(state_plan::display_name(*description.model), SpanStyle::Code));
      }
    } else {
      // With neither a test name nor a singular test to show, the handle in brackets is what lets
      // the reader tell this check from another.
      append(spans, failed_check_spans(description.failed_check(covers)));
      spans.push_back(styled(fmt::format(" ({})", description.handle), SpanStyle::Muted));
    }
  }
  return spans;
}

executor::ExecutionReport shown_execution(const executor::ExecutionReport& execution) {
  // Works on a full copy so that the caller's report keeps the ids that lookups need.
  executor::ExecutionReport copy = execution;
  copy.checks_failed = with_handles(execution.checks_failed);
  for (executor::NodeExecution& node : copy.nodes) node = shown(node);
  for (executor::NodeExecution& source : copy.sources) source = shown(source);
  for (executor::NodeExecution& node : copy.tested) node = shown(node);
  return copy;
}

}  // namespace nuv_cli::commands::failures
