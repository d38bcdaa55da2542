/*
 * Declares the shared options of the state sub-commands and reads `--now` and `--lock-wait` back
 * from the parsed matches. Both functions that offer --state-db build it through one helper, so
 * its name and default agree and only the help text differs. `state_args` adds neither --now nor
 * --lock-wait: a command that calls `now_option` or `lock_wait_of` registers that option itself,
 * as `plan_command` does with --now.
 */
#include "commands/state/options.hpp"

#include <limits>
#include <string>

namespace nuv_cli::commands::state_plan {

namespace {

using cli::long_option;

cli::Arg state_db(std::string help) {
  cli::Arg arg = long_option("state-db", "PATH", std::move(help));
  arg.default_value = ".nuv/state.db";
  return arg;
}

}  // namespace

// Only --artifacts and --state-db get a default value here. The other defaults, such as
// `<project-dir>/target`, stand in the help text alone, so whoever reads the matches has to fill
// them in.
cli::Command state_args(cli::Command command, StateDbUse use) {
  cli::Arg target_dir = long_option("target-dir", "DIR", "dbt target directory [default: <project-dir>/target]");
  target_dir.env = "DBT_TARGET_PATH";
  command.arg(std::move(target_dir));

  cli::Arg project_dir =
      long_option("project-dir", "DIR", "dbt's --project-dir: the dbt project, whose target directory NUV reads [default: .]");
  project_dir.env = "DBT_PROJECT_DIR";
  command.arg(std::move(project_dir));

  cli::Arg artifacts = long_option("artifacts", "FORMAT", "dbt artifacts to read");
  artifacts.possible_values = {{"auto", "manifest.json, else the dbt Information Schema"},
                               {"json", "manifest.json only"},
                               {"info-schema", "the dbt Information Schema (Parquet) only"}};
  artifacts.default_value = "auto";
  command.arg(std::move(artifacts));

  // `use` picks the help text and nothing else; the command's own code has to keep the promise not
  // to create or change the database.
  command.arg(state_db(use == StateDbUse::Records ? "SQLite state database (created if missing) [config: state.db]"
                                                  : "SQLite state database to read; never created or changed "
                                                    "[config: state.db]"));
  command.arg(long_option("environment", "NAME",
                     "Keep separate state per environment, e.g. dev and prod [config: state.environment; default: the "
                     "dbt target, else `default`]"));

  cli::Arg target = long_option("target", "NAME", "dbt's --target (the profile output to use); also the default environment");
  target.env = "DBT_TARGET";
  command.arg(std::move(target));

  command.arg(long_option("sources", "PATH", "`dbt source freshness` results [default: <target-dir>/sources.json, if present]"));
  return command;
}

cli::Command state_db_arg(cli::Command command) {
  command.arg(state_db("SQLite state database [config: state.db]"));
  return command;
}

// Without --now each call reads the clock afresh, so a command should call this once and pass the
// result on.
std::expected<nuv_core::state::Timestamp, exit::CliError> now_option(const cli::Matches& matches) {
  const std::optional<std::string_view> given = matches.get_one("now");
  if (!given) return nuv_core::state::Timestamp::now();
  auto parsed = nuv_core::state::Timestamp::parse(*given);
  if (!parsed) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0403", nuv_core::state::to_string(parsed.error())));
  }
  return *parsed;
}

// The largest wait, 4,294,967,295 seconds, is about 4.29e18 nanoseconds, below the 9.22e18 a
// signed 64-bit count can hold.
cli::Arg lock_wait_arg(std::string_view help, std::uint64_t default_seconds) {
  cli::Arg lock_wait = cli::long_option("lock-wait", "SECONDS", std::string(help));
  lock_wait.hidden = true;
  // Seconds that still fit the clock's nanoseconds.
  lock_wait.max_value = std::numeric_limits<std::uint32_t>::max();
  lock_wait.default_value = std::to_string(default_seconds);
  return lock_wait;
}

// Pass the same default as to `lock_wait_arg`, or the value used here may differ from the declared
// one.
std::uint64_t lock_wait_of(const cli::Matches& matches, std::uint64_t default_seconds) {
  const std::optional<std::string_view> given = matches.get_one("lock-wait");
  if (!given) return default_seconds;
  // The parser has checked it is a whole number within the option's bound.
  return std::stoull(std::string(*given));
}

}  // namespace nuv_cli::commands::state_plan
