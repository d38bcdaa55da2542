/*
 * Builds execution requests and reports by chained `&&` methods, each replacing one list and
 * moving the object on to the next call. Replacing is not adding: a second `with_sources` call
 * discards the first list. In a report the sources also bear on the overall result, so
 * `with_sources` does more there than store them.
 */
#include <nuv_sdk/contracts/executor.hpp>

#include <algorithm>

namespace nuv_sdk::contracts::executor {

ExecutionRequest ExecutionRequest::make(std::vector<RequestedNode> nodes, ExecutionMode mode) {
  ExecutionRequest request;
  request.nodes = std::move(nodes);
  request.mode = mode;
  return request;
}

ExecutionRequest ExecutionRequest::with_sources(std::vector<RequestedSource> new_sources) && {
  sources = std::move(new_sources);
  return std::move(*this);
}

ExecutionRequest ExecutionRequest::with_engine_args(std::vector<std::string> new_args) && {
  engine_args = std::move(new_args);
  return std::move(*this);
}

std::string_view to_string(NodeExecutionStatus status) {
  switch (status) {
    case NodeExecutionStatus::Succeeded: return "succeeded";
    case NodeExecutionStatus::Failed: return "failed";
    case NodeExecutionStatus::NotRun: return "not_run";
  }
  // Reached only by a value outside the enumerators, which then reads as not run.
  return "not_run";
}

NodeExecution NodeExecution::with_checks_failed(std::vector<std::string> checks) && {
  checks_failed = std::move(checks);
  return std::move(*this);
}

NodeExecution NodeExecution::with_checks_passed(std::vector<std::string> checks) && {
  checks_passed = std::move(checks);
  return std::move(*this);
}

NodeExecution NodeExecution::with_checks_skipped(std::vector<std::string> checks) && {
  checks_skipped = std::move(checks);
  return std::move(*this);
}

ExecutionReport ExecutionReport::with_sources(std::vector<NodeExecution> new_sources) && {
  const bool all_succeeded = std::all_of(new_sources.begin(), new_sources.end(), [](const NodeExecution& source) {
    return source.status == NodeExecutionStatus::Succeeded;
  });
  // Sources can only take success away: a failed or not-run source clears the flag, while a report
  // that had already failed stays failed. An empty list leaves the flag as it was, since `all_of`
  // holds for it.
  if (!all_succeeded) succeeded = false;
  sources = std::move(new_sources);
  return std::move(*this);
}

ExecutionReport ExecutionReport::with_unrequested(std::vector<std::string> node_ids) && {
  unrequested = std::move(node_ids);
  return std::move(*this);
}

}  // namespace nuv_sdk::contracts::executor
