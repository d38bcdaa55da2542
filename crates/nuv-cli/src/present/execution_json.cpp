/*
 * Writes the outcome of an execution as JSON objects: the preparation, one node, or the whole
 * report. The report's overload calls the node's for its nodes, sources and tested entries, so the
 * three lists share one shape. Absent times and texts are written as null under their key, while
 * certain lists lose their key when empty.
 */
#include <nuv_cli/present/execution_json.hpp>

#include <nuv_cli/present/record_json.hpp>

namespace nuv_cli::present::records {

namespace {

namespace executor = nuv_sdk::contracts::executor;

void write_optional_time(nuv_core::json::Writer& out, const std::optional<nuv_core::state::Timestamp>& time) {
  if (time) {
    nuv_core::state::write_json(out, *time);
  } else {
    out.null();
  }
}

}  // namespace

// The words differ from the enumerators: NotRun is written as "skipped", and so is a value outside
// the enumeration.
std::string_view report_status_name(executor::NodeExecutionStatus status) {
  switch (status) {
    case executor::NodeExecutionStatus::Succeeded:
      return "success";
    case executor::NodeExecutionStatus::Failed:
      return "failed";
    case executor::NodeExecutionStatus::NotRun:
      return "skipped";
  }
  return "skipped";
}

void write_json(nuv_core::json::Writer& out, const executor::Preparation& preparation) {
  out.begin_object();
  out.key("sources_measured").boolean(preparation.source_results_new);
  out.key("warnings");
  out.string_array(preparation.notes);
  out.end_object();
}

void write_json(nuv_core::json::Writer& out, const executor::NodeExecution& node) {
  out.begin_object();
  out.key("node").string(node.unique_id);
  out.key("status").string(report_status_name(node.status));
  out.key("completed_at");
  write_optional_time(out, node.finished_at);
  out.key("message");
  if (node.message) {
    out.string(*node.message);
  } else {
    out.null();
  }
  out.key("checks_failed");
  out.string_array(node.checks_failed);
  // A reader must take a missing `checks_skipped` or `checks_passed` as an empty list;
  // `checks_failed` is written even when empty.
  if (!node.checks_skipped.empty()) {
    out.key("checks_skipped");
    out.string_array(node.checks_skipped);
  }
  if (!node.checks_passed.empty()) {
    out.key("checks_passed");
    out.string_array(node.checks_passed);
  }
  out.end_object();
}

// Some keys differ from the fields behind them: `run_id` comes from invocation_id and
// `finished_at` from generated_at, which, unlike started_at, can't be null.
void write_json(nuv_core::json::Writer& out, const executor::ExecutionReport& report) {
  out.begin_object();
  out.key("run_id").string(report.invocation_id);
  out.key("started_at");
  write_optional_time(out, report.started_at);
  out.key("finished_at");
  nuv_core::state::write_json(out, report.generated_at);
  out.key("nodes").begin_array();
  for (const executor::NodeExecution& node : report.nodes) write_json(out, node);
  out.end_array();
  if (!report.sources.empty()) {
    out.key("sources").begin_array();
    for (const executor::NodeExecution& source : report.sources) write_json(out, source);
    out.end_array();
  }
  if (!report.tested.empty()) {
    out.key("tested").begin_array();
    for (const executor::NodeExecution& node : report.tested) write_json(out, node);
    out.end_array();
  }
  // This is the report's own list; it isn't gathered here from the nodes' failed checks.
  out.key("checks_failed");
  out.string_array(report.checks_failed);
  out.key("unrequested");
  out.string_array(report.unrequested);
  out.key("succeeded").boolean(report.succeeded);
  out.key("command");
  if (report.command) {
    out.string(*report.command);
  } else {
    out.null();
  }
  out.end_object();
}

}  // namespace nuv_cli::present::records
