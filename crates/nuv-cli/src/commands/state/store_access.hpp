#pragma once
// How the state commands reach the state database: one mapping of store errors to command
// errors, opening the database for writing, and reading a scope's head. Store operations are
// plain synchronous calls (see nuv_sdk/provider.hpp), so each runs on the command's thread and
// returns before the next one starts.

#include <nuv_cli/exit.hpp>

#include <nuv_sdk/contracts/state_store.hpp>
#include <nuv_sdk/error.hpp>
#include <nuv_store_sqlite/store.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>

namespace nuv_cli::commands::state_plan {

// The command error for a store error, exit status 1, message the error's text: a commit that
// lost the parent check is "NUV-E0402" (callers add their hint), a database that can't be read
// "NUV-E0405" with the hint to run `nuv state doctor`, everything else "NUV-E0401".
[[nodiscard]] exit::CliError store_error(const nuv_sdk::error::ProviderError& error);

// Opens the state database at the path for writing, creating and migrating it when needed. A
// failure other than an unreadable database gets the hint "check `--state-db {path}`". A request
// of `stop` ends the store's waits for another process's write at once (they fail as busy).
[[nodiscard]] std::expected<nuv_store_sqlite::SqliteStateStore, exit::CliError> open_store_at(
    const std::filesystem::path& state_db, std::stop_token stop = {});

// The state database at the path when it is there, opened as `open_store_at` opens it; none
// when there is none, for a command that opens it before dbt runs, so that one it can't use (of a
// newer schema, damaged) is refused with nothing run.
[[nodiscard]] std::expected<std::optional<nuv_store_sqlite::SqliteStateStore>, exit::CliError> open_existing_store(
    const std::filesystem::path& state_db, std::stop_token stop = {});

// The scope's head snapshot with its id; none when the scope has no head.
[[nodiscard]] std::expected<std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>, exit::CliError>
latest_snapshot_of(const nuv_sdk::contracts::state_store::StateStore& store,
                   const nuv_sdk::contracts::state_store::StateScope& scope);

}  // namespace nuv_cli::commands::state_plan
