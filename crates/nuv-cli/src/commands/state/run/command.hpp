#pragma once
// The handler of `nuv state compile`, `run`, `seed`, `snapshot` and `build`: settings, preparing
// dbt's artifacts, the target, the workspace, the head, the relation check, the plan and its
// filters, and (unless the run ends before) one dbt execution watched live, recorded into the
// next snapshot and committed. Every path that does not fail ends in one `RunReport`.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>

#include "commands/state/run/filters.hpp"
#include "commands/state/run/kind.hpp"
#include "commands/state/run/progress.hpp"
#include "commands/state/run/relations.hpp"
#include "commands/state/run/report.hpp"
#include "commands/state/workspace.hpp"

#include <nuv_provider_databricks/delta_versions.hpp>
#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_state/recorder.hpp>
#include <nuv_state/versions.hpp>

#include <nuv_sdk/contracts/state_store.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {

class Observed;

// Runs one of the five sub-commands; returns once the report was emitted, or with the failure
// that ends the command (marked reported when it was shown with the report). With a retry set
// (`nuv state retry --failed`) only what failed or was skipped in the last run is built.
[[nodiscard]] std::expected<void, exit::CliError> run(RunKind kind, const cli::Matches& matches,
                                                      module::Context& context,
                                                      const state_retry::RetrySet* retry = nullptr);

// The planner's options: --full-refresh (off for a sub-command without it), and whether the
// recorded target differs; the relation check sets `relations_checked` later.
[[nodiscard]] nuv_state::planner::PlanOptions plan_flags(const cli::Matches& matches, bool target_changed);

// The --select words in the order given.
[[nodiscard]] std::vector<std::string> selected_nodes(const cli::Matches& matches);

// For a project on Databricks with sources: the sources' Delta table versions through dbt, added
// to the workspace's readings and chosen again; none for any other project.
[[nodiscard]] std::expected<std::optional<nuv_state::versions::VersionReading>, exit::CliError> delta_source_versions(
    state_plan::Workspace& workspace, const nuv_provider_dbt::executor::DbtExecutor& executor,
    std::vector<std::string>& warnings);

// The Delta table versions of the workspace's sources as one reading, added to the workspace's
// readings and the sources' versions chosen again.
[[nodiscard]] std::expected<nuv_state::versions::VersionReading, exit::CliError> delta_reading(
    state_plan::Workspace& workspace, const nuv_provider_databricks::delta_versions::DeltaVersions& delta,
    std::vector<std::string>& warnings);

// What the execution needs besides the report.
struct Execution {
  const cli::Matches& matches;
  const DbtSettings& settings;
  const nuv_provider_dbt::executor::DbtExecutor& executor;
  const Progress& progress;
  std::vector<BuildItem> build;
  std::vector<nuv_state::sources::SourceCheck> source_tests;  // those to run
  bool skip_sources = false;
  bool full_refresh = false;
  std::optional<nuv_state::versions::VersionReading> reading;
  std::optional<ReusableHead> base;  // what planning compared with (emptied after a target change)
  const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>& head;
  nuv_sdk::contracts::state_store::StateStore& store;
  const state_plan::Workspace& workspace;
  // For the failure explanations: the configuration the doctor's checks read, and whether this
  // command kept a retry record (so `nuv state retry --failed` can be suggested).
  const nuv_config::load::Loaded* configuration = nullptr;
  bool retry_kept = false;
  // This command measured the sources itself just before dbt's build, so the measurement came
  // first even when both fall in the same second (times are kept to the second).
  bool sources_measured_here = false;
  // The signal that stopped the command, once one came; empty when nothing watches for them.
  std::function<int()> interrupted;
  // The settings files dbt reads, as they were before the preparation's dbt calls (or, with
  // --no-compile, before the plan read the earlier manifest): the code of that compile stands for
  // a node only while they are unchanged.
  nuv_provider_dbt::settings_files::SettingsFiles settings_before;
};

// Runs dbt once for the build list and the source tests, records the results into the next
// snapshot and commits it, filling the report's execution, run stats, journal, record and
// outcome. A failure to record comes back beside the report (outcome not_recorded); a dbt that
// could not run the build ends the command without a report.
struct Executed {
  RunReport report;
  // With outcome not_recorded; or the interrupt that stopped the compile after a recorded build.
  std::optional<exit::CliError> error;
};
[[nodiscard]] std::expected<Executed, exit::CliError> execute_and_record(RunReport report, const Execution& execution);

// What one dbt execution left: the executor's result, the folded events and the journal.
struct DbtResult {
  std::expected<nuv_sdk::contracts::executor::ExecutionReport, nuv_sdk::error::ProviderError> result;
  std::optional<nuv_sdk::contracts::run_events::RunSummary> summary;  // none when no event arrived
  std::optional<std::filesystem::path> journal;
  // The sink the run's events went to, kept so that what happens after dbt's run can still end
  // the run's journal.
  std::shared_ptr<Observed> observed;
};

// Runs dbt once with the live sink: progress lines, the run journal beside the state database
// and the events folded into the run's summary. A journal that couldn't be kept adds its warning.
[[nodiscard]] DbtResult execute_dbt(const nuv_provider_dbt::executor::DbtExecutor& dbt,
                                    const nuv_sdk::contracts::executor::ExecutionRequest& request,
                                    const std::filesystem::path& state_db, const Progress& progress,
                                    std::vector<std::string>& warnings);

// Whether a recorded run is worth a snapshot: a node advanced, or the node or source states differ
// from the head's (none without a head). A run that only tested sources changes sources alone,
// and its results must be kept too, or the same tests would run every time.
[[nodiscard]] bool should_commit(const nuv_core::state::StateSnapshot& next, bool advanced,
                                 const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>& head);

// A store error of the commit of a build dbt ran. Another run's commit (NUV-E0402) gets the hint
// that this run's results weren't recorded. Every other failure says "the build ran but was not
// recorded: {the store's text}" (a full disk: "the disk of the state database `{}` is full"), with
// the hint that the next run builds it again; a wait for another process's write that `signal`
// ended says so, naming the database `state_db`.
[[nodiscard]] exit::CliError commit_error(const nuv_sdk::error::ProviderError& error,
                                          const std::filesystem::path& state_db,
                                          std::optional<int> signal = std::nullopt);

// Whether a passing node's tests count: dbt succeeded, or some node or source failed (a failure
// of dbt with nothing failing may have cut the run short).
[[nodiscard]] bool trusts_passes(const nuv_sdk::contracts::executor::ExecutionReport& execution);

// The test results to record from nodes judged by their checks: a failure for each whose checks
// failed, a pass for each whose checks all ran and passed (when `trusted`); nothing for the others,
// whose tests didn't all run.
[[nodiscard]] std::vector<nuv_state::recorder::NodeRun> test_runs(
    const std::vector<nuv_sdk::contracts::executor::NodeExecution>& executions, bool trusted);

// "the run didn't fully succeed ({n} node(s) failed, were skipped or failed their tests; {m}
// check(s) failed)", NUV-E0404.
[[nodiscard]] exit::CliError failed_run_error(const nuv_sdk::contracts::executor::ExecutionReport& execution);

}  // namespace nuv_cli::commands::state_run
