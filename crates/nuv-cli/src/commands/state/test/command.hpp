#pragma once
// `nuv state test`: runs the dbt tests of what NUV built but hasn't tested with its current
// checks (every built node with --all), and of the sources whose tests are due, then records the
// nodes that passed as tested in a new snapshot. It prepares like the run commands, runs dbt once
// in test mode with the live sink and the run journal, explains what failed, and keeps the retry
// record.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include "commands/state/failures/failures.hpp"
#include "commands/state/run/report.hpp"

#include <nuv_state/sources/source_check.hpp>

#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>
#include <nuv_sdk/contracts/state_store.hpp>

#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/target_identity.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_plan {
struct Workspace;
}

namespace nuv_cli::commands::state_test {

// Stored by name; never renumber.
enum class TestOutcome : std::uint8_t { NothingToTest = 0, Passed = 1, Failed = 2, Incomplete = 3 };

// "nothing_to_test", "passed", "failed", "incomplete".
[[nodiscard]] std::string_view to_string(TestOutcome outcome);

// What recording the tests committed.
struct TestRecordReport {
  nuv_core::state::SnapshotId snapshot;
  std::vector<std::string> passed;   // nodes now marked tested
  std::vector<std::string> failed;   // nodes whose tests failed
  std::vector<std::string> ignored;  // results for nodes the recorded state doesn't know
  present::records::SourceTestResults source_tests;
};

struct TestReport {
  static constexpr std::string_view k_command_id = "state.test";

  std::filesystem::path state_db;
  std::string scope;
  std::optional<nuv_core::state::SnapshotId> based_on;
  TestOutcome outcome = TestOutcome::NothingToTest;
  std::size_t requested = 0;       // nodes dbt was asked to test, after --exclude
  std::size_t without_checks = 0;  // selected built nodes without any checks
  std::vector<state_run::LeftOut> left_out;
  std::vector<nuv_state::sources::SourceCheck> source_tests;
  std::optional<nuv_sdk::contracts::executor::ExecutionReport> execution;
  std::optional<TestRecordReport> record;
  std::vector<state_run::DbtSetting> dbt;
  nuv_core::state::TargetIdentity target;
  std::vector<std::string> warnings;
  std::optional<nuv_sdk::contracts::run_events::RunSummary> run_stats;
  std::optional<std::filesystem::path> journal;
  std::vector<nuv_core::failure::ErrorExplanation> failures;
  failures::CheckLookup checks;  // not written to JSON
  failures::CapturedOutput dbt_output;  // not written to JSON: what dbt said of the failures

  [[nodiscard]] present::view::ViewNode view() const;
  void write_json(nuv_core::json::Writer& out) const;
};

// The report of a test that failed before dbt ran any test.
struct TestFailedBeforeRunning {
  static constexpr std::string_view k_command_id = "state.test";
  failures::FailedBeforeRunning report;
  [[nodiscard]] present::view::ViewNode view() const { return failed_view(*this); }
  void write_json(nuv_core::json::Writer& out) const { report.write_json(out); }
  [[nodiscard]] static present::view::ViewNode failed_view(const TestFailedBeforeRunning& failed);
};

// The `test` sub-command.
[[nodiscard]] cli::Command test_command();

// The handler: returns once the report was emitted, or with the failure that ends the command
// (marked reported when it was shown with the report).
[[nodiscard]] std::expected<void, exit::CliError> test(const cli::Matches& matches, module::Context& context);

// NUV-E0403 unless the head was recorded in `current` (all six fields equal).
[[nodiscard]] std::expected<void, exit::CliError> check_recorded_target(
    const nuv_core::state::StateSnapshot& head, const nuv_core::state::TargetIdentity& current);

// Marks the nodes that passed as tested and records the sources' tests in a new snapshot on top
// of `base`, and commits it. Passes count only when dbt succeeded or reported a failure of its own:
// a dbt that failed without naming a failed test may not have run the others.
[[nodiscard]] std::expected<TestRecordReport, exit::CliError> record_tests(
    const state_plan::Workspace& workspace, nuv_sdk::contracts::state_store::StateStore& store,
    const std::optional<nuv_core::state::SnapshotId>& head_id, const nuv_core::state::StateSnapshot& base,
    const nuv_sdk::contracts::executor::ExecutionReport& execution);

// The "tests" cell of one node of the execution.
[[nodiscard]] present::view::Spans test_status_cell(const nuv_sdk::contracts::executor::NodeExecution& node,
                                                    const failures::CheckLookup& checks);

// "{m} source" with "s" unless m is 1.
[[nodiscard]] std::string sources_phrase(std::size_t count);

}  // namespace nuv_cli::commands::state_test
