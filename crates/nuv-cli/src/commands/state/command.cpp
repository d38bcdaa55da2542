// The `state` command tree and its dispatch: every sub-command's definition, the command id its
// report is emitted under, and its handler, in one table; and `state retry`, which parses the
// kept command line again with a fresh tree and runs it once more.

#include <nuv_cli/commands/state/command.hpp>

#include <nuv_cli/commands/planned.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/doctor/command.hpp"
#include "commands/state/doctor/maintenance.hpp"
#include "commands/state/explain/command.hpp"
#include "commands/state/export/command.hpp"
#include "commands/state/history/command.hpp"
#include "commands/state/options.hpp"
#include "commands/state/plan/command.hpp"
#include "commands/state/record/command.hpp"
#include "commands/state/retry/command.hpp"
#include "commands/state/run/command.hpp"
#include "commands/state/run/options.hpp"
#include "commands/state/run/progress.hpp"
#include "commands/state/test/command.hpp"

#include <fmt/format.h>

#include <limits>

namespace nuv_cli::commands::state {

namespace {

using state_explain::Question;

// A report that names paths can only be written as JSON when they are UTF-8 text.
template <class R>
std::vector<std::filesystem::path> paths_of(const R& report) {
  if constexpr (requires { report.paths(); }) {
    return report.paths();
  } else {
    return {};
  }
}

// Runs a handler that returns its report and emits it. A JSON document can hold only text, so a
// report naming a path that isn't UTF-8 is refused in JSON mode rather than written with another
// file's name.
template <auto Make>
std::expected<void, exit::CliError> emitting(const cli::Matches& matches, module::Context& context) {
  auto report = Make(matches, context);
  if (!report) return std::unexpected(std::move(report.error()));
  if (auto usable = present::json_paths_ok(context.output, paths_of(*report)); !usable) return usable;
  return context.emit(*report);
}

template <state_run::RunKind Kind>
cli::Command run_definition() {
  return state_run::run_command(Kind);
}

template <state_run::RunKind Kind>
std::expected<void, exit::CliError> run_handler(const cli::Matches& matches, module::Context& context) {
  return state_run::run(Kind, matches, context);
}

template <Question Asked>
cli::Command explain_definition() {
  return state_explain::explain_command(Asked);
}

template <Question Asked>
std::expected<state_explain::ExplainReport, exit::CliError> explain_report(const cli::Matches& matches,
                                                                           const module::Context& context) {
  return state_explain::explain(Asked, matches, context);
}

cli::Arg snapshot_arg(std::string id, std::string help, std::string needs) {
  cli::Arg snapshot = cli::long_option(std::move(id), "SNAPSHOT", std::move(help));
  snapshot.max_value = std::numeric_limits<std::uint64_t>::max();
  snapshot.needs = {std::move(needs)};
  return snapshot;
}

cli::Command diff_command() {
  cli::Command command;
  command.name = "diff";
  command.about =
      "What changed since the recorded state (code, source data, nodes added or removed), or between two snapshots";
  command = state_plan::state_args(std::move(command), state_plan::StateDbUse::Reads);
  command.arg(state_explain::now_arg());
  command.arg(snapshot_arg("from", "Compare two recorded snapshots instead (see `nuv state history`): the older one",
                           "to"));
  command.arg(snapshot_arg("to", "The newer one", "from"));
  return command;
}

cli::Command graph_command() {
  cli::Command command;
  command.name = "graph";
  command.about = "The plan as a graph: each node, its action and why, and what it reads";
  command = state_plan::state_args(std::move(command), state_plan::StateDbUse::Reads);
  command.arg(state_explain::now_arg());
  command.arg(cli::long_flag("changed", "Only the nodes that would be built"));
  cli::Arg format = cli::long_option("format", "FORMAT", "mermaid or dot (Graphviz)");
  format.possible_values = {{"mermaid", ""}, {"dot", ""}};
  format.default_value = "mermaid";
  command.arg(std::move(format));
  return command;
}

// `state history` answers three questions: one run (--run), one node's history (NODE), or the
// snapshot list; the parser refuses NODE together with --run.
std::expected<void, exit::CliError> history_handler(const cli::Matches& matches, module::Context& context) {
  if (matches.get_one("run")) return emitting<&state_plan::run_history>(matches, context);
  if (matches.get_one("node")) return emitting<&state_explain::history>(matches, context);
  return emitting<&state_plan::history>(matches, context);
}

// The graph is the output itself: in human and plain modes its text goes out unchanged, with
// nothing before or after it. A failed write keeps its kind, so a closed pipe ends quietly.
std::expected<void, exit::CliError> graph_handler(const cli::Matches& matches, module::Context& context) {
  auto report = state_explain::graph(matches, context);
  if (!report) return std::unexpected(std::move(report.error()));
  if (context.output.mode == output::Mode::Json) return context.emit(*report);
  if (auto written = context.out.write_all(report->text); !written) {
    return std::unexpected(exit::CliError::from_io(written.error()));
  }
  return {};
}

std::expected<void, exit::CliError> retry_handler(const cli::Matches& matches, module::Context& context);

constexpr SubCommand k_sub_commands[] = {
    {"policies", &policies_command, "state.policies", &emitting<&policies>},
    {"compile", &run_definition<state_run::RunKind::Compile>, "", &run_handler<state_run::RunKind::Compile>},
    {"run", &run_definition<state_run::RunKind::Run>, "", &run_handler<state_run::RunKind::Run>},
    {"seed", &run_definition<state_run::RunKind::Seed>, "", &run_handler<state_run::RunKind::Seed>},
    {"snapshot", &run_definition<state_run::RunKind::Snapshot>, "", &run_handler<state_run::RunKind::Snapshot>},
    {"build", &run_definition<state_run::RunKind::Build>, "", &run_handler<state_run::RunKind::Build>},
    {"test", &state_test::test_command, "", &state_test::test},
    {"plan", &state_plan::plan_command, "state.plan", &emitting<&state_plan::plan>},
    {"record", &state_plan::record_command, "state.record", &emitting<&state_plan::record>},
    {"history", &state_plan::history_command, "state.history", &history_handler},
    {"retry", &state_retry::retry_command, "", &retry_handler},
    {"explain", &explain_definition<Question::Explain>, "state.explain",
     &emitting<&explain_report<Question::Explain>>},
    {"why-build", &explain_definition<Question::WhyBuild>, "state.explain",
     &emitting<&explain_report<Question::WhyBuild>>},
    {"why-skip", &explain_definition<Question::WhySkip>, "state.explain",
     &emitting<&explain_report<Question::WhySkip>>},
    {"diff", &diff_command, "state.diff", &emitting<&state_explain::diff>},
    {"graph", &graph_command, "state.graph", &graph_handler},
    {"doctor", &state_doctor::doctor_command, "", &state_doctor::doctor},
    {"backup", &state_doctor::backup_command, "state.backup", &emitting<&state_doctor::backup>},
    {"reset", &state_doctor::reset_command, "state.reset", &emitting<&state_doctor::reset>},
    {"export", &state_export::export_command, "", &state_export::export_state},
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

// Runs the last kept command again: its rebuilt command line is parsed like a typed one with a
// fresh tree and run once more, with the retry set for --failed.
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
  if (!plan->retry) return State{}.run(*parsed, context);
  const std::optional<state_run::RunKind> kind = state_run::run_kind_from_name(sub->first);
  if (!kind) {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0002",
                                                fmt::format("`{}` can't be retried with --failed", shown)));
  }
  return state_run::run(*kind, *sub->second, context, &*plan->retry);
}

}  // namespace

std::span<const SubCommand> sub_commands() {
  return k_sub_commands;
}

exit::CliError missing_sub_command() {
  return planned::Planned({k_name, k_purpose, k_milestone}).failure();
}

cli::Command State::command() const {
  cli::Command command;
  command.name = std::string(k_name);
  command.about = fmt::format(
      "{} [preview: `run`, `plan`, `record`, `history`, `policies`, `doctor`, `retry`, `explain`, `diff`, `graph`, "
      "`export`; more in {}]",
      k_purpose, k_milestone);
  for (const SubCommand& entry : k_sub_commands) command.subcommand(entry.definition());
  // Last, the hidden catch-all: a word that names no sub-command takes it and every word after.
  const cli::Command catch_all = cli::any_words_command(std::string(k_name), "");
  for (const cli::Arg& argument : catch_all.args) command.arg(argument);
  return command;
}

std::expected<void, exit::CliError> State::run(const cli::Matches& matches, module::Context& context) const {
  const auto sub = matches.subcommand();
  const SubCommand* entry = sub ? find(sub->first) : nullptr;
  if (entry == nullptr) return std::unexpected(missing_sub_command());
  return entry->handler(*sub->second, context);
}

}  // namespace nuv_cli::commands::state
