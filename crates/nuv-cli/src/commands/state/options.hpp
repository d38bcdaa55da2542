#pragma once
// The options the `state` sub-commands share. Those that read a project name the dbt project and
// target directory, the artifacts and source-freshness results to read, the state database and
// the environment; the maintenance commands take only the state database. `resolve_dbt_settings`
// turns the parsed options and the configuration into `DbtSettings`.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>

#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace nuv_cli::commands::state_plan {

// What a command does with the state database, as its --state-db help says.
enum class StateDbUse : std::uint8_t {
  Reads,    // reads it where it exists; never creates or changes it
  Records,  // records into it, creating it when missing
};

// Adds --target-dir, --project-dir, --artifacts, --state-db, --environment, --target and
// --sources, in this order.
[[nodiscard]] cli::Command state_args(cli::Command command, StateDbUse use);

// Adds --state-db alone.
[[nodiscard]] cli::Command state_db_arg(cli::Command command);

// The time a command works as of: --now read as RFC 3339 text (a value that isn't is
// "NUV-E0403", status 2, with the parser's message), else the current time.
[[nodiscard]] std::expected<nuv_core::state::Timestamp, exit::CliError> now_option(const cli::Matches& matches);

// --lock-wait SECONDS, hidden, with its help text and default: how long a command waits for a
// lock another process holds.
[[nodiscard]] cli::Arg lock_wait_arg(std::string_view help, std::uint64_t default_seconds);

// The --lock-wait value, or `default_seconds` when it is absent.
[[nodiscard]] std::uint64_t lock_wait_of(const cli::Matches& matches, std::uint64_t default_seconds);

}  // namespace nuv_cli::commands::state_plan
