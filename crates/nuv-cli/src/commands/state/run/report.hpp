#pragma once
// The report of `nuv state compile`, `run`, `seed`, `snapshot` and `build`: what was compared,
// planned, left out, run and recorded, with every warning gathered on the way. All five write it
// under the command id "state.run". The run handler fills it step by step; a few members serve
// only the view and the recording and are not written to JSON.

#include <nuv_cli/exit.hpp>
#include <nuv_cli/present/record_json.hpp>
#include <nuv_cli/present/view.hpp>

#include "commands/state/failures/failures.hpp"
#include "commands/state/retry/command.hpp"

#include <nuv_state/planner.hpp>
#include <nuv_state/project.hpp>
#include <nuv_state/sources/source_check.hpp>

#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>
#include <nuv_sdk/contracts/state_store.hpp>

#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/target_identity.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_run {

// Stored in retry records and written by name; never renumber.
enum class RunReportOutcome : std::uint8_t {
  Compiled = 0,
  DryRun = 1,
  NothingToBuild = 2,
  Succeeded = 3,
  Failed = 4,
  NotRecorded = 5,
};

// "compiled", "dry_run", "nothing_to_build", "succeeded", "failed", "not_recorded".
[[nodiscard]] std::string_view to_string(RunReportOutcome outcome);

// One dbt setting in effect: its name, its value (vars always withheld) and where it came from.
struct DbtSetting {
  std::string name;
  std::string value;
  std::string source;
  friend bool operator==(const DbtSetting&, const DbtSetting&) = default;
};

// The settings on one line: "{name} {value}" for a flag, else "{name} {value} ({source})", joined
// with ", ".
[[nodiscard]] std::string settings_text(const std::vector<DbtSetting>& settings);

// A node the plan reuses whose tests run in this build, on the build it has, and why they are due
// (`nuv_state::tests_due`).
struct ReusedTests {
  std::string node;  // unique id
  std::string name;
  nuv_core::state::Reason reason;
  friend bool operator==(const ReusedTests&, const ReusedTests&) = default;
};

// A node the plan would build that this run leaves out, and why.
struct LeftOut {
  std::string node;
  std::string reason;
  friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

// One node of the build list.
struct BuildItem {
  std::string node;  // unique id
  std::string name;
  friend bool operator==(const BuildItem&, const BuildItem&) = default;
};

// A node a retry of failures says something about, with the reason text its plan gives.
struct RetryNote {
  std::string node;
  std::string reason;
  friend bool operator==(const RetryNote&, const RetryNote&) = default;
};

struct NarrowedBuild;

// What `nuv state retry --failed` made of the last run's failures in this run's plan.
struct RetryReport {
  std::string of;                          // the last command line, as shown
  std::vector<std::string> retried;        // failed or skipped last time, built now
  std::vector<RetryNote> reused;           // failed or skipped last time, reused by the plan now
  std::vector<RetryNote> held_back;        // would read a node that needs building but isn't retried
  std::vector<RetryNote> changed_since;    // need building now, but didn't fail last time
  std::vector<std::string> not_planned;    // failed or skipped last time, no longer in the plan
  std::vector<std::string> source_tests;   // source tests that failed last time, run now
  std::vector<std::string> source_tests_changed_since;  // the other planned source tests, not run
  state_retry::IdSet failed_source_tests;  // not written to JSON: the last run's failed source tests

  // Narrows the build list to the failed and skipped nodes of `retry` that must still be built,
  // judged against a plan of the whole project made without a full refresh; without a retry set
  // the build list comes back as it is. Planner errors are "NUV-E0202".
  [[nodiscard]] static std::expected<NarrowedBuild, exit::CliError> narrow(
      const state_retry::RetrySet* retry, const nuv_core::state::ExecutionPlan& plan, std::vector<BuildItem> build,
      const nuv_state::Project& project, const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>& base,
      nuv_core::state::Timestamp now, nuv_state::planner::PlanOptions flags);
  friend bool operator==(const RetryReport&, const RetryReport&) = default;
};

struct NarrowedBuild {
  std::vector<BuildItem> build;
  std::optional<RetryReport> retry;  // none without a retry set
};

// Keeps of the planned source tests those that failed last time, and lists both groups in the
// report.
void narrow_source_tests(RetryReport& report, std::vector<nuv_state::sources::SourceCheck>& planned);

// {of, retried, reused, held_back, changed_since, not_planned, source_tests,
// source_tests_changed_since}: the lists after `retried` are left out when empty.
void write_json(nuv_core::json::Writer& out, const RetryReport& retry);

// What recording the run did.
struct RunRecordReport {
  std::optional<nuv_core::state::SnapshotId> snapshot;  // none when nothing was committed
  bool sources_recorded = false;                        // at least one source kept its data version
  present::records::RecordResults nodes;                // advanced, kept (with why) and ignored
  present::records::SourceTestResults source_tests;
  present::records::SourceTestResults reused_tests;  // the tests of reused builds: passed, failed, ignored
};

struct RunReport {
  static constexpr std::string_view k_command_id = "state.run";

  std::filesystem::path state_db;
  std::string scope;
  std::optional<nuv_core::state::SnapshotId> based_on;  // the head the plan compared with
  RunReportOutcome outcome = RunReportOutcome::DryRun;
  std::size_t build = 0;  // nodes this run builds, after leaving out
  std::size_t reuse = 0;  // plan entries reused
  bool tests = false;     // the build runs the nodes' tests
  std::vector<LeftOut> left_out;
  std::optional<nuv_sdk::contracts::executor::Preparation> prepared;  // none with --no-compile
  nuv_core::state::ExecutionPlan plan;
  std::vector<nuv_state::sources::SourceCheck> source_tests;
  std::vector<ReusedTests> reused_tests;  // left out when empty
  std::optional<nuv_sdk::contracts::executor::ExecutionReport> execution;  // once dbt ran
  std::optional<RunRecordReport> record;                                   // once recorded
  std::vector<std::string> warnings;                                       // in the order they arose
  std::vector<DbtSetting> dbt;
  std::optional<nuv_core::state::TargetIdentity> target;  // none when dbt couldn't say
  std::optional<RetryReport> retry;                       // a retry of the last run's failures
  std::optional<nuv_sdk::contracts::run_events::RunSummary> run_stats;
  std::optional<std::filesystem::path> journal;
  std::vector<nuv_core::failure::ErrorExplanation> failures;

  // Not written to JSON.
  std::map<std::string, std::optional<std::string>, std::less<>> checks_by_node;  // id -> checks digest
  std::set<std::string, std::less<>> build_set;                                   // the ids this run builds
  bool has_sources = false;                                                       // the project has at least one source
  bool relations_checked = false;  // the warehouse was asked whether reused tables exist
  // Of the kept nodes, those with no successful build recorded in this target (none yet, or
  // the target changed): they have no last successful state to keep.
  std::size_t kept_without_state = 0;
  failures::CheckLookup checks;    // how the views name the execution's failed and skipped checks
  failures::CapturedOutput dbt_output;  // what dbt said of the failures, when its output was captured

  [[nodiscard]] present::view::ViewNode view() const;
  // Keys in member order; the optional and list members named in the member comments are left out
  // when absent or empty, `based_on` is written as null.
  void write_json(nuv_core::json::Writer& out) const;
};

// The report of a run that failed before any node ran.
struct RunFailedBeforeRunning {
  static constexpr std::string_view k_command_id = "state.run";
  failures::FailedBeforeRunning report;
  [[nodiscard]] present::view::ViewNode view() const { return failed_view(*this); }
  void write_json(nuv_core::json::Writer& out) const { report.write_json(out); }
  [[nodiscard]] static present::view::ViewNode failed_view(const RunFailedBeforeRunning& failed);
};

// The "source tests" table of the run and test reports: one row per planned source check, with
// its result when the execution tested it.
[[nodiscard]] present::view::Table source_tests_table(const std::vector<nuv_state::sources::SourceCheck>& checks,
                                                      const nuv_sdk::contracts::executor::ExecutionReport* execution,
                                                      const failures::CheckLookup& lookup);

// The summary lines printed before dbt runs: "plan: {build} to build, {reuse} to reuse[, {n} left
// out][, {n} changed since and not retried]", the source tests to run, then one line per group
// of nodes to build sharing the short text of their first reason.
[[nodiscard]] std::vector<std::string> plan_lines(const RunReport& report);

// {name, value, source}; {node, reason}; {node, name, reason}.
void write_json(nuv_core::json::Writer& out, const DbtSetting& setting);
void write_json(nuv_core::json::Writer& out, const LeftOut& left_out);
void write_json(nuv_core::json::Writer& out, const ReusedTests& tested);
// {snapshot, sources_recorded, advanced, kept, ignored[, source_tests][, reused_tests]}: each of
// the last two only when one of its three lists is not empty.
void write_json(nuv_core::json::Writer& out, const RunRecordReport& record);

}  // namespace nuv_cli::commands::state_run
