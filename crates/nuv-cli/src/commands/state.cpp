#include <nuv_cli/commands/state.hpp>

#include <nuv_cli/commands/state_doctor/doctor.hpp>
#include <nuv_cli/commands/state_doctor/maintenance.hpp>
#include <nuv_cli/commands/state_export.hpp>
#include <nuv_cli/commands/state_plan/history.hpp>
#include <nuv_cli/commands/state_plan/plan.hpp>
#include <nuv_cli/commands/state_plan/record.hpp>
#include <nuv_cli/commands/state_retry.hpp>
#include <nuv_cli/commands/state_run/options.hpp>
#include <nuv_cli/commands/state_run/progress.hpp>
#include <nuv_cli/commands/state_run/run.hpp>
#include <nuv_cli/commands/state_test.hpp>
#include <nuv_cli/present/path_text.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::state {

namespace {

// Runs a handler that returns its report and emits it. A JSON document can hold only text, so a
// report naming a path that isn't UTF-8 is refused in JSON mode rather than written with another
// file's name.
template <auto Make>
std::expected<void, exit::CliError> emitting(const cli::Matches& matches, module::Context& context) {
  auto report = Make(matches, context);
  if (!report) return std::unexpected(std::move(report.error()));
  if (auto usable = present::json_paths_ok(context.output, report->paths()); !usable) return usable;
  return context.emit(*report);
}

// The five sub-commands that prepare, plan and build share one definition and one handler, told
// apart by their kind.
template <state_run::RunKind Kind>
cli::Command run_definition() {
  return state_run::run_command(Kind);
}

template <state_run::RunKind Kind>
std::expected<void, exit::CliError> run_handler(const cli::Matches& matches, module::Context& context) {
  return state_run::run(Kind, matches, context);
}

// `state history` answers three questions: one run (--run, which wins over a node), one node's
// builds (not built yet), or the snapshot list.
std::expected<void, exit::CliError> history_handler(const cli::Matches& matches, module::Context& context) {
  if (matches.get_one("run")) return emitting<&state_plan::run_history>(matches, context);
  if (matches.get_one("node")) return std::unexpected(not_implemented("history NODE"));
  return emitting<&state_plan::history>(matches, context);
}

std::expected<void, exit::CliError> retry_handler(const cli::Matches& matches, module::Context& context);

cli::Command announced(const SubCommand& entry) {
  return cli::any_words_command(std::string(entry.name), fmt::format("{} (not implemented yet)", entry.about));
}

constexpr SubCommand k_sub_commands[] = {
    {"plan", &state_plan::plan_command, &emitting<&state_plan::plan>, ""},
    {"record", &state_plan::record_command, &emitting<&state_plan::record>, ""},
    {"history", &state_plan::history_command, &history_handler, ""},
    {"reset", &state_doctor::reset_command, &emitting<&state_doctor::reset>, ""},
    {"backup", &state_doctor::backup_command, &emitting<&state_doctor::backup>, ""},
    {"doctor", &state_doctor::doctor_command, &state_doctor::doctor, ""},
    {"export", &state_export::export_command, &state_export::export_state, ""},
    {"compile", &run_definition<state_run::RunKind::Compile>, &run_handler<state_run::RunKind::Compile>, ""},
    {"build", &run_definition<state_run::RunKind::Build>, &run_handler<state_run::RunKind::Build>, ""},
    {"run", &run_definition<state_run::RunKind::Run>, &run_handler<state_run::RunKind::Run>, ""},
    {"seed", &run_definition<state_run::RunKind::Seed>, &run_handler<state_run::RunKind::Seed>, ""},
    {"snapshot", &run_definition<state_run::RunKind::Snapshot>, &run_handler<state_run::RunKind::Snapshot>, ""},
    {"test", &state_test::test_command, &state_test::test, ""},
    {"retry", &state_retry::retry_command, &retry_handler, ""},
    {"explain", nullptr, nullptr, "Explain the plan's decision for a node"},
    {"why-build", nullptr, nullptr, "Say why a node is built"},
    {"why-skip", nullptr, nullptr, "Say why a node is reused"},
    {"diff", nullptr, nullptr, "Compare two recorded states"},
    {"graph", nullptr, nullptr, "Draw the plan as a graph"},
    {"policies", nullptr, nullptr, "List the freshness policies of models and the load times of sources"},
};

const SubCommand* find(std::string_view name) {
  for (const SubCommand& entry : k_sub_commands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Only these are kept for retry; a record naming anything else was written by hand, and running
// it could recurse (`retry`) or set the database aside (`reset --yes`).
bool is_retried_command(std::string_view name) {
  return name == "test" || state_run::run_kind_from_name(name).has_value();
}

// Runs the last kept command again: its rebuilt command line is parsed like a typed one and
// handed on, with the retry set for --failed.
std::expected<void, exit::CliError> retry_handler(const cli::Matches& matches, module::Context& context) {
  auto plan = state_retry::retry(matches, context.config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const std::string shown = state_retry::last_command_line(plan->record);
  const cli::Command definition = State{}.command();
  auto parsed = cli::parse(definition, plan->command_line, context.env);
  if (!parsed) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0403",
                             fmt::format("the last run, `{}`, no longer parses: {}", shown,
                                         cli::describe(parsed.error().kind)))
            .with_hint("run the command you want yourself; retry will then use it"));
  }
  const auto sub = parsed->subcommand();
  if (!sub || !is_retried_command(sub->first)) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0403",
                             fmt::format("the last run, `{}`, isn't one retry runs: only what `nuv state run`, "
                                         "`seed`, `snapshot`, `build` and `test` kept is run again",
                                         shown))
            .with_hint("run the command you want yourself; retry will then use it"));
  }
  const state_run::Progress progress(context.progress, context.stderr_color, 0);
  progress.line(std::nullopt, fmt::format("retrying {}`{}`", plan->retry ? "what failed in " : "", shown));
  if (!plan->retry) return find(sub->first)->handler(*sub->second, context);
  if (const std::optional<state_run::RunKind> kind = state_run::run_kind_from_name(sub->first)) {
    return state_run::run(*kind, *sub->second, context, &*plan->retry);
  }
  return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0002",
                                              fmt::format("`{}` can't be retried with --failed", shown)));
}

}  // namespace

std::span<const SubCommand> sub_commands() {
  return k_sub_commands;
}

exit::CliError not_implemented(std::string_view name) {
  return exit::CliError::make(exit::ExitCode::NotImplemented, "NUV-E0003",
                              fmt::format("`nuv state {}` is not implemented yet", name));
}

cli::Command State::command() const {
  cli::Command command;
  command.name = "state";
  command.about = "Plan, run, record and explain dbt builds";
  command.subcommand_required = true;
  for (const SubCommand& entry : k_sub_commands) {
    command.subcommand(entry.definition != nullptr ? entry.definition() : announced(entry));
  }
  return command;
}

std::expected<void, exit::CliError> State::run(const cli::Matches& matches, module::Context& context) const {
  const auto sub = matches.subcommand();
  // The definition requires a sub-command, and every one comes from the table.
  const SubCommand* entry = sub ? find(sub->first) : nullptr;
  if (entry == nullptr) return std::unexpected(not_implemented(sub ? sub->first : ""));
  if (entry->handler == nullptr) return std::unexpected(not_implemented(entry->name));
  return entry->handler(*sub->second, context);
}

}  // namespace nuv_cli::commands::state
