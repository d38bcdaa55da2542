/*
 * Builds the command-line definitions of the five run kinds by layering option groups. run_command
 * starts from the shared state options, passes the result through run_args, which itself calls
 * dbt_args, and then adds what depends on the kind. Each group function takes the command by value
 * and gives it back, so a caller must go on with the returned command. The ids given here are also
 * the keys for reading the matches, as prepare_artifacts does with `no-compile`, so renaming one
 * means changing its readers too.
 */
#include "commands/state/run/options.hpp"

#include "commands/state/options.hpp"
#include "commands/state/run_lock.hpp"

#include "commands/state/options.hpp"

namespace nuv_cli::commands::state_run {

namespace {

using cli::long_flag;
using cli::long_option;

// Build leaves the switch and shares the final return with a value that has no case, just as in
// name_of, so name and description stay in step.
std::string_view about_of(RunKind kind) {
  switch (kind) {
    case RunKind::Compile:
      return "Measure sources and compile with dbt, then show what would be built and why; builds nothing";
    case RunKind::Run:
      return "Build the models that need building (`dbt run`), and record what succeeded";
    case RunKind::Seed:
      return "Load the seeds that need loading (`dbt seed`), and record what succeeded";
    case RunKind::Snapshot:
      return "Take the snapshots that need taking (`dbt snapshot`), and record what succeeded";
    case RunKind::Build:
      break;
  }
  return "Build and test what needs building: models, seeds and snapshots (`dbt build`), and record what succeeded";
}

// Append collects the value of each occurrence: `--select a --select b` considers both a and b,
// where a plain option holds a single value.
cli::Arg repeatable(std::string id, std::string value_name, std::string help) {
  cli::Arg arg = long_option(std::move(id), std::move(value_name), std::move(help));
  arg.action = cli::ArgAction::Append;
  return arg;
}

cli::Arg types_arg(std::string id, std::string help, bool with_test) {
  cli::Arg arg = repeatable(std::move(id), "TYPE", std::move(help));
  arg.possible_values = {{"model", ""}, {"seed", ""}, {"snapshot", ""}};
  // `test` is offered only where the caller asks for it: tests can be excluded from a build, but
  // they aren't a node type to pick by itself.
  if (with_test) arg.possible_values.push_back({"test", ""});
  return arg;
}

}  // namespace

cli::Command dbt_args(cli::Command command) {
  cli::Arg program = long_option("dbt", "PROGRAM", "The dbt executable");
  program.default_value = "dbt";
  command.arg(std::move(program));
  cli::Arg profiles = long_option("profiles-dir", "DIR", "dbt's --profiles-dir");
  profiles.env = "DBT_PROFILES_DIR";
  command.arg(std::move(profiles));
  // The id differs from dbt's own option name because `--profile` already belongs to NUV and picks
  // something else.
  cli::Arg profile =
      long_option("dbt-profile", "NAME",
                  "dbt's --profile: the profile in profiles.yml to use instead of the project's (NUV's own "
                  "--profile picks its configuration)");
  profile.env = "DBT_PROFILE";
  command.arg(std::move(profile));
  command.arg(
      long_option("vars", "YAML",
                  "dbt's --vars, e.g. '{region: eu}'; passed to every dbt command NUV runs, so the plan and the "
                  "build see the same values"));
  cli::Arg output = long_option("dbt-output", "WHERE",
                                "Where dbt's own output goes: shown on stderr, or captured and shown only on failure");
  // Restricting the values here means that a handler has just these two to tell apart, and the
  // default below makes `stderr` the answer when the option isn't given.
  output.possible_values = {{"stderr", ""}, {"capture", ""}};
  output.default_value = "stderr";
  command.arg(std::move(output));
  return command;
}

cli::Command run_args(cli::Command command) {
  cli::Arg select =
      repeatable("select", "SPEC",
                 "Only consider these nodes: `name`, `+name` (with ancestors), `name+` (with descendants); repeatable");
  select.short_name = 's';
  command.arg(std::move(select));
  command.arg(repeatable("exclude", "SPEC",
                         "Leave these nodes out (same syntax as --select); they keep their last state; repeatable"));
  command.arg(long_flag("no-compile",
                        "Use the artifacts already in the target directory instead of running `dbt compile` first. "
                        "Sources aren't measured either: only --sources is read"));
  command = dbt_args(std::move(command));
  cli::Arg passed;
  passed.id = "dbt-args";
  passed.value_name = "DBT_ARGS";
  passed.help =
      "After `--`: options passed to dbt as they are, e.g. `-- --threads 8`. Selection and artifact options are "
      "refused";
  // These settings make the argument take the words after `--`, so `-- --threads 8` hands over
  // `--threads` and `8` for dbt instead of having them read as options of this command.
  passed.trailing = true;
  passed.last = true;
  command.arg(state_plan::lock_wait_arg("How long to wait for another nuv run on the same state database",
                                        state_plan::k_default_run_lock_wait));
  command.arg(state_plan::lock_dir_arg());
  command.arg(state_plan::no_lock_arg());
  command.arg(std::move(passed));
  return command;
}

cli::Arg no_source_freshness_arg() {
  return long_flag("no-source-freshness",
                   "Don't run `dbt source freshness` first; use --sources or an existing sources.json");
}

cli::Command run_command(RunKind kind) {
  cli::Command command;
  command.name = std::string(name_of(kind));
  command.about = std::string(about_of(kind));
  // `compile` builds and records nothing.
  command = run_args(state_plan::state_args(
      std::move(command), kind == RunKind::Compile ? state_plan::StateDbUse::Reads : state_plan::StateDbUse::Records));
  // Added here and not in run_args, so that another command can use that group without this
  // option.
  command.arg(no_source_freshness_arg());
  // Compile never builds or records, so a dry run would have nothing to leave out.
  if (kind != RunKind::Compile) command.arg(long_flag("dry-run", "Prepare and plan, but build and record nothing"));
  // The option concerns incremental models and seeds, so it goes to the kinds that build either:
  // run for models, seed for seeds, and build for both.
  if (kind == RunKind::Run || kind == RunKind::Seed || kind == RunKind::Build) {
    cli::Arg refresh =
        long_flag("full-refresh",
                  "Rebuild the selected incremental models and seeds from scratch, even if unchanged, as "
                  "dbt's --full-refresh does");
    refresh.env = "DBT_FULL_REFRESH";
    command.arg(std::move(refresh));
  }
  // Run, seed and snapshot each build one type already; only build mixes them, so only there is a
  // filter by type useful.
  if (kind == RunKind::Build) {
    command.arg(
        types_arg("resource-type", "Only build nodes of this type; the others stay to build; repeatable", false));
    command.arg(types_arg("exclude-resource-type",
                          "Leave this type out: `test` builds without tests (unit tests too); a node type stays to "
                          "build; repeatable",
                          true));
  }
  return command;
}

// The order and the set both come from k_run_kinds. A kind added there gets its command here
// without further change, but needs its own case in name_of first, or two commands would be called
// `build`.
std::vector<cli::Command> state_commands() {
  std::vector<cli::Command> commands;
  for (const RunKind kind : k_run_kinds) commands.push_back(run_command(kind));
  return commands;
}

}  // namespace nuv_cli::commands::state_run
