#pragma once
// JSON forms of the executor's records as the run and test reports carry them.

#include <nuv_core/json/writer.hpp>
#include <nuv_sdk/contracts/executor.hpp>

namespace nuv_cli::present::records {

// "success", "failed", "skipped": the spellings of the reports, not of the contract's own names.
[[nodiscard]] std::string_view report_status_name(nuv_sdk::contracts::executor::NodeExecutionStatus status);

// {sources_measured, warnings}.
void write_json(nuv_core::json::Writer& out, const nuv_sdk::contracts::executor::Preparation& preparation);
// {node, status, completed_at, message, checks_failed, checks_skipped, checks_passed}; the last
// two are left out when empty.
void write_json(nuv_core::json::Writer& out, const nuv_sdk::contracts::executor::NodeExecution& node);
// {run_id, started_at, finished_at, nodes, sources, checks_failed, unrequested, succeeded,
// command}; `sources` is left out when empty. `checks_failed` gathers the failed checks of the
// nodes, then of the sources, in order; `command` is null, the contract does not carry it.
void write_json(nuv_core::json::Writer& out, const nuv_sdk::contracts::executor::ExecutionReport& report);

}  // namespace nuv_cli::present::records
