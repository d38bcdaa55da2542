#include "commands/state/run/command.hpp"

#include <nuv_cli/commands/state/history/run_summary.hpp>
#include <nuv_cli/commands/shared/interrupts.hpp>
#include <nuv_cli/commands/state/planner_input.hpp>

#include "commands/state/failures/failures.hpp"
#include "commands/state/run/executor.hpp"
#include "commands/state/run/log_target.hpp"
#include "commands/state/run/observed.hpp"
#include "commands/state/store_access.hpp"

#include <nuv_provider_dbt/artifacts/compiled_code.hpp>
#include <nuv_provider_dbt/events/error_summary.hpp>
#include <nuv_provider_dbt/fingerprint/compile_inputs.hpp>
#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>
#include <nuv_provider_dbt/project/settings_files.hpp>
#include <nuv_provider_dbt/selection/exact.hpp>

#include <nuv_state/recorder.hpp>
#include <nuv_state/sources/source_tests.hpp>

#include <nuv_core/log/hook.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

namespace nuv_cli::commands::state_run {

namespace {

namespace executor = nuv_sdk::contracts::executor;
namespace events = nuv_sdk::contracts::run_events;
using nuv_state::recorder::RunStatus;

executor::ExecutionRequest request_of(const RunReport& report, const Execution& execution) {
  std::vector<executor::RequestedNode> nodes;
  nodes.reserve(execution.build.size());
  for (const BuildItem& item : execution.build) nodes.push_back({item.node, item.name});
  std::vector<executor::RequestedSource> sources;
  sources.reserve(execution.source_tests.size());
  for (const nuv_state::sources::SourceCheck& check : execution.source_tests) sources.push_back({check.id, check.name});
  executor::ExecutionRequest request =
      executor::ExecutionRequest::make(std::move(nodes),
                                       report.tests ? executor::ExecutionMode::Build : executor::ExecutionMode::Run)
          .with_sources(std::move(sources))
          .with_engine_args(dbt_engine_args(execution.matches));
  request.scope = report.scope;
  request.full_refresh = execution.full_refresh;
  if (report.tests) {
    request.tested.reserve(report.reused_tests.size());
    for (const ReusedTests& tested : report.reused_tests) request.tested.push_back({tested.node, tested.name});
  }
  return request;
}

RunStatus status_of(executor::NodeExecutionStatus status) {
  switch (status) {
    case executor::NodeExecutionStatus::Succeeded:
      return RunStatus::Succeeded;
    case executor::NodeExecutionStatus::Failed:
      return RunStatus::Failed;
    case executor::NodeExecutionStatus::NotRun:
      break;
  }
  return RunStatus::Skipped;
}

std::vector<nuv_state::recorder::NodeRun> node_runs(const executor::ExecutionReport& execution, bool tests) {
  std::vector<nuv_state::recorder::NodeRun> runs;
  runs.reserve(execution.nodes.size());
  for (const executor::NodeExecution& node : execution.nodes) {
    // Only a build with tests vouches for a node's tests, and only when none failed or was skipped.
    const bool checks_passed = tests && node.checks_failed.empty() && node.checks_skipped.empty();
    const bool checks_failed = tests && !node.checks_failed.empty();
    runs.push_back({node.unique_id, status_of(node.status), node.finished_at, checks_passed, checks_failed});
  }
  return runs;
}

bool failed_tests(const executor::NodeExecution& node) {
  return node.status == executor::NodeExecutionStatus::Failed || !node.checks_failed.empty();
}

std::vector<nuv_state::sources::SourceTestResult> source_results(const executor::ExecutionReport& execution) {
  std::vector<nuv_state::sources::SourceTestResult> results;
  results.reserve(execution.sources.size());
  for (const executor::NodeExecution& source : execution.sources) {
    const bool passed = source.status == executor::NodeExecutionStatus::Succeeded && source.checks_failed.empty();
    results.push_back({source.unique_id, passed, source.finished_at});
  }
  return results;
}

// A source's version describes what the run read only when it was observed before the run began.
// Whether a measurement at `measured` came before the run that started at `started`. Times are
// whole seconds: the same second proves it only when this command measured, then ran dbt.
bool measured_before(const std::optional<nuv_core::state::Timestamp>& measured,
                     const std::optional<nuv_core::state::Timestamp>& started, bool measured_here) {
  if (!measured || !started) return false;
  return *measured < *started || (measured_here && *measured == *started);
}

bool keep_versions(nuv_state::Project& project, const std::optional<nuv_core::state::Timestamp>& started_at,
                   bool measured_here) {
  bool kept = false;
  for (nuv_state::Source& source : project.sources) {
    if (source.version && measured_before(source.observed_at, started_at, measured_here)) {
      kept = true;
      continue;
    }
    source.version.reset();
    source.observed_at.reset();
  }
  return kept;
}

std::string names_of(const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const std::string& id : ids) names.push_back(state_plan::display_name(id));
  return fmt::format("{}", fmt::join(names, ", "));
}

// The check lookup of the execution and the explanations of what failed, from the project as
// the run saw it before it ran.
void explain_run(RunReport& report, const Execution& execution) {
  const std::filesystem::path project = failures::project_dir(execution.settings);
  const state_plan::Workspace& before = execution.workspace;
  report.checks =
      failures::describe_checks(*report.execution, project, before.target_dir, &before.artifacts.manifest);
  if (!report.run_stats) return;
  failures::FailureContext context;
  context.project_dir = project;
  context.target_dir = before.target_dir;
  context.manifest = &before.artifacts.manifest;
  context.state_db = report.state_db;
  context.plan = &report.plan;
  context.states = execution.head ? &execution.head->snapshot : nullptr;
  context.settings = &execution.settings;
  context.configuration = execution.configuration;
  context.manifest_is_this_run = report.prepared.has_value();
  context.retry = execution.retry_kept;
  report.failures = failures::explain_failures(*report.run_stats, context);
  report.dbt_output = failures::captured_output(report.failures, execution.executor.node_output.get());
}

// The nodes the build built, as the compile after it selects them.
std::vector<std::string> built_ids(const executor::ExecutionReport& execution) {
  std::vector<std::string> built;
  for (const executor::NodeExecution& node : execution.nodes) {
    if (node.status == executor::NodeExecutionStatus::Succeeded) built.push_back(node.unique_id);
  }
  return built;
}

// What the compile after the build compiles: the nodes that built and every other node whose
// code from the compile before the build no longer stands for it (its inputs changed before the
// build parsed the project), so the manifest left in the target directory holds its current
// code; the whole project (none) when the settings files changed since the preparation began.
// Only the nodes that built when the others can't be selected exactly.
std::optional<std::vector<std::string>> nodes_to_compile(const Execution& execution,
                                                         const nuv_provider_dbt::artifacts::Manifest& built_from,
                                                         const std::vector<std::string>& built) {
  const nuv_provider_dbt::artifacts::Manifest& earlier = execution.workspace.artifacts.manifest;
  if (built.empty() || earlier.from_info_schema) return built;
  if (!nuv_provider_dbt::settings_files::unchanged(execution.settings_before, execution.executor.settings_files())) {
    return std::nullopt;
  }
  const nuv_provider_dbt::fingerprint::CompilePair compiles(earlier, built_from, true);
  const std::unordered_set<std::string_view> was_built(built.begin(), built.end());
  std::vector<std::string> nodes = built;
  for (const nuv_provider_dbt::artifacts::ManifestNode& node : built_from.nodes) {
    using nuv_provider_dbt::artifacts::ResourceType;
    const bool compiled = node.resource_type == ResourceType::Model || node.resource_type == ResourceType::Snapshot ||
                          node.resource_type == ResourceType::Test;
    if (!compiled || was_built.contains(node.unique_id)) continue;
    if (!nuv_provider_dbt::fingerprint::same_compile_inputs(compiles, node.unique_id)) nodes.push_back(node.unique_id);
  }
  if (nodes.size() > built.size() && !nuv_provider_dbt::selection::exact_selectors(built_from, nodes)) return built;
  return nodes;
}

// What the compile after the build gave: the path of its manifest, or why there is none.
struct AfterBuild {
  std::optional<std::filesystem::path> manifest;
  bool stopped = false;  // an interrupt ended it
  std::optional<std::string> failure;  // what dbt's compile failed with, when it did
};

// The code of the nodes that built (and of those `nodes_to_compile` adds), as dbt compiles it now
// that the build is done: an incremental model built from scratch compiles its incremental branch
// from now on. None with `--no-compile`, when nothing built, or when dbt couldn't compile (then a
// warning says what the run records).
AfterBuild compile_after_build(const Execution& execution, const nuv_provider_dbt::artifacts::Manifest& built_from,
                               const std::vector<std::string>& built, bool built_all,
                               std::vector<std::string>& warnings) {
  AfterBuild after;
  if (execution.matches.get_flag("no-compile") || built.empty()) return after;
  auto written = execution.executor.compile_after_build(built_from, nodes_to_compile(execution, built_from, built));
  if (written) {
    after.manifest = std::move(*written);
    return after;
  }
  after.stopped = execution.executor.stop.stop_requested();
  if (!after.stopped) after.failure = nuv_sdk::error::to_string(written.error());
  // After a failed build a compile often fails for the same reason, which the report explains.
  if (after.stopped || built_all) {
    warnings.push_back(fmt::format(
        "the code couldn't be compiled after the build ({}): the run is recorded with the code the build compiled, so "
        "an incremental model built from scratch here is built once more by the next `nuv state build`; `dbt compile` "
        "shows what fails",
        after.stopped ? std::string("it was stopped") : nuv_sdk::error::to_string(written.error())));
  }
  return after;
}

// Every node that built keeps the fingerprint of the code the build ran (its own manifest's),
// unless the compile after the build gave it other code that differs from that by nothing but the
// build itself (`same_compile_inputs`, with the settings files unchanged from before the build
// until after that compile): then that code, the one dbt compiles from now on, is recorded, so an
// incremental model built from scratch isn't built again for its other branch. Where the codes
// are the same there is nothing to prove, and where it can't be shown the build's own code stays:
// the next plan builds whatever changed since.
void fingerprint_as_built(nuv_state::Project& project, const nuv_provider_dbt::artifacts::Manifest& built_from,
                          const nuv_provider_dbt::artifacts::Manifest& compiled, const std::vector<std::string>& built,
                          bool settings_unchanged) {
  const std::unordered_set<std::string_view> was_built(built.begin(), built.end());
  using ById = std::unordered_map<std::string_view, const nuv_provider_dbt::artifacts::ManifestNode*>;
  const auto built_in = [&](const nuv_provider_dbt::artifacts::Manifest& manifest) {
    ById nodes;
    for (const nuv_provider_dbt::artifacts::ManifestNode& node : manifest.nodes) {
      if (was_built.contains(node.unique_id)) nodes.emplace(node.unique_id, &node);
    }
    return nodes;
  };
  const ById ran = built_in(built_from);
  const ById after = built_in(compiled);
  const nuv_provider_dbt::fingerprint::FingerprintIndex index(compiled);
  const nuv_provider_dbt::fingerprint::CompilePair compiles(built_from, compiled, settings_unchanged);
  for (nuv_state::Node& node : project.nodes) {
    const auto found = after.find(node.id);
    const auto own = ran.find(node.id);
    if (found == after.end() || own == ran.end() || !node.fingerprint) continue;
    if (own->second->compiled_code == found->second->compiled_code) continue;
    if (!nuv_provider_dbt::fingerprint::same_compile_inputs(compiles, node.id)) continue;
    if (auto print = index.fingerprint(*found->second)) node.fingerprint = std::move(*print);
  }
}

// The manifest the next plan reads, in the target directory: the compile's after the build (or
// the build's own), where every other node takes the code the compile before the build gave it
// when that code still stands for it (`same_compile_inputs`, with the settings files unchanged
// from before the preparation until `settings_now`), and has none otherwise. Gives the compile's
// manifest as read, when there was one.
std::optional<nuv_provider_dbt::artifacts::Manifest> keep_compiled(
    const Execution& execution, const AfterBuild& after,
    const nuv_provider_dbt::settings_files::SettingsFiles& settings_now, std::vector<std::string>& warnings) {
  const nuv_provider_dbt::artifacts::Manifest& earlier = execution.workspace.artifacts.manifest;
  if (earlier.from_info_schema) return std::nullopt;
  const std::filesystem::path target = execution.executor.artifact("manifest.json");
  const auto failed = [&](const nuv_provider_dbt::artifacts::DbtError& error) {
    warnings.push_back(fmt::format(
        "couldn't complete the manifest in the target directory with the code compiled before the build ({}): the "
        "next `nuv state plan` builds the nodes this run didn't build, for want of their code; `dbt compile` first",
        nuv_provider_dbt::artifacts::to_string(error)));
  };
  auto read = nuv_provider_dbt::artifacts::read_to_complete(after.manifest.value_or(target));
  if (!read) {
    failed(read.error());
    return std::nullopt;
  }
  const nuv_provider_dbt::fingerprint::CompilePair compiles(
      earlier, read->manifest, nuv_provider_dbt::settings_files::unchanged(execution.settings_before, settings_now));
  auto written = nuv_provider_dbt::artifacts::write_completed(
      *read, earlier,
      [&](std::string_view id) { return nuv_provider_dbt::fingerprint::same_compile_inputs(compiles, id); }, target);
  if (!written) {
    failed(written.error());
    return std::nullopt;
  }
  if (!after.manifest) return std::nullopt;
  return std::move(read->manifest);
}

// Appends one more `run_finished` to the run's journal, so that its last word is what `finished`
// says of the run's end.
void end_run_again(Observed& observed, events::RunFinished finished) {
  const std::vector<events::RunEvent> so_far = observed.events().events();
  if (so_far.empty()) return;
  const events::RunEvent& last = so_far.back();
  events::RunEvent event;
  event.run_id = last.run_id;
  event.scope = last.scope;
  event.at = std::max(last.at, nuv_core::state::TimestampMs::now());
  event.kind.value = std::move(finished);
  observed.emit(std::move(event));
}

// The executor says nothing more of a run it stopped: the journal ends it with outcome unknown,
// so that no reader takes it for a run still going.
void end_stopped_run(Observed& observed) {
  const std::vector<events::RunEvent> so_far = observed.events().events();
  if (so_far.empty() || std::holds_alternative<events::RunFinished>(so_far.back().kind.value)) return;
  end_run_again(observed, events::RunFinished{events::RunOutcome::Unknown});
}

// What a failed compile after the build failed with, for the journal: dbt's error when its
// output names one; the whole text is in dbt's log, and in the run's warning.
std::optional<events::ErrorSummary> compile_failure(std::string_view failure) {
  std::string message = "the compile after the build failed";
  std::string kind;
  if (std::optional<nuv_provider_dbt::events::ProjectFailure> known =
          nuv_provider_dbt::events::project_failure(failure)) {
    message += ": " + known->summary.message;
    kind = known->summary.kind.value_or("");
  }
  std::optional<events::ErrorSummary> error = events::ErrorSummary::from_message(message);
  if (!error) return std::nullopt;
  return std::move(*error).with_kind(kind).with_details_at(nuv_provider_dbt::events::k_details_at);
}

// A compile after the build that didn't succeed is told by one more `run_finished` after the
// build's own, carrying what happened to it: an interrupt that stopped it ends the run with
// outcome unknown (the last event a reader folds is the stop); a failure keeps the build's
// outcome, whose results were recorded, with the compile's error.
void end_run_after_compile(Observed& observed, const AfterBuild& after) {
  if (!after.stopped && !after.failure) return;
  if (after.stopped) {
    end_run_again(observed,
                  events::RunFinished{events::RunOutcome::Unknown,
                                      events::ErrorSummary::from_message("the compile after the build was stopped; the "
                                                                         "build's results were recorded")});
    return;
  }
  events::RunOutcome outcome = events::RunOutcome::Unknown;
  for (const events::RunEvent& event : observed.events().events()) {
    if (const auto* finished = std::get_if<events::RunFinished>(&event.kind.value)) outcome = finished->outcome;
  }
  end_run_again(observed, events::RunFinished{outcome, compile_failure(*after.failure)});
}

}  // namespace

bool trusts_passes(const executor::ExecutionReport& execution) {
  bool trusted = execution.succeeded;
  for (const auto* list : {&execution.nodes, &execution.sources, &execution.tested}) {
    for (const executor::NodeExecution& node : *list) trusted = trusted || failed_tests(node);
  }
  return trusted;
}

std::vector<nuv_state::recorder::NodeRun> test_runs(const std::vector<executor::NodeExecution>& executions,
                                                    bool trusted) {
  std::vector<nuv_state::recorder::NodeRun> runs;
  for (const executor::NodeExecution& node : executions) {
    if (failed_tests(node)) {
      runs.push_back({node.unique_id, RunStatus::Failed, node.finished_at, false});
    } else if (trusted && node.status == executor::NodeExecutionStatus::Succeeded && !node.checks_passed.empty() &&
               node.checks_skipped.empty()) {
      runs.push_back({node.unique_id, RunStatus::Succeeded, node.finished_at, true});
    }
  }
  return runs;
}

DbtResult execute_dbt(const nuv_provider_dbt::executor::DbtExecutor& dbt, const executor::ExecutionRequest& request,
                      const std::filesystem::path& state_db, const Progress& progress,
                      std::vector<std::string>& warnings) {
  auto observed = std::make_shared<Observed>(state_db, progress, request.mode);
  DbtResult executed{dbt.execute_with_events(request, *observed), std::nullopt, std::nullopt, observed};
  if (!executed.result && dbt.stop.stop_requested()) end_stopped_run(*observed);
  const std::vector<events::RunEvent> collected = observed->events().events();
  if (!collected.empty()) executed.summary = state_plan::run_summary(collected);
  executed.journal = observed->journal().journal_path();
  if (std::optional<std::string> warning = observed->journal().warning()) warnings.push_back(std::move(*warning));
  return executed;
}

bool should_commit(const nuv_core::state::StateSnapshot& next, bool advanced,
                   const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>& head) {
  if (advanced) return true;
  if (!head) return !next.nodes.empty() || !next.sources.empty();
  return next.nodes != head->snapshot.nodes || next.sources != head->snapshot.sources;
}

exit::CliError commit_error(const nuv_sdk::error::ProviderError& error, const std::filesystem::path& state_db,
                            std::optional<int> signal) {
  exit::CliError failure = state_plan::store_error(error);
  switch (error.kind()) {
    case nuv_sdk::error::ProviderErrorKind::Conflict:
      return std::move(failure).with_hint(
          "another run recorded state while this one ran; this run's results weren't recorded, so the next run builds "
          "them again");
    case nuv_sdk::error::ProviderErrorKind::Damaged:
      failure.message = "the build ran but was not recorded: " + failure.message;
      return failure;
    case nuv_sdk::error::ProviderErrorKind::Unavailable:
      if (signal) {
        failure.message = fmt::format(
            "the build ran but was not recorded: {} ended the wait for the state database `{}`, which "
            "another process was writing",
            signal_name(*signal), nuv_store_sqlite::display_path(state_db));
        break;
      }
      [[fallthrough]];
    default:
      failure.message = "the build ran but was not recorded: " + nuv_sdk::error::to_string(error);
      break;
  }
  return std::move(failure).with_hint("the next run builds again what this one built");
}

exit::CliError failed_run_error(const executor::ExecutionReport& execution) {
  std::size_t nodes = 0;
  for (const executor::NodeExecution& node : execution.nodes) {
    nodes += node.status != executor::NodeExecutionStatus::Succeeded || !node.checks_failed.empty();
  }
  for (const executor::NodeExecution& node : execution.tested) nodes += node.status != executor::NodeExecutionStatus::Succeeded;
  // Each failed check once, whichever nodes it covers.
  const std::size_t checks = execution.checks_failed.size();
  const auto count = [](std::size_t n, std::string_view word) {
    return n == 1 ? fmt::format("1 {}", word) : fmt::format("{} {}s", n, word);
  };
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404",
                              fmt::format("the run didn't fully succeed ({} failed, were skipped or failed their "
                                          "tests; {} failed)",
                                          count(nodes, "node"), count(checks, "check")))
      .with_hint(
          "nodes that built and passed their tests were recorded; the others keep their last successful state and are "
          "built (and tested) next run");
}

std::expected<Executed, exit::CliError> execute_and_record(RunReport report, const Execution& execution) {
  const executor::ExecutionRequest request = request_of(report, execution);
  const nuv_provider_dbt::settings_files::SettingsFiles settings_before_build = execution.executor.settings_files();
  DbtResult ran = execute_dbt(execution.executor, request, report.state_db, execution.progress, report.warnings);
  report.run_stats = ran.summary;
  report.journal = ran.journal;
  const std::string suffix =
      report.run_stats && report.run_stats->run_id
          ? fmt::format("; `nuv state history --run {}` shows and explains what it did", *report.run_stats->run_id)
          : std::string();
  // Stopped by an interrupt: dbt's results, whatever it left, are not recorded.
  const auto stopped = [] {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404", "dbt was stopped"));
  };
  if (execution.executor.dbt_was_stopped()) return stopped();
  if (!ran.result) {
    // The report still goes out with the error, so that its warnings and plan aren't lost.
    report.outcome = RunReportOutcome::NotRecorded;
    return Executed{
        std::move(report),
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404", nuv_sdk::error::to_string(ran.result.error()))
            .with_hint(fmt::format("nothing was recorded; the last successful state is unchanged{}", suffix))};
  }
  executor::ExecutionReport& result = *ran.result;
  if (!result.unrequested.empty()) {
    report.warnings.push_back(fmt::format(
        "dbt also built {}, which weren't requested (the project changed after it was compiled?); they weren't "
        "recorded and will be built next run",
        names_of(result.unrequested)));
  }
  report.execution = result;
  const auto not_recorded = [&](exit::CliError error) {
    explain_run(report, execution);
    report.outcome = RunReportOutcome::NotRecorded;
    return Executed{std::move(report), std::move(error)};
  };

  // What dbt just wrote, with the checks digests taken before the run: the tests that ran are
  // the ones the plan saw, even if the project changed since.
  auto reloaded = state_plan::Workspace::load(execution.matches, execution.settings, execution.skip_sources);
  if (!reloaded) return not_recorded(std::move(reloaded.error()));
  for (nuv_state::Node& node : reloaded->project.nodes) {
    if (auto found = report.checks_by_node.find(node.id); found != report.checks_by_node.end())
      node.checks = found->second;
  }
  for (nuv_state::Source& source : reloaded->project.sources) {
    if (auto found = report.checks_by_node.find(source.id); found != report.checks_by_node.end())
      source.checks = found->second;
  }
  if (execution.reading) {
    reloaded->readings.push_back(*execution.reading);
    nuv_state::versions::choose_source_versions(reloaded->project.sources, reloaded->readings);
  }
  if (!reloaded->manifest_invocation_id || result.invocation_id.empty() ||
      *reloaded->manifest_invocation_id != result.invocation_id) {
    return not_recorded(
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0403",
                             "the manifest in the target directory isn't from this run, so NUV can't tell which code "
                             "was built; nothing was recorded")
            .with_hint("don't run other dbt commands against the same target directory during `nuv state run`"));
  }

  // The build is done and its results are real: an interrupt from here on stops the compile after
  // it, and the run is still recorded, with the code the build compiled.
  const std::vector<std::string> built = built_ids(result);
  const AfterBuild after = compile_after_build(execution, reloaded->artifacts.manifest, built, result.succeeded,
                                               report.warnings);
  const nuv_provider_dbt::settings_files::SettingsFiles settings_now = execution.executor.settings_files();
  if (std::optional<nuv_provider_dbt::artifacts::Manifest> compiled =
          keep_compiled(execution, after, settings_now, report.warnings)) {
    fingerprint_as_built(reloaded->project, reloaded->artifacts.manifest, *compiled, built,
                         nuv_provider_dbt::settings_files::unchanged(settings_before_build, settings_now));
  }
  end_run_after_compile(*ran.observed, after);
  if (after.stopped) {
    const std::vector<events::RunEvent> collected = ran.observed->events().events();
    if (!collected.empty()) report.run_stats = state_plan::run_summary(collected);
  }

  const nuv_core::state::Timestamp now = nuv_core::state::Timestamp::now();
  RunRecordReport record;
  record.sources_recorded = keep_versions(reloaded->project, result.started_at, execution.sources_measured_here);
  // After a target change the base is the head emptied of its states, so nothing recorded in the
  // other target is carried over; the parent is still the head.
  const nuv_core::state::StateSnapshot* base = execution.base ? &execution.base->base.snapshot : nullptr;
  const nuv_core::state::SnapshotId based_on = execution.base ? execution.base->base.id : nuv_core::state::SnapshotId{};
  nuv_state::recorder::RecordOutcome outcome = nuv_state::recorder::record(
      reloaded->project, based_on, base, node_runs(result, report.tests), result.invocation_id, now, true);
  outcome.snapshot.target = report.target;
  // The tests that ran on reused builds, recorded as a test run records them.
  const nuv_state::recorder::TestedLists reused = nuv_state::recorder::record_reused_tests(
      outcome.snapshot, reloaded->project.nodes, test_runs(result.tested, trusts_passes(result)), now);
  const bool sources_before =
      measured_before(reloaded->sources_measured_at, result.started_at, execution.sources_measured_here);
  nuv_state::sources::SourceRecordOutcome sources = nuv_state::sources::record_source_checks(
      outcome.snapshot, reloaded->project, source_results(result), now, sources_before);

  for (const auto& [node, why] : outcome.notes) report.kept_without_state += base == nullptr || !base->nodes.contains(node);
  record.nodes.advanced = outcome.advanced;
  record.nodes.kept = std::map<std::string, std::string>(outcome.notes.begin(), outcome.notes.end());
  record.nodes.ignored = outcome.ignored;
  record.source_tests = {sources.passed, sources.failed, sources.ignored};
  record.reused_tests = {reused.passed, reused.failed, reused.ignored};
  const std::string advanced = std::to_string(outcome.advanced.size());
  const std::string kept = std::to_string(outcome.notes.size());
  const std::string passed = std::to_string(sources.passed.size());
  const std::string failed = std::to_string(sources.failed.size());
  nuv_core::log::event(nuv_core::log::Level::Info, k_log_target, "recording the run",
                       {{"run", result.invocation_id},
                        {"advanced", advanced},
                        {"kept", kept},
                        {"source_tests_passed", passed},
                        {"source_tests_failed", failed}});
  for (const auto& [node, why] : outcome.notes) {
    nuv_core::log::event(nuv_core::log::Level::Debug, k_log_target, "kept its last state",
                         {{"node", node}, {"why", why}});
  }

  if (should_commit(outcome.snapshot, !outcome.advanced.empty(), execution.head)) {
    const nuv_core::state::StateSnapshot& next = outcome.snapshot;
    auto committed = execution.store.commit(execution.workspace.scope, next);
    if (!committed) {
      const std::optional<int> signal = execution.executor.stop.stop_requested() && execution.interrupted
                                            ? std::optional(execution.interrupted())
                                            : std::nullopt;
      return not_recorded(commit_error(committed.error(), execution.workspace.state_db, signal));
    }
    record.snapshot = *committed;
  }
  explain_run(report, execution);
  report.record = std::move(record);
  report.outcome = result.succeeded ? RunReportOutcome::Succeeded : RunReportOutcome::Failed;
  if (after.stopped && execution.interrupted) {
    return Executed{std::move(report), interrupted_after_build_error(execution.interrupted())};
  }
  return Executed{std::move(report), std::nullopt};
}

}  // namespace nuv_cli::commands::state_run
