#pragma once
// The command lines of `nuv state compile`, `run`, `seed`, `snapshot` and `build`, and the option
// groups `state test` and `state export` share with them.

#include <nuv_cli/cli/command.hpp>

#include "commands/state/run/kind.hpp"

#include <vector>

namespace nuv_cli::commands::state_run {

// The sub-command of one kind: the shared state options, `run_args`, --no-source-freshness, then
// --dry-run (all but compile), --full-refresh (run, seed, build; DBT_FULL_REFRESH), and the type
// options (build).
[[nodiscard]] cli::Command run_command(RunKind kind);
// The five definitions in the order compile, run, seed, snapshot, build.
[[nodiscard]] std::vector<cli::Command> state_commands();
// --select, --exclude, --no-compile, `dbt_args`, and the words after `--` for dbt.
[[nodiscard]] cli::Command run_args(cli::Command command);
[[nodiscard]] cli::Arg no_source_freshness_arg();
// --dbt, --profiles-dir, --dbt-profile, --vars and --dbt-output.
[[nodiscard]] cli::Command dbt_args(cli::Command command);

}  // namespace nuv_cli::commands::state_run
