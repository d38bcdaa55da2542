/*
 * Picks the failed nodes and failed checks out of a run summary and collects what the project
 * index knows about a check. describe_check fills a description, and failed_check turns it, with
 * the covered nodes, into the record an explanation takes. What failed_nodes and failed_checks
 * return points into the run summary, which must outlive it.
 */
#include <nuv_state/failure/checks.hpp>

#include <nuv_core/failure/code.hpp>

#include <unordered_set>

namespace nuv_state::failure {

using nuv_sdk::contracts::run_events::CheckStatus;
using nuv_sdk::contracts::run_events::CheckSummary;
using nuv_sdk::contracts::run_events::NodeRunStatus;
using nuv_sdk::contracts::run_events::NodeSummary;
using nuv_sdk::contracts::run_events::RunSummary;

nuv_core::failure::FailedCheck CheckDescription::failed_check(std::span<const std::string> covers) const {
  nuv_core::failure::FailedCheck check =
      nuv_core::failure::FailedCheck::make(std::vector<std::string>(covers.begin(), covers.end()));
  check.testing(test, column);
  return check;
}

CheckDescription describe_check(std::string_view check, std::span<const std::string> covers,
                                const nuv_sdk::contracts::error_catalogue::ProjectIndex* index) {
  CheckDescription description;
  description.handle = nuv_core::failure::check_handle(check);
  if (index != nullptr) {
    auto entry = index->nodes.find(check);
    if (entry != index->nodes.end() && entry->second.check) {
      const nuv_sdk::contracts::error_catalogue::CheckTarget& target = *entry->second.check;
      description.test = target.test;
      description.column = target.column;
      description.model = target.node;
      if (target.singular && !entry->second.name.empty()) description.singular = entry->second.name;
    }
  }
  // With no model from the index, a check covering exactly one node is taken to test that node.
  // With two covers the model stays empty, since nothing says which one is meant.
  if (!description.model && covers.size() == 1) description.model = covers.front();
  return description;
}

std::vector<std::string_view> failed_nodes(const RunSummary& run) {
  std::unordered_set<std::string_view> covered_by_failed;
  for (const CheckSummary& check : run.checks) {
    if (check.status != CheckStatus::Failed) continue;
    for (const std::string& node : check.covers) covered_by_failed.insert(node);
  }
  std::vector<std::string_view> names;
  for (const NodeSummary& node : run.nodes) {
    if (node.stats.status != NodeRunStatus::Error) continue;
    // A node marked as an error without an error of its own is dropped when a failed check covers
    // it, because failed_checks already returns that check.
    if (node.stats.error || !covered_by_failed.contains(node.node)) names.push_back(node.node);
  }
  return names;
}

std::vector<const CheckSummary*> failed_checks(const RunSummary& run) {
  std::vector<const CheckSummary*> checks;
  for (const CheckSummary& check : run.checks) {
    if (check.status == CheckStatus::Failed) checks.push_back(&check);
  }
  return checks;
}

}  // namespace nuv_state::failure
