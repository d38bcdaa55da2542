#include "commands/state/run/command.hpp"

#include <nuv_cli/commands/doctor/checks.hpp>
#include <nuv_cli/commands/shared/dbt_executor.hpp>
#include <nuv_cli/commands/shared/interrupts.hpp>
#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/failures/failures.hpp"
#include "commands/state/options.hpp"
#include "commands/state/plan/command.hpp"
#include "commands/state/retry/command.hpp"
#include "commands/state/run/executor.hpp"
#include "commands/state/run/options.hpp"
#include "commands/state/run/prepare.hpp"
#include "commands/state/run/settings.hpp"
#include "commands/state/run_lock.hpp"
#include "commands/state/store_access.hpp"

#include <nuv_config/load.hpp>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <filesystem>

namespace nuv_cli::commands::state_run {

namespace {

namespace executor = nuv_sdk::contracts::executor;

// The counted dbt steps a run expects: the target check and the execution, dbt compile and dbt
// source freshness unless skipped, the relation check when there is recorded state to reuse;
// compile never executes.
std::uint64_t expected_steps(RunKind kind, const cli::Matches& matches, const DbtSettings& settings) {
  std::uint64_t steps = 2;
  const bool no_compile = matches.get_flag("no-compile");
  if (!no_compile) ++steps;
  if (!no_compile && !matches.get_flag("no-source-freshness")) ++steps;
  // The compile after the build, for the next plan.
  if (!no_compile && kind != RunKind::Compile) ++steps;
  std::error_code ignored;
  if (std::filesystem::exists(settings.state_db.value, ignored)) ++steps;
  if (kind == RunKind::Compile) --steps;
  return steps;
}

// `tests` of the report: only a build runs the nodes' tests, unless told to leave type test out.
bool runs_tests(RunKind kind, const cli::Matches& matches) {
  if (kind != RunKind::Build) return false;
  for (const std::string& type : matches.get_many("exclude-resource-type")) {
    if (type == "test") return false;
  }
  return true;
}

std::map<std::string, std::optional<std::string>, std::less<>> checks_of(const nuv_state::Project& project) {
  std::map<std::string, std::optional<std::string>, std::less<>> checks;
  for (const nuv_state::Node& node : project.nodes) checks.emplace(node.id, node.checks);
  for (const nuv_state::Source& source : project.sources) checks.emplace(source.id, source.checks);
  return checks;
}

// A node whose tests failed is planned to be "built and tested again"; a run without tests only
// builds it, and it stays marked until a run that tests it.
void untested_rebuilds(nuv_core::state::ExecutionPlan& plan, const nuv_core::state::StateSnapshot* base) {
  if (base == nullptr) return;
  for (nuv_core::state::PlanEntry& entry : plan.entries) {
    if (entry.reasons.empty() || entry.reasons.front().code != nuv_core::state::ReasonCode::ChecksFailed) continue;
    const auto state = base->nodes.find(entry.node);
    if (state == base->nodes.end() || !state->second.checks_failed_in) continue;
    entry.reasons.front().message = fmt::format(
        "its tests failed in run {}: built again but not tested (this run runs no tests), so the next "
        "run with tests builds and tests it",
        *state->second.checks_failed_in);
  }
}

std::size_t reused(const nuv_core::state::ExecutionPlan& plan) {
  std::size_t count = 0;
  for (const nuv_core::state::PlanEntry& entry : plan.entries)
    count += entry.action == nuv_core::state::PlanAction::Reuse;
  return count;
}

// Brings the retry record up to date with what the run left to do: the execution's failures
// (everything it ran when nothing was recorded), and the nodes a retry held back.
void finish_retry_record(std::optional<state_retry::KeptRun>& kept, const RunReport& report) {
  if (!kept) return;
  state_retry::LastOutcome outcome;
  std::optional<std::string> run_id;
  if (report.execution) {
    outcome = state_retry::LastOutcome::of(*report.execution, report.record.has_value());
    if (!report.execution->invocation_id.empty()) run_id = report.execution->invocation_id;
  }
  if (report.retry) {
    for (const RetryNote& held : report.retry->held_back) outcome.skipped.insert(held.node);
  }
  state_retry::finish_last_run(std::move(*kept), std::move(outcome), report.scope, std::move(run_id));
  kept.reset();
}

// A failure before any node ran, shown with its explanation when dbt's output has one.
exit::CliError explained(exit::CliError error, const DbtSettings& settings, module::Context& context,
                         std::chrono::system_clock::time_point started,
                         const nuv_provider_dbt::executor::DbtExecutor& dbt) {
  const std::stop_token stop = dbt.stop;
  // dbt was ended by an interrupt: there is nothing of dbt's to explain.
  if (stop.stop_requested()) return error;
  std::optional<nuv_core::failure::ErrorExplanation> explanation =
      failures::explain_before_running(error, settings, context.config, started,
                                         dbt.shown_output ? *dbt.shown_output : std::string());
  if (!explanation) return error;
  const RunFailedBeforeRunning report{failures::FailedBeforeRunning{{std::move(*explanation)}}};
  return context.emit_failed(report, std::move(error));
}

// Renders the report, alone or with the failure that ends the command.
std::expected<void, exit::CliError> finish(module::Context& context, const RunReport& report,
                                           std::optional<exit::CliError> failure) {
  std::vector<std::filesystem::path> paths{report.state_db};
  if (report.journal) paths.push_back(*report.journal);
  if (auto usable = present::json_paths_ok(context.output, paths); !usable) return usable;
  if (failure) return std::unexpected(context.emit_failed(report, std::move(*failure)));
  return context.emit(report);
}

}  // namespace

nuv_state::planner::PlanOptions plan_flags(const cli::Matches& matches, bool target_changed) {
  return nuv_state::planner::PlanOptions{full_refresh_of(matches).on, false, target_changed};
}

std::vector<std::string> selected_nodes(const cli::Matches& matches) {
  return matches.get_many("select");
}

std::expected<nuv_state::versions::VersionReading, exit::CliError> delta_reading(
    state_plan::Workspace& workspace, const nuv_provider_databricks::delta_versions::DeltaVersions& delta,
    std::vector<std::string>& warnings) {
  const auto sources = doctor_checks::delta_sources(workspace.artifacts.manifest.nodes);
  nuv_state::versions::VersionReading reading;
  reading.capabilities.insert(nuv_core::capability::KnownCapability::RelationVersions);
  auto answers = delta.versions(sources, warnings);
  reading.observed_at = answers.read_at;
  for (auto& [id, answer] : answers.sources) {
    if (answer) {
      reading.answers.emplace(id, std::move(*answer));
    } else {
      reading.answers.emplace(id, nuv_state::versions::NoVersion{std::move(answer.error())});
    }
  }
  workspace.readings.push_back(reading);
  nuv_state::versions::choose_source_versions(workspace.project.sources, workspace.readings);
  return reading;
}

std::expected<std::optional<nuv_state::versions::VersionReading>, exit::CliError> delta_source_versions(
    state_plan::Workspace& workspace, const nuv_provider_dbt::executor::DbtExecutor& dbt,
    std::vector<std::string>& warnings) {
  auto delta = doctor_checks::delta_versions_for(workspace.artifacts.manifest.adapter_type, dbt);
  if (!delta || workspace.project.sources.empty()) return std::nullopt;
  return delta_reading(workspace, *delta, warnings);
}

namespace {

std::expected<void, exit::CliError> run_until_stopped(RunKind kind, const cli::Matches& matches,
                                                      module::Context& context, const state_retry::RetrySet* retry,
                                                      const Interrupts& interrupts,
                                                      std::shared_ptr<std::atomic<bool>> dbt_stopped) {
  const std::stop_token stop = interrupts.token();
  // Options that leave a build no type are refused before dbt runs at all.
  auto types = resource_types(kind, matches);
  if (!types) return std::unexpected(std::move(types.error()));
  if (std::optional<exit::CliError> refused = refuse_pass_through(matches)) return std::unexpected(std::move(*refused));

  auto settings = resolve_dbt_settings(matches, context.config, command_label(kind));
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Held until the command ends, so that no other run builds into the same target meanwhile;
  // taken before the retry record is written, which belongs to the run that holds it.
  const bool dry_run = kind == RunKind::Compile || matches.get_flag("dry-run");
  // dbt that can't be started is said before anything runs, and leaves nothing to retry; only a
  // dry run from the artifacts as they are plans without it.
  if (!dry_run || !matches.get_flag("no-compile")) {
    if (auto found = check_dbt_program(*settings); !found) return std::unexpected(std::move(found.error()));
  }
  auto lock =
      state_plan::take_run_lock(settings->state_db.value, state_retry::shown_command(run_command(kind), matches),
                                dry_run ? state_plan::LockUse::Optional : state_plan::LockUse::Writes,
                                state_plan::lock_wait_of(matches, state_plan::k_default_run_lock_wait), stop,
                                state_plan::lock_place_of(matches), settings->target_dir.value);
  if (!lock) {
    // Refused for another run's lock, `nuv state retry` runs this command once that run ends.
    if (kind != RunKind::Compile && lock.error().code == "NUV-E0402") {
      state_retry::keep_refused_run(run_command(kind), matches, *settings);
    }
    return std::unexpected(std::move(lock.error()));
  }
  // Before dbt runs and the retry record: a database this program can't use leaves nothing to retry.
  auto existing = state_plan::open_existing_store(settings->state_db.value, stop);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::optional<nuv_store_sqlite::SqliteStateStore> store = std::move(*existing);
  std::optional<state_retry::KeptRun> kept_run;
  if (kind != RunKind::Compile) kept_run = state_retry::keep_last_run(run_command(kind), matches, *settings);
  const auto started = std::chrono::system_clock::now();

  const Progress progress(context.progress, context.stderr_color, expected_steps(kind, matches, *settings));
  nuv_provider_dbt::executor::DbtExecutor made = dbt_output_and_vars(matches, *settings);
  made.stop = stop;
  made.stopped_dbt = std::move(dbt_stopped);
  const nuv_provider_dbt::executor::DbtExecutor dbt = progress.observe_steps(std::move(made));
  std::vector<std::string> warnings;
  for (std::string& note : lock->notes()) warnings.push_back(std::move(note));

  auto rows = dbt_settings(matches, *settings, dbt, warnings);
  if (!rows) return std::unexpected(std::move(rows.error()));
  nuv_provider_dbt::settings_files::SettingsFiles settings_before = dbt.settings_files();
  auto prepared = prepare_artifacts(matches, dbt, warnings);
  if (!prepared) return std::unexpected(explained(std::move(prepared.error()), *settings, context, started, dbt));

  std::optional<nuv_core::state::TargetIdentity> target;
  if (auto identity = target_identity(dbt)) {
    target = std::move(*identity);
  } else if (dry_run && !stop.stop_requested()) {
    warnings.push_back(fmt::format("{}; planned as if nothing were built yet", exit::to_string(identity.error())));
  } else {
    return std::unexpected(explained(std::move(identity.error()), *settings, context, started, dbt));
  }

  auto workspace = state_plan::Workspace::load(matches, *settings, prepared->skip_sources);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const bool tests = runs_tests(kind, matches);

  // A dry run without a database creates none.
  std::optional<nuv_sdk::contracts::state_store::StoredSnapshot> head;
  if (!store && !dry_run) {
    auto opened = state_plan::open_store_at(workspace->state_db, stop);
    if (!opened) return std::unexpected(std::move(opened.error()));
    store.emplace(std::move(*opened));
  }
  if (store) {
    auto latest = state_plan::latest_snapshot(*workspace, *store);
    if (!latest) return std::unexpected(std::move(latest.error()));
    head = std::move(*latest);
  }

  auto reading = delta_source_versions(*workspace, dbt, warnings);
  if (!reading) return std::unexpected(std::move(reading.error()));

  const std::optional<ReusableHead> base = reusable_head(head, target, warnings);
  const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot> planning_base =
      base ? std::optional(base->base) : std::nullopt;
  const nuv_core::state::Timestamp now = nuv_core::state::Timestamp::now();
  nuv_state::planner::PlanOptions options = plan_flags(matches, base && base->target_changed);
  options.without_tests = !tests;
  // Measured here while the lock keeps every other run out, the sources were read after each
  // build the head records had ended, even within the same second.
  options.measured_after_builds = lock->held() && prepared->report && prepared->report->source_results_new;
  auto flags = check_relations(workspace->project, planning_base, dbt, dbt, now, options, warnings);
  if (!flags) return std::unexpected(std::move(flags.error()));

  auto planned = state_plan::plan_selected(*workspace, planning_base ? &*planning_base : nullptr,
                                           selected_nodes(matches), now, *flags);
  if (!planned) return std::unexpected(std::move(planned.error()));
  warnings.insert(warnings.end(), planned->warnings.begin(), planned->warnings.end());

  auto kept = leave_out(matches, workspace->project, planned->plan, *types, command_label(kind));
  if (!kept) return std::unexpected(std::move(kept.error()));
  auto narrowed =
      RetryReport::narrow(retry, planned->plan, std::move(kept->build), workspace->project, planning_base, now, *flags);
  if (!narrowed) return std::unexpected(std::move(narrowed.error()));
  if (kind != RunKind::Compile) {
    for (std::string& warning : left_out_warnings(planned->plan, narrowed->build, kept->left_out, kind)) {
      warnings.push_back(std::move(warning));
    }
  }

  // The reused builds whose tests are due have them run with the build; a retry of failures runs
  // only what failed, and leaves them to the next build.
  std::vector<ReusedTests> due_tests;
  if (tests && !narrowed->retry) {
    due_tests = reused_tests(planned->plan, workspace->project, planning_base ? &planning_base->snapshot : nullptr,
                             kept->excluded, *types);
  }
  std::vector<nuv_state::sources::SourceCheck> source_tests;
  if (tests) {
    auto checks =
        plan_source_tests(matches, workspace->project, planning_base ? &planning_base->snapshot : nullptr, false);
    if (!checks) return std::unexpected(std::move(checks.error()));
    source_tests = std::move(*checks);
  }
  if (narrowed->retry) narrow_source_tests(*narrowed->retry, source_tests);

  RunReport report;
  report.state_db = workspace->state_db;
  report.scope = nuv_sdk::contracts::state_store::to_string(workspace->scope);
  if (head) report.based_on = head->id;
  report.build = narrowed->build.size();
  report.reuse = reused(planned->plan);
  report.tests = tests;
  report.left_out = kept->left_out;
  report.prepared = prepared->report;
  report.plan = std::move(planned->plan);
  if (!tests) untested_rebuilds(report.plan, planning_base ? &planning_base->snapshot : nullptr);
  report.source_tests = source_tests;
  report.reused_tests = std::move(due_tests);
  report.warnings = std::move(warnings);
  report.dbt = std::move(*rows);
  report.target = target;
  report.retry = std::move(narrowed->retry);
  report.checks_by_node = checks_of(workspace->project);
  for (const BuildItem& item : narrowed->build) report.build_set.insert(item.node);
  report.has_sources = !workspace->project.sources.empty();
  report.relations_checked = flags->relations_checked;

  for (const std::string& line : plan_lines(report)) progress.line(std::nullopt, line);
  if (kind == RunKind::Compile) {
    progress.line(std::nullopt, "compiled: nothing is built or recorded");
    report.outcome = RunReportOutcome::Compiled;
    return finish(context, report, std::nullopt);
  }
  if (dry_run) {
    progress.line(std::nullopt, "dry run: nothing is built or recorded");
    return finish(context, report, std::nullopt);
  }
  std::vector<nuv_state::sources::SourceCheck> to_test;
  for (const nuv_state::sources::SourceCheck& check : source_tests) {
    if (!check.up_to_date) to_test.push_back(check);
  }
  if (narrowed->build.empty() && to_test.empty() && report.reused_tests.empty()) {
    progress.line(std::nullopt, "nothing to build, so dbt doesn't run again");
    report.outcome = RunReportOutcome::NothingToBuild;
    finish_retry_record(kept_run, report);
    return finish(context, report, std::nullopt);
  }

  const Execution execution{matches,
                            *settings,
                            dbt,
                            progress,
                            std::move(narrowed->build),
                            std::move(to_test),
                            prepared->skip_sources,
                            flags->full_refresh,
                            std::move(*reading),
                            base,
                            head,
                            *store,
                            *workspace,
                            &context.config,
                            kept_run.has_value(),
                            prepared->report && prepared->report->source_results_new,
                            [&interrupts] { return interrupts.received().value_or(SIGINT); },
                            std::move(settings_before)};
  auto executed = execute_and_record(std::move(report), execution);
  if (!executed) return std::unexpected(std::move(executed.error()));
  // A build step dbt couldn't run leaves the retry record as the start wrote it.
  if (executed->report.execution) finish_retry_record(kept_run, executed->report);
  if (executed->error) return finish(context, executed->report, std::move(executed->error));
  if (executed->report.outcome == RunReportOutcome::Failed) {
    return finish(context, executed->report, failed_run_error(*executed->report.execution));
  }
  return finish(context, executed->report, std::nullopt);
}

}  // namespace

std::expected<void, exit::CliError> run(RunKind kind, const cli::Matches& matches, module::Context& context,
                                        const state_retry::RetrySet* retry) {
  const Interrupts interrupts;
  const auto dbt_stopped = std::make_shared<std::atomic<bool>>(false);
  auto done = run_until_stopped(kind, matches, context, retry, interrupts, dbt_stopped);
  // Whatever failed once the signal ended dbt failed because of it, unless the failure already
  // says so (a stop after the build, whose results were recorded).
  if (const std::optional<int> signal = interrupts.received();
      signal && !done && exit::to_int(done.error().exit) != 128 + *signal) {
    return std::unexpected(interrupted(*signal, dbt_stopped->load(), std::move(done.error())));
  }
  return done;
}

}  // namespace nuv_cli::commands::state_run
