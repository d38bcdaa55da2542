#pragma once
// The executor contract: the run commands describe what to run in an `ExecutionRequest`, hand it
// with a run-event sink to an `Executor`, and get back an `ExecutionReport` saying node by node
// what happened. A node that failed is a result in the report, not a failure of the call; an
// engine step that cannot start or fails is a `Failed` provider error.
//
// Operations are synchronous (see nuv_sdk/provider.hpp); the caller runs them on a thread of its
// own where it must not block. The executor calls the sink from the thread that runs the call,
// once per event, in event order.

#include <nuv_core/state/timestamp.hpp>
#include <nuv_sdk/contracts/executor_mode.hpp>
#include <nuv_sdk/contracts/run_events.hpp>
#include <nuv_sdk/error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_sdk::contracts::changes {

// One source named in a request.
struct RequestedSource {
  std::string unique_id;
  std::string relation;  // the warehouse relation the source reads
  friend bool operator==(const RequestedSource&, const RequestedSource&) = default;
};

}  // namespace nuv_sdk::contracts::changes

namespace nuv_sdk::contracts::executor {

using changes::RequestedSource;
using error::ProviderError;

// One node asked for.
struct RequestedNode {
  std::string unique_id;  // as the engine names it; run events list these as the run's nodes
  std::string name;       // short name for display
  friend bool operator==(const RequestedNode&, const RequestedNode&) = default;
};

struct ExecutionRequest {
  std::vector<RequestedNode> nodes;      // what to execute, in the caller's order
  std::vector<std::string> engine_args;  // handed to the engine unchanged
  std::vector<RequestedSource> sources;  // the sources the nodes read; their checks run with the nodes
  // Nodes whose checks run with the nodes on the builds they have, without building them (a
  // build reusing them whose tests are due); never in run mode.
  std::vector<RequestedNode> tested;
  std::optional<std::string> scope;      // the state scope's text, copied into every run event
  ExecutionMode mode = ExecutionMode::Build;
  bool full_refresh = false;  // rebuild incremental models and seeds from scratch where the engine can

  [[nodiscard]] static ExecutionRequest make(std::vector<RequestedNode> nodes, ExecutionMode mode);
  [[nodiscard]] ExecutionRequest with_sources(std::vector<RequestedSource> new_sources) &&;
  [[nodiscard]] ExecutionRequest with_engine_args(std::vector<std::string> new_args) &&;

  friend bool operator==(const ExecutionRequest&, const ExecutionRequest&) = default;
};

// How one node ended. Never renumber.
enum class NodeExecutionStatus : std::uint8_t { Succeeded = 0, Failed = 1, NotRun = 2 };

// "succeeded", "failed", "not_run".
[[nodiscard]] std::string_view to_string(NodeExecutionStatus status);

// The result of one node.
struct NodeExecution {
  std::string unique_id;
  NodeExecutionStatus status = NodeExecutionStatus::NotRun;
  std::optional<nuv_core::state::Timestamp> finished_at;  // none when the engine gives no readable time
  std::optional<std::string> message;                     // the engine's message, or why there is no result
  std::vector<std::string> checks_failed;
  std::vector<std::string> checks_skipped;
  std::vector<std::string> checks_passed;

  [[nodiscard]] NodeExecution with_checks_failed(std::vector<std::string> checks) &&;
  [[nodiscard]] NodeExecution with_checks_passed(std::vector<std::string> checks) &&;
  [[nodiscard]] NodeExecution with_checks_skipped(std::vector<std::string> checks) &&;

  friend bool operator==(const NodeExecution&, const NodeExecution&) = default;
};

// What one execution did.
struct ExecutionReport {
  std::vector<NodeExecution> nodes;    // one per requested node, in request order
  std::vector<NodeExecution> sources;  // the results of the sources' checks
  std::vector<NodeExecution> tested;   // the results of the checks of the request's `tested` nodes
  // Every check that failed in the step, in the engine's result order, whichever node it covers;
  // checks that were asked for as nodes of their own are not among them.
  std::vector<std::string> checks_failed;
  std::vector<std::string> unrequested;  // nodes the engine ran although they were not asked for
  std::vector<std::string> problems;     // remarks that make the execution unsuccessful
  bool succeeded = false;
  std::string invocation_id;  // the engine's id of the invocation; empty when it gives none
  nuv_core::state::Timestamp generated_at;
  std::optional<nuv_core::state::Timestamp> started_at;
  std::optional<std::string> note;
  std::optional<std::string> command;  // the engine's command line as shown to users, secrets withheld

  // Replaces the source results; any of them not succeeded makes the report unsuccessful, and a
  // report that had failed stays failed.
  [[nodiscard]] ExecutionReport with_sources(std::vector<NodeExecution> new_sources) &&;
  [[nodiscard]] ExecutionReport with_unrequested(std::vector<std::string> node_ids) &&;

  friend bool operator==(const ExecutionReport&, const ExecutionReport&) = default;
};

struct PrepareOptions {
  bool measure_sources = false;  // measure source freshness before compiling
};

// What readying the project before planning gave.
struct Preparation {
  std::vector<std::string> notes;   // warnings to show, in the order produced
  bool source_results_new = false;  // the engine wrote new source-freshness results
  friend bool operator==(const Preparation&, const Preparation&) = default;
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Measures source freshness when asked, then compiles the project.
  [[nodiscard]] virtual std::expected<Preparation, ProviderError> prepare(PrepareOptions options) const = 0;
  // Executes the request's nodes in its mode, emitting the run's events into the sink while it
  // runs, and reports once the engine has finished. The request is read, not kept.
  [[nodiscard]] virtual std::expected<ExecutionReport, ProviderError> execute_with_events(
      const ExecutionRequest& request, run_events::RunEventSink& sink) const = 0;
};

}  // namespace nuv_sdk::contracts::executor
