// A build step's report from what its dbt run wrote. Checks are credited to the nodes they cover
// only through the run's own manifest: with a manifest of another invocation (or none), a failed
// check still counts against every node it might concern, and no check counts as passed.

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_provider_dbt/executor/step_helpers.hpp>

#include "executor/log_target.hpp"

#include <nuv_core/log/hook.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace nuv_provider_dbt::executor {
namespace {

using nuv_core::state::Timestamp;
using nuv_sdk::contracts::executor::ExecutionMode;
using nuv_sdk::contracts::executor::ExecutionReport;
using nuv_sdk::contracts::executor::ExecutionRequest;
using nuv_sdk::contracts::executor::NodeExecution;
using nuv_sdk::contracts::executor::NodeExecutionStatus;
using Level = nuv_core::log::Level;

// Missing and unreadable times both become none, so a bad timestamp never makes the report fail.
std::optional<Timestamp> parse_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = Timestamp::parse(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The check lists start empty; `CheckLists::with_checks` fills them where they apply.
NodeExecution execution_of(std::string id, NodeExecutionStatus status, std::optional<Timestamp> completed_at,
                           std::optional<std::string> message) {
  NodeExecution execution;
  execution.unique_id = std::move(id);
  execution.status = status;
  execution.finished_at = completed_at;
  execution.message = std::move(message);
  return execution;
}

std::string list_text(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// The step's global check lists, and which checks cover which node by the run's manifest.
class CheckLists {
 public:
  // The three lists hold only tests that weren't requested themselves. `results` must outlive this
  // object, because `ran_` keeps views of its ids.
  CheckLists(const runs::RunResults& results, const RequestedIds& requested, std::optional<events::Coverage> coverage)
      : failed_(failed_test_ids(results.results, requested)),
        skipped_(skipped_test_ids(results.results, requested)),
        passed_(passed_test_ids(results.results, requested)),
        coverage_(std::move(coverage)) {
    for (const runs::NodeResult& result : results.results) ran_.insert(result.unique_id);
    // Without coverage `checks_of_` stays empty. The loop below reads the member and not the
    // moved-from parameter, so the keys are views into strings this object owns.
    if (!coverage_) return;
    for (const auto& [check, nodes] : *coverage_) {
      for (const std::string& node : nodes) checks_of_[node].push_back(check);
    }
  }

  [[nodiscard]] const std::vector<std::string>& failed() const { return failed_; }

  // The node's failed, skipped and passed checks.
  [[nodiscard]] NodeExecution with_checks(NodeExecution execution, ExecutionMode mode) const {
    const std::string& node = execution.unique_id;
    // Doubt counts against the node here and never for it in `credits` below. If test t is missing
    // from the coverage, a failed t is charged to every node that is asked about, while a passed t
    // is credited to none.
    auto concerns = [&](const std::string& check) {
      if (!coverage_) return true;
      auto covered = coverage_->find(check);
      return covered == coverage_->end() || lists(covered->second, node);
    };
    auto credits = [&](const std::string& check) {
      if (!coverage_) return false;
      auto covered = coverage_->find(check);
      return covered != coverage_->end() && lists(covered->second, node);
    };
    std::vector<std::string> skipped = filtered(skipped_, concerns);
    // A run step leaves its tests out on purpose, so their missing results aren't reported as
    // skipped.
    if (mode != ExecutionMode::Run && coverage_) {
      // A check of the node that has no result at all didn't run.
      if (auto checks = checks_of_.find(node); checks != checks_of_.end()) {
        for (const std::string& check : checks->second) {
          if (!ran_.contains(check)) skipped.push_back(check);
        }
      }
    }
    // Skipped results and checks without a result are joined in one list, and either part may name
    // a check twice, so it is sorted and reduced to single entries.
    std::sort(skipped.begin(), skipped.end());
    skipped.erase(std::unique(skipped.begin(), skipped.end()), skipped.end());
    execution.checks_failed = filtered(failed_, concerns);
    execution.checks_passed = filtered(passed_, credits);
    execution.checks_skipped = std::move(skipped);
    return execution;
  }

 private:
  static bool lists(const std::vector<std::string>& nodes, std::string_view node) {
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
  }
  template <class Keep>
  static std::vector<std::string> filtered(const std::vector<std::string>& checks, Keep keep) {
    std::vector<std::string> kept;
    std::copy_if(checks.begin(), checks.end(), std::back_inserter(kept), keep);
    return kept;
  }

  std::vector<std::string> failed_;
  std::vector<std::string> skipped_;
  std::vector<std::string> passed_;
  std::optional<events::Coverage> coverage_;
  // Ids of everything with a result, whatever its status and whether requested or not.
  std::unordered_set<std::string_view> ran_;
  // The coverage turned round, from node to its checks, to find checks that left no result.
  std::unordered_map<std::string_view, std::vector<std::string>> checks_of_;
};

// The coverage of the run's own manifest; none (with the reason logged) when the manifest can't
// be read or belongs to another invocation.
std::optional<events::Coverage> run_coverage(const std::filesystem::path& manifest_path, const runs::RunResults& results) {
  auto manifest = artifacts::Manifest::read(manifest_path);
  if (!manifest) {
    nuv_core::log::event(Level::Info, k_log_target, "can't read the run's manifest: no test pass counts");
    return std::nullopt;
  }
  // Both ids must be there and equal. Two missing ids are no match, as nothing then shows that the
  // manifest belongs to this run.
  if (manifest->invocation_id && results.invocation_id && *manifest->invocation_id == *results.invocation_id) {
    return events::coverage(*manifest);
  }
  nuv_core::log::event(Level::Info, k_log_target, "the manifest isn't from this run: no test pass counts",
                       {{"manifest", manifest->invocation_id.value_or("none")}, {"run", results.invocation_id.value_or("none")}});
  return std::nullopt;
}

// An execution judged by its checks alone: tested sources, nodes in a test step, and nodes tested
// on the builds they have in a build step.
NodeExecution checks_based(const std::string& id, const CheckLists& checks, const runs::RunResults& results,
                           ExecutionMode mode) {
  // The status given here is only a start and is settled below. Such an execution has no finishing
  // time of its own, so it takes the time the run's results were generated.
  NodeExecution execution = checks.with_checks(execution_of(id, NodeExecutionStatus::NotRun, parse_time(results.generated_at), std::nullopt), mode);
  // The order ranks the outcomes: one failed check outweighs everything, and one skipped check
  // outweighs all passed ones. Five passed and one skipped give NotRun; with one failed added it
  // is Failed.
  if (!execution.checks_failed.empty()) {
    execution.status = NodeExecutionStatus::Failed;
  } else if (!execution.checks_skipped.empty()) {
    execution.status = NodeExecutionStatus::NotRun;
  } else if (!execution.checks_passed.empty()) {
    execution.status = NodeExecutionStatus::Succeeded;
  } else {
    // The status stays NotRun, so a node without checks never counts as a success.
    execution.message = "no checks ran on it";
  }
  return execution;
}

// A requested node of a build or run step, judged by its own result only.
NodeExecution built(const std::string& id, const runs::NodeResult* result, const CheckLists& checks, ExecutionMode mode) {
  // Returns before any checks are attached, so the check lists of a node without a result stay
  // empty.
  if (result == nullptr) return execution_of(id, NodeExecutionStatus::NotRun, std::nullopt, "dbt didn't run it");
  // Starting from Failed makes a result without a status class a failure. Failed checks don't
  // change this status; they show up only in the node's `checks_failed`, and dbt's own status text
  // becomes the message.
  NodeExecutionStatus status = NodeExecutionStatus::Failed;
  if (result->status_class == runs::StatusClass::Success) status = NodeExecutionStatus::Succeeded;
  if (result->status_class == runs::StatusClass::Skipped) status = NodeExecutionStatus::NotRun;
  return checks.with_checks(execution_of(id, status, parse_time(result->completed_at), result->status), mode);
}

std::string_view log_status(NodeExecutionStatus status) {
  switch (status) {
    case NodeExecutionStatus::Succeeded: return "Success";
    case NodeExecutionStatus::Failed: return "Failed";
    case NodeExecutionStatus::NotRun: return "Skipped";
  }
  // Reached only by a value outside the enumerators.
  return "Skipped";
}

void log_result(const NodeExecution& execution) {
  nuv_core::log::event(Level::Debug, k_log_target, "dbt result",
                       {{"node", execution.unique_id},
                        {"status", log_status(execution.status)},
                        {"checks_passed", list_text(execution.checks_passed)},
                        {"checks_failed", list_text(execution.checks_failed)},
                        {"checks_skipped", list_text(execution.checks_skipped)}});
}

}  // namespace

// Makes sure the results are from this run, judges each requested item, logs the outcomes and then
// sums them up. `command` must be the one `step_command` made before the run, as it carries the
// results path and the earlier invocation id.
std::expected<StepResult, ProviderError> DbtExecutor::step_result(const ExecutionRequest& request,
                                                                  const StepCommand& command, std::string_view display,
                                                                  bool succeeded, std::string_view tail) const {
  auto read = runs::RunResults::read(command.run_results_path);
  // An id equal to the one read before the run means dbt left the old file in place. Results
  // without an id are turned down too, which is why the id can be read without a check when the
  // report is filled in.
  const bool fresh = read && read->invocation_id && read->invocation_id != command.previous_invocation_id;
  if (!fresh) return std::unexpected(failure(fmt::format("`{}` wrote no run results", display), tail));
  runs::RunResults results = std::move(*read);

  RequestedIds requested;
  // Only the nodes go in, not the sources or the tested nodes. Results with these ids are kept out
  // of the check lists and out of `unrequested`.
  for (const auto& node : request.nodes) requested.insert(node.unique_id);
  // `checks` and `outcomes` both refer into `results`, so it must not be moved or changed until
  // the report is complete.
  const CheckLists checks(results, requested, run_coverage(artifact("manifest.json"), results));
  std::unordered_map<std::string_view, const runs::NodeResult*> outcomes;
  outcomes.reserve(results.results.size());
  // If an id has several results, the last one counts.
  for (const runs::NodeResult& result : results.results) outcomes.insert_or_assign(result.unique_id, &result);

  ExecutionReport report;
  for (const auto& node : request.nodes) {
    if (request.mode == ExecutionMode::Test) {
      // A test step builds nothing, so its nodes are judged by their checks and not by results of
      // their own.
      report.nodes.push_back(checks_based(node.unique_id, checks, results, request.mode));
      continue;
    }
    auto outcome = outcomes.find(node.unique_id);
    report.nodes.push_back(built(node.unique_id, outcome == outcomes.end() ? nullptr : outcome->second, checks, request.mode));
  }
  for (const auto& source : request.sources) {
    if (request.mode == ExecutionMode::Run) {
      // Reported as not run instead of being left out, so each requested source has an entry in
      // every mode.
      report.sources.push_back(
          execution_of(source.unique_id, NodeExecutionStatus::NotRun, std::nullopt, "no checks run without tests"));
    } else {
      report.sources.push_back(checks_based(source.unique_id, checks, results, request.mode));
    }
  }
  if (request.mode != ExecutionMode::Run) {
    for (const auto& node : request.tested) {
      report.tested.push_back(checks_based(node.unique_id, checks, results, request.mode));
    }
  }
  if (request.mode != ExecutionMode::Test) report.unrequested = built_node_ids(results.results, requested);
  for (const auto* list : {&report.nodes, &report.sources, &report.tested}) {
    for (const NodeExecution& execution : *list) log_result(execution);
  }

  report.invocation_id = *results.invocation_id;
  report.started_at = parse_time(results.started_at);
  // The report needs a time here, so the current one stands in when the results carry none that
  // can be read. `started_at` may stay empty.
  report.generated_at = parse_time(results.generated_at).value_or(Timestamp::now());
  // The step's whole list, including failed checks that cover none of the requested nodes.
  report.checks_failed = checks.failed();
  report.command = std::string(display);
  // True for an empty list, so a request without sources or tested nodes isn't held back by them.
  auto all_succeeded = [](const std::vector<NodeExecution>& executions) {
    return std::all_of(executions.begin(), executions.end(),
                       [](const NodeExecution& execution) { return execution.status == NodeExecutionStatus::Succeeded; });
  };
  // Every part has to agree: no failed check at all, each entry succeeded, and the caller's
  // `succeeded` flag. A single NotRun entry is enough to make the step unsuccessful.
  report.succeeded = report.checks_failed.empty() && all_succeeded(report.nodes) && all_succeeded(report.sources) &&
                     all_succeeded(report.tested) && succeeded;
  // Moving `results` is fine only here, after the last use of the views and pointers into it.
  return StepResult{std::move(report), std::move(results)};
}

}  // namespace nuv_provider_dbt::executor
