/*
 * Runs the dbt tests of recorded builds and of sources, then commits the results as a new
 * snapshot. The work goes in a fixed order: settings, run lock, existing database, retry record,
 * dbt's preparation and target, head snapshot, choice of nodes and sources, one dbt test run,
 * recording, report. The head read before dbt runs is both the base of the new snapshot and its
 * parent, so recording must use that same head. A report is filled along the way, and its outcome
 * decides between success and a failure shown with it. An outer layer turns failures after a
 * signal into interrupt errors.
 */
#include "commands/state/test/command.hpp"

#include <nuv_cli/commands/shared/dbt_executor.hpp>
#include <nuv_cli/commands/shared/interrupts.hpp>

#include "commands/state/options.hpp"
#include "commands/state/run_lock.hpp"

#include <nuv_cli/present/path_text.hpp>

#include "commands/state/options.hpp"
#include "commands/state/retry/command.hpp"
#include "commands/state/run/command.hpp"
#include "commands/state/run/executor.hpp"
#include "commands/state/run/filters.hpp"
#include "commands/state/run/options.hpp"
#include "commands/state/run/prepare.hpp"
#include "commands/state/run/progress.hpp"
#include "commands/state/run/settings.hpp"
#include "commands/state/store_access.hpp"
#include "commands/state/workspace.hpp"

#include <nuv_state/recorder.hpp>
#include <nuv_state/selection.hpp>
#include <nuv_state/sources/source_tests.hpp>
#include <nuv_state/tests_due.hpp>

#include <nuv_core/log/hook.hpp>

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace nuv_cli::commands::state_test {

namespace {

namespace executor = nuv_sdk::contracts::executor;
using nuv_sdk::contracts::state_store::StoredSnapshot;

constexpr std::string_view k_log_target = "nuv_cli::commands::state_test";

// The counted dbt steps: source freshness, compile, the target check and the test run.
std::uint64_t expected_steps(const cli::Matches& matches) {
  // --no-compile settles the count whatever --no-source-freshness says: the target check and the
  // test run remain, so 2. Otherwise the compile is counted too, which makes 3, and source
  // freshness makes 4.
  if (matches.get_flag("no-compile")) return 2;
  return matches.get_flag("no-source-freshness") ? 3 : 4;
}

exit::CliError no_builds_error() {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0403", "NUV has no recorded builds to test")
      .with_hint("build first with `nuv state run`, or record a dbt run with `nuv state record`");
}

// A failure before dbt ran any test, with its explanation when dbt's output has one.
exit::CliError explained(exit::CliError error, const DbtSettings& settings, module::Context& context,
                         std::chrono::system_clock::time_point started,
                         const nuv_provider_dbt::executor::DbtExecutor& dbt) {
  const std::stop_token stop = dbt.stop;
  // dbt was ended by an interrupt: there is nothing of dbt's to explain.
  if (stop.stop_requested()) return error;
  // Takes the start time so that the explanation can be tied to this command's dbt, and the output
  // dbt showed, or an empty string when none was kept. Without an explanation the error goes back
  // unchanged and no report is emitted.
  std::optional<nuv_core::failure::ErrorExplanation> explanation =
      failures::explain_before_running(error, settings, context.config, started,
                                         dbt.shown_output ? *dbt.shown_output : std::string());
  if (!explanation) return error;
  TestFailedBeforeRunning report{failures::FailedBeforeRunning{{std::move(*explanation)}}};
  return context.emit_failed(report, std::move(error));
}

// What dbt is asked to test: the selected built nodes with checks whose tests are due
// (`nuv_state::tests_due`), every one with --all; a built node without checks only counts.
struct ToTest {
  nuv_core::state::ExecutionPlan candidates;  // one build entry per node to test, in project order
  std::size_t without_checks = 0;
};

std::expected<ToTest, exit::CliError> needs_testing(const cli::Matches& matches, const nuv_state::Project& project,
                                                    const nuv_core::state::StateSnapshot& base) {
  // A selection that can't be resolved is a mistake on the command line, hence the usage exit code
  // here and not the general failure.
  auto selected = nuv_state::selection::select(project, state_run::selected_nodes(matches));
  if (!selected) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203", nuv_state::selection::to_string(selected.error())));
  }
  const bool all = matches.get_flag("all");
  ToTest to_test;
  // Walks the project and not the recorded nodes, which gives project order and passes over a
  // recorded node that the project no longer has.
  for (const nuv_state::Node& node : project.nodes) {
    if (!selected->contains(node.id)) continue;
    const auto state = base.nodes.find(node.id);
    // A selected node without recorded state has no build to test. It is skipped here before the
    // count below, so without_checks covers built nodes alone.
    if (state == base.nodes.end()) continue;
    // This comes before the --all test, so --all can't make a candidate of a node without checks.
    // With three selected built nodes, one without checks, one due and one not due, without_checks
    // is 1 and there is one entry; with --all there are two entries.
    if (!node.checks) {
      ++to_test.without_checks;
      continue;
    }
    if (!all && !nuv_state::tests_due(node, &state->second)) continue;
    nuv_core::state::PlanEntry entry;
    entry.node = node.id;
    entry.name = node.name;
    entry.kind = node.kind;
    // The entry says Build although this command builds nothing: the plan is the form in which
    // leave_out takes its candidates, and request_of turns what it keeps into a test request.
    entry.action = nuv_core::state::PlanAction::Build;
    to_test.candidates.entries.push_back(std::move(entry));
  }
  return to_test;
}

// An empty state in the current target, for sources tested before anything was built.
nuv_core::state::StateSnapshot empty_base(const nuv_core::state::TargetIdentity& target) {
  // With no nodes in it, needs_testing finds no candidates, so a run that starts from this base
  // can test sources alone.
  nuv_core::state::StateSnapshot base;
  base.created_at = nuv_core::state::Timestamp::now();
  base.target = target;
  return base;
}

exit::CliError tests_failed_error(const TestRecordReport& record) {
  const std::size_t nodes = record.failed.size();
  const std::size_t sources = record.source_tests.failed.size();
  std::string what;
  // Two failed nodes and one failed source read "tests failed on 2 nodes and 1 source"; a side
  // with no failures is left out. The caller comes here with the outcome Failed, which needs at
  // least one failure, so "0 nodes" isn't reached.
  if (sources == 0) {
    what = state_run::count_of(nodes, "node");
  } else if (nodes == 0) {
    what = sources_phrase(sources);
  } else {
    what = fmt::format("{} and {}", state_run::count_of(nodes, "node"), sources_phrase(sources));
  }
  // A failing node is marked, and testing the same build again would fail again: a build of it
  // ends that. A source's tests only need its data fixed.
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404", fmt::format("tests failed on {}", what))
      .with_hint(nodes == 0 ? "they stay untested; fix them and run `nuv state test` again"
                            : "they are marked as failing: fix the data, the model or the tests, and `nuv state build` "
                              "builds and tests them again");
}

// Takes nodes that --exclude has already been applied to and sources already narrowed to those
// due, and filters nothing itself. The order of both lists is kept in the request.
executor::ExecutionRequest request_of(const cli::Matches& matches, const state_run::Kept& kept,
                                      const std::vector<nuv_state::sources::SourceCheck>& sources,
                                      const std::string& scope) {
  std::vector<executor::RequestedNode> nodes;
  nodes.reserve(kept.build.size());
  for (const state_run::BuildItem& item : kept.build) nodes.push_back({item.node, item.name});
  std::vector<executor::RequestedSource> requested;
  requested.reserve(sources.size());
  for (const nuv_state::sources::SourceCheck& check : sources) requested.push_back({check.id, check.name});
  executor::ExecutionRequest request = executor::ExecutionRequest::make(std::move(nodes), executor::ExecutionMode::Test)
                                           .with_sources(std::move(requested))
                                           .with_engine_args(state_run::dbt_engine_args(matches));
  request.scope = scope;
  return request;
}

// The check lookup and the explanations of what failed.
void explain_test_failures(TestReport& report, const DbtSettings& settings, module::Context& context,
                           const state_plan::Workspace& workspace,
                           const std::optional<StoredSnapshot>& head) {
  // report.execution must be set before this is called, since it is read without a check;
  // run_and_record fills it on the line before the call.
  const std::filesystem::path project = failures::project_dir(settings);
  report.checks = failures::describe_checks(*report.execution, project, workspace.target_dir,
                                            &workspace.artifacts.manifest);
  // Without run statistics there is nothing to explain from. The check lookup above is filled by
  // then, and report.failures stays empty.
  if (!report.run_stats) return;
  failures::FailureContext failure_context;
  failure_context.project_dir = project;
  failure_context.target_dir = workspace.target_dir;
  failure_context.manifest = &workspace.artifacts.manifest;
  failure_context.state_db = workspace.state_db;
  // The context borrows the head, the manifest and the settings by pointer, so it must not outlive
  // this call. A null head tells the explanations that there is no recorded state to look at.
  failure_context.states = head ? &head->snapshot : nullptr;
  failure_context.settings = &settings;
  failure_context.configuration = &context.config;
  failure_context.manifest_is_this_run = true;
  // A test's retry record can't be retried with --failed, so no explanation suggests it.
  failure_context.retry = false;
  report.failures = failures::explain_failures(*report.run_stats, failure_context);
}

TestOutcome outcome_of(const TestRecordReport& record, const executor::ExecutionReport& execution) {
  // A failure outranks missing results. With three nodes executed, two passed and one failed gives
  // Failed; two passed and one in neither list gives Incomplete. Passed needs the counts to match
  // for nodes and sources alike, so one source without a passing result is enough to prevent it.
  if (!record.failed.empty() || !record.source_tests.failed.empty()) return TestOutcome::Failed;
  if (record.passed.size() == execution.nodes.size() && record.source_tests.passed.size() == execution.sources.size()) {
    return TestOutcome::Passed;
  }
  return TestOutcome::Incomplete;
}

// What dbt ran and what recording made of it; the report is finished or the command ends.
std::expected<void, exit::CliError> run_and_record(TestReport& report, const executor::ExecutionRequest& request,
                                                   const nuv_provider_dbt::executor::DbtExecutor& dbt,
                                                   const state_run::Progress& progress, const DbtSettings& settings,
                                                   module::Context& context, const state_plan::Workspace& workspace,
                                                   std::optional<nuv_store_sqlite::SqliteStateStore>& store,
                                                   const std::optional<StoredSnapshot>& head,
                                                   const nuv_core::state::StateSnapshot& base) {
  // The checks after this go from the interrupt to the result: a dbt that was stopped is refused
  // even when it left a result that could be read, because that result may cover part of the
  // tests.
  state_run::DbtResult ran = state_run::execute_dbt(dbt, request, workspace.state_db, progress, report.warnings);
  report.run_stats = std::move(ran.summary);
  report.journal = std::move(ran.journal);
  // Stopped by an interrupt: what dbt left is not recorded.
  if (dbt.dbt_was_stopped()) {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404", "dbt was stopped"));
  }
  if (!ran.result) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404", nuv_sdk::error::to_string(ran.result.error()))
            .with_hint("nothing was recorded"));
  }
  report.execution = std::move(*ran.result);
  explain_test_failures(report, settings, context, workspace, head);
  report.dbt_output = failures::captured_output(report.failures, dbt.node_output.get());
  // The store is empty when there was no database at the start. It is opened, and so created, at
  // this late point, which means that a dbt run without a result makes no database here.
  if (!store) {
    auto opened = state_plan::open_store_at(workspace.state_db, dbt.stop);
    if (!opened) return std::unexpected(std::move(opened.error()));
    store.emplace(std::move(*opened));
  }
  // This is the id of the head as read before dbt ran. If another process commits to the scope in
  // the meantime, the commit can fail its parent check instead of building on a state that these
  // tests didn't see.
  const std::optional<nuv_core::state::SnapshotId> head_id = head ? std::optional(head->id) : std::nullopt;
  auto record = record_tests(workspace, *store, head_id, base, *report.execution);
  if (!record) return std::unexpected(std::move(record.error()));
  // Worked out before the record is moved into the report on the next line.
  report.outcome = outcome_of(*record, *report.execution);
  report.record = std::move(*record);
  return {};
}

}  // namespace

std::string sources_phrase(std::size_t count) {
  return state_run::count_of(count, "source");
}

cli::Command test_command() {
  // The same definition is passed to the code that shows the command to others waiting for the
  // lock and to the code that keeps the retry record, so a change to the arguments here reaches
  // both.
  cli::Command command;
  command.name = "test";
  command.about = "Run the tests of what was built but not yet tested, with dbt, and record the results";
  command = state_run::run_args(state_plan::state_args(std::move(command), state_plan::StateDbUse::Records));
  command.arg(cli::long_flag("all", "Test every node NUV has a build of, and every source, not only the untested ones"));
  command.arg(state_run::no_source_freshness_arg());
  return command;
}

std::expected<void, exit::CliError> check_recorded_target(const nuv_core::state::StateSnapshot& head,
                                                          const nuv_core::state::TargetIdentity& current) {
  // A head that names no target is refused like one with another target, since its builds can't be
  // tied to this one. The two cases differ in the message alone.
  if (head.target && *head.target == current) return {};
  const std::string now = nuv_core::state::to_string(current);
  std::string message =
      head.target ? fmt::format("NUV's builds here were made in target {}, not {}: none of them are this target's to test",
                                nuv_core::state::to_string(*head.target), now)
                  : fmt::format("NUV's builds here don't say which target they were made in, so none of them can be "
                                "tested as {}'s",
                                now);
  return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0403", std::move(message))
                             .with_hint("build in this target first, e.g. `nuv state build`"));
}

std::expected<TestRecordReport, exit::CliError> record_tests(const state_plan::Workspace& workspace,
                                                             nuv_sdk::contracts::state_store::StateStore& store,
                                                             const std::optional<nuv_core::state::SnapshotId>& head_id,
                                                             const nuv_core::state::StateSnapshot& base,
                                                             const executor::ExecutionReport& execution) {
  // Decided once for the whole execution and used for nodes and sources, so that a dbt failure
  // which casts doubt on passes does so for both.
  const bool trusted = state_run::trusts_passes(execution);
  const std::vector<nuv_state::recorder::NodeRun> runs = state_run::test_runs(execution.nodes, trusted);
  const nuv_core::state::Timestamp finished = execution.generated_at;
  // The recorder takes a plain id, so a missing head is passed as a default one. That id names no
  // snapshot, which is why the parent is cleared right after; left in place, the first snapshot
  // would claim a parent that doesn't exist.
  nuv_state::recorder::TestOutcome outcome = nuv_state::recorder::record_tests(
      workspace.project.nodes, head_id.value_or(nuv_core::state::SnapshotId{}), base, runs, execution.invocation_id,
      finished);
  if (!head_id) outcome.snapshot.parent.reset();

  std::vector<nuv_state::sources::SourceTestResult> results;
  // Sources go through the same conversion as nodes and are then reduced to a yes or no: a status
  // other than Succeeded is handed on as not passed.
  for (const nuv_state::recorder::NodeRun& source : state_run::test_runs(execution.sources, trusted)) {
    results.push_back({source.node, source.status == nuv_state::recorder::RunStatus::Succeeded, source.finished_at});
  }
  // True when the sources were measured strictly before dbt started: measured at 10:00 with a
  // start at 10:05 gives true, equal times give false. A missing time gives false too, so an
  // unknown order isn't taken for a known one.
  const bool measured_before =
      workspace.sources_measured_at && execution.started_at && *workspace.sources_measured_at < *execution.started_at;
  // Works on the snapshot that already holds the node results, and must come before the commit so
  // that both go into one snapshot.
  const nuv_state::sources::SourceRecordOutcome sources = nuv_state::sources::record_source_checks(
      outcome.snapshot, workspace.project, results, finished, measured_before);

  const std::string counts[] = {std::to_string(outcome.passed.size()), std::to_string(outcome.failed.size()),
                                std::to_string(outcome.ignored.size()), std::to_string(sources.passed.size()),
                                std::to_string(sources.failed.size())};
  // Logged ahead of the commit, so the line tells what was about to be recorded and appears even
  // if the commit is refused.
  nuv_core::log::event(nuv_core::log::Level::Info, k_log_target, "recording the tests",
                       {{"run", execution.invocation_id},
                        {"passed", counts[0]},
                        {"failed", counts[1]},
                        {"ignored", counts[2]},
                        {"source_tests_passed", counts[3]},
                        {"source_tests_failed", counts[4]}});

  auto committed = store.commit(workspace.scope, outcome.snapshot);
  if (!committed) return std::unexpected(state_plan::store_error(committed.error()));
  // The node lists can be moved out because the snapshot is committed and the counts are logged by
  // now.
  return TestRecordReport{*committed, std::move(outcome.passed), std::move(outcome.failed), std::move(outcome.ignored),
                          {sources.passed, sources.failed, sources.ignored}};
}

namespace {

std::expected<void, exit::CliError> test_until_stopped(const cli::Matches& matches, module::Context& context,
                                                       std::stop_token stop,
                                                       std::shared_ptr<std::atomic<bool>> dbt_stopped) {
  // The checks that need neither lock nor database come first, so a refused option or an unusable
  // dbt program ends the command without waiting for another run.
  if (auto refused = state_run::refuse_pass_through(matches)) return std::unexpected(std::move(*refused));
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state test");
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (auto found = check_dbt_program(*settings); !found) return std::unexpected(std::move(found.error()));
  // Held until the command ends: no other run builds or tests into the same target meanwhile.
  auto lock = state_plan::take_run_lock(settings->state_db.value, state_retry::shown_command(test_command(), matches),
                                        state_plan::LockUse::Writes,
                                        state_plan::lock_wait_of(matches, state_plan::k_default_run_lock_wait), stop,
                                        state_plan::lock_place_of(matches), settings->target_dir.value);
  if (!lock) {
    // Refused for another run's lock, `nuv state retry` runs this command once that run ends.
    if (lock.error().code == "NUV-E0402") {
      // A lock failure with another code keeps no retry record, as there is no other run whose end
      // would let the command through.
      state_retry::keep_refused_run(test_command(), matches, *settings);
    }
    return std::unexpected(std::move(lock.error()));
  }
  // Before dbt runs and the retry record: a database this program can't use leaves nothing to retry.
  auto existing = state_plan::open_existing_store(settings->state_db.value, stop);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // May stay empty, when no database exists yet. The same optional goes to run_and_record, which
  // fills it if there is something to record.
  std::optional<nuv_store_sqlite::SqliteStateStore> store = std::move(*existing);
  std::optional<state_retry::KeptRun> kept = state_retry::keep_last_run(test_command(), matches, *settings);

  // Taken before the first dbt call, so it precedes whatever this command's dbt writes.
  const auto started = std::chrono::system_clock::now();
  const state_run::Progress progress(context.progress, context.stderr_color, expected_steps(matches));
  nuv_provider_dbt::executor::DbtExecutor made = state_run::dbt_output_and_vars(matches, *settings);
  made.stop = stop;
  made.stopped_dbt = std::move(dbt_stopped);
  // The stop token and the shared flag are set before this step because the executor is moved into
  // it. The dbt calls below use the observed one, which keeps the progress in line with
  // expected_steps.
  const nuv_provider_dbt::executor::DbtExecutor dbt = progress.observe_steps(std::move(made));
  std::vector<std::string> warnings;
  // The lock's notes go in first; the preparation steps then append to the same list. It is moved
  // into the report later, and the dbt run adds to the report's copy.
  for (std::string& note : lock->notes()) warnings.push_back(std::move(note));
  auto rows = state_run::dbt_settings(matches, *settings, dbt, warnings);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto prepared = state_run::prepare_artifacts(matches, dbt, warnings);
  if (!prepared) return std::unexpected(explained(std::move(prepared.error()), *settings, context, started, dbt));
  auto target = state_run::target_identity(dbt);
  if (!target) return std::unexpected(explained(std::move(target.error()), *settings, context, started, dbt));

  // Loaded after prepare_artifacts, whose skip_sources it takes, so it sees the dbt artifacts as
  // that step left them.
  auto workspace = state_plan::Workspace::load(matches, *settings, prepared->skip_sources);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  std::optional<StoredSnapshot> head;
  // The head stays empty both without a database and with one that has no snapshot for this scope.
  // Either way the work goes on from an empty base, where source tests can still run.
  if (store) {
    auto latest = state_plan::latest_snapshot(*workspace, *store);
    if (!latest) return std::unexpected(std::move(latest.error()));
    head = std::move(*latest);
    if (head) {
      // Checked before nodes are chosen, so builds made in another target don't reach
      // needs_testing and can't be marked tested by results from this one.
      if (auto same = check_recorded_target(head->snapshot, *target); !same) return std::unexpected(same.error());
    }
  }
  const nuv_core::state::StateSnapshot base = head ? head->snapshot : empty_base(*target);

  auto to_test = needs_testing(matches, workspace->project, base);
  if (!to_test) return std::unexpected(std::move(to_test.error()));
  auto left = state_run::leave_out(matches, workspace->project, to_test->candidates, {}, "nuv state test");
  if (!left) return std::unexpected(std::move(left.error()));
  // Gets a null pointer and not the empty base when there is no head, so the planner can tell that
  // nothing was recorded before.
  auto checks = state_run::plan_source_tests(matches, workspace->project, head ? &head->snapshot : nullptr,
                                             matches.get_flag("all"));
  if (!checks) return std::unexpected(std::move(checks.error()));
  std::vector<nuv_state::sources::SourceCheck> sources;
  // Sources that are up to date are left out of the request but stay in the list that goes to the
  // report. The entries are copied because that list is moved later.
  for (const nuv_state::sources::SourceCheck& check : *checks) {
    if (!check.up_to_date) sources.push_back(check);
  }
  // Without a head there can be no node to test, so due sources are the one reason to go on. With
  // a head and nothing due the command continues, and ends well below.
  if (!head && sources.empty()) return std::unexpected(no_builds_error());

  TestReport report;
  report.state_db = workspace->state_db;
  report.scope = nuv_sdk::contracts::state_store::to_string(workspace->scope);
  if (head) report.based_on = head->id;
  report.requested = left->build.size();
  report.without_checks = to_test->without_checks;
  report.left_out = std::move(left->left_out);
  report.source_tests = std::move(*checks);
  report.dbt = std::move(*rows);
  report.target = *target;
  report.warnings = std::move(warnings);

  // Nothing is sent to dbt or recorded on this path, and the outcome keeps its initial
  // NothingToTest. Asking dbt with two empty lists is avoided here, since the request would name
  // nothing to test.
  if (left->build.empty() && sources.empty()) {
    progress.line(std::nullopt, "nothing to test, so dbt doesn't run again");
  } else {
    const executor::ExecutionRequest request = request_of(matches, *left, sources, report.scope);
    auto done = run_and_record(report, request, dbt, progress, *settings, context, *workspace, store, head, base);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  // Reached with failed or incomplete tests as well, and placed before the report is emitted, so
  // the retry record is finished whatever the outcome below. Errors returned earlier skip it.
  if (kept) {
    state_retry::LastOutcome outcome;
    std::optional<std::string> run_id;
    if (report.execution) {
      outcome = state_retry::LastOutcome::of(*report.execution, report.record.has_value());
      // Stays unset for an empty invocation id, so the retry record isn't given a blank run id.
      // When dbt didn't run, the outcome is a default one and there is no id either.
      if (!report.execution->invocation_id.empty()) run_id = report.execution->invocation_id;
    }
    state_retry::finish_last_run(std::move(*kept), std::move(outcome), report.scope, std::move(run_id));
  }

  std::vector<std::filesystem::path> paths{report.state_db};
  if (report.journal) paths.push_back(*report.journal);
  // This follows the commit, so a refusal here stops the report and not the recording.
  if (auto usable = present::json_paths_ok(context.output, paths); !usable) return usable;
  switch (report.outcome) {
    case TestOutcome::Failed:
      // The record is present here: Failed is set in run_and_record alone, which stores the record
      // right after it.
      return std::unexpected(context.emit_failed(report, tests_failed_error(*report.record)));
    case TestOutcome::Incomplete:
      return std::unexpected(context.emit_failed(
          report, exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404",
                                       "some tests didn't run, so their nodes weren't marked tested")
                      .with_hint("see which below; run `nuv state test` again once dbt can run them all")));
    case TestOutcome::Passed:
    // Having nothing to test is a success, so a repeated run after passing tests doesn't fail a
    // script.
    case TestOutcome::NothingToTest:
      break;
  }
  return context.emit(report);
}

}  // namespace

std::expected<void, exit::CliError> test(const cli::Matches& matches, module::Context& context) {
  // Created before the work starts so that its token covers the whole run, and kept until the end
  // so that it can be asked which signal came.
  const Interrupts interrupts;
  // Shared with the executor inside the call, and read after that executor is gone to say whether
  // dbt was stopped.
  const auto dbt_stopped = std::make_shared<std::atomic<bool>>(false);
  auto done = test_until_stopped(matches, context, interrupts.token(), dbt_stopped);
  // Whatever failed once the signal ended dbt failed because of it.
  if (const std::optional<int> signal = interrupts.received(); signal && !done) {
    return std::unexpected(interrupted(*signal, dbt_stopped->load(), std::move(done.error())));
  }
  // A signal that came too late to make the work fail changes nothing: a finished run is returned
  // as a success.
  return done;
}

}  // namespace nuv_cli::commands::state_test
