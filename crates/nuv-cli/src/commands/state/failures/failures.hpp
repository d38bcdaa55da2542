#pragma once
// What the state commands say when a run fails: explanations of the run's failed nodes and checks
// (and of a dbt invocation that failed before any node ran) made by the shared explainer from
// dbt's error catalogue, the project index, earlier runs from the journals and the doctor's setup
// checks; the names of checks as report views show them; and the failure sections that the run,
// test and history views append to their own stack. Nothing here fails a command: what can't be
// read is passed over and the explanation is made with what is at hand.

#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/executor/node_output.hpp>

#include <nuv_state/failure/checks.hpp>
#include <nuv_state/failure/input.hpp>

#include <nuv_sdk/contracts/error_catalogue.hpp>
#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_config::load {
struct Loaded;
}

namespace nuv_cli::commands::failures {

// What the caller knows of the project and the run. Everything is borrowed for the call.
struct FailureContext {
  std::filesystem::path project_dir;
  std::filesystem::path target_dir;
  const nuv_provider_dbt::artifacts::Manifest* manifest = nullptr;  // this run's, when known
  // A manifest from before this run; only `explain_project_failure` reads it.
  const nuv_provider_dbt::artifacts::Manifest* earlier_manifest = nullptr;
  std::filesystem::path state_db;  // its run journals give the earlier runs
  const nuv_core::state::ExecutionPlan* plan = nullptr;
  const nuv_core::state::StateSnapshot* states = nullptr;  // the recorded states the caller has
  const DbtSettings* settings = nullptr;                   // for configuration lines; none in history
  const nuv_config::load::Loaded* configuration = nullptr;
  bool manifest_is_this_run = false;  // the target directory's manifest was written by this run
  bool retry = false;                 // this command kept a retry record: `nuv state retry --failed` works
};

// The explanations of the run's failed nodes (in `failed_nodes` order), then of its failed checks.
// Empty, without reading journals or the catalogue, when nothing failed. Never fails.
[[nodiscard]] std::vector<nuv_core::failure::ErrorExplanation> explain_failures(
    const nuv_sdk::contracts::run_events::RunSummary& run, const FailureContext& context);

// The explanation of a dbt invocation that failed before any node ran, from its error text (dbt's
// output); none when the text holds no error dbt is known to print.
[[nodiscard]] std::optional<nuv_core::failure::ErrorExplanation> explain_project_failure(
    std::string_view error_text, const FailureContext& context);

// The runs journaled beside the state database that started before `run`, newest first: at most
// 20 journals other than the run's own are read, unreadable ones passed over.
[[nodiscard]] std::vector<nuv_sdk::contracts::run_events::RunSummary> earlier_runs(
    const std::filesystem::path& state_db, const nuv_sdk::contracts::run_events::RunSummary& run);

// The doctor's setup checks as the explainer reads them, for a profile or credentials failure
// when the context has settings; empty otherwise.
[[nodiscard]] std::vector<nuv_state::failure::DoctorFinding> config_lines(
    const FailureContext& context, const nuv_sdk::contracts::error_catalogue::Classification& classification);

// The columns a node's SQL reads that its inputs lack, from the project's column lineage.
using MissingColumnsOf = std::function<std::vector<nuv_core::failure::MissingColumn>(std::string_view node)>;

// The project's column lineage as the explanations use it; none when it can't be loaded, and then
// no node gets missing columns.
[[nodiscard]] std::optional<MissingColumnsOf> load_column_lineage(const std::filesystem::path& target_dir);

// Check name -> how the reports name it.
using CheckLookup = std::map<std::string, nuv_state::failure::CheckDescription, std::less<>>;

// Every failed or skipped check of the execution, described with the project index of the
// manifest when there is one; empty when no check failed or was skipped.
[[nodiscard]] CheckLookup describe_checks(const nuv_sdk::contracts::executor::ExecutionReport& execution,
                                          const std::filesystem::path& project_dir,
                                          const std::filesystem::path& target_dir,
                                          const nuv_provider_dbt::artifacts::Manifest* manifest);

// The checks named for a view, ", " between them.
[[nodiscard]] present::view::Spans check_lines(std::span<const std::string> checks, const CheckLookup& lookup);

// "{test} on {node}.{column}" with the test and the names as code; "a test" when the test is unknown.
[[nodiscard]] present::view::Spans failed_check_spans(const nuv_core::failure::FailedCheck& check);

// The failure section: a heading ("Why it failed", "Why 2 nodes failed", ...) and one stack per
// explanation; nothing for none.
[[nodiscard]] std::vector<present::view::ViewNode> section(std::span<const nuv_core::failure::ErrorExplanation> failures);

// What dbt said of the explained nodes while its output was captured, by unique id; the nodes it
// said nothing kept of are left out.
using CapturedOutput = std::map<std::string, nuv_provider_dbt::executor::NodeLines, std::less<>>;

// The captured lines of the explained nodes; empty without `output`.
[[nodiscard]] CapturedOutput captured_output(std::span<const nuv_core::failure::ErrorExplanation> failures,
                                             const nuv_provider_dbt::executor::NodeOutput* output);

// dbt's captured output after the failure section: a heading and, in the explanations' order, one
// tree per node that has lines, its name as the root and its lines below; nothing when none has.
[[nodiscard]] std::vector<present::view::ViewNode> captured_section(
    std::span<const nuv_core::failure::ErrorExplanation> failures, const CapturedOutput& captured);

// The execution as reports show and write it: every check name replaced by its handle.
[[nodiscard]] nuv_sdk::contracts::executor::ExecutionReport shown_execution(
    const nuv_sdk::contracts::executor::ExecutionReport& execution);

// The settings' project directory, or "." when none is set.
[[nodiscard]] std::filesystem::path project_dir(const DbtSettings& settings);

// The state database to repeat in suggested commands: the one the user named with --state-db.
[[nodiscard]] std::optional<std::string> named_state_db(const DbtSettings& settings);

// The explanation of a failure that ended a run or test command before any node ran: for an
// error with the dbt mark, from dbt's output and the manifest in the target directory (this
// run's when written since `started`, else an earlier one); none for any other error, or when
// dbt's output holds nothing recognisable. `shown` is the tail of what dbt showed on standard
// error, when its output didn't go into the error's text.
[[nodiscard]] std::optional<nuv_core::failure::ErrorExplanation> explain_before_running(
    const exit::CliError& error, const DbtSettings& settings, const nuv_config::load::Loaded& configuration,
    std::chrono::system_clock::time_point started, std::string_view shown = {});

// The report of a command that failed before any node ran and whose failure can be explained.
struct FailedBeforeRunning {
  std::vector<nuv_core::failure::ErrorExplanation> failures;
  // {"outcome": "failed_before_running", "failures": [...]}.
  void write_json(nuv_core::json::Writer& out) const;
};

// Its view under the command's heading ("State run", "State test").
[[nodiscard]] present::view::ViewNode failed_view(const FailedBeforeRunning& report, std::string_view heading);

// The `failures` member of a report, left out when there are none.
void write_failures(nuv_core::json::Writer& out, std::span<const nuv_core::failure::ErrorExplanation> failures);

}  // namespace nuv_cli::commands::failures
