#pragma once
// The one dbt executor every command that runs dbt starts from (the state commands and the
// doctor's checks): made from the resolved dbt settings alone, and the check that its program can
// be started at all.

#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>

#include <nuv_provider_dbt/executor/executor.hpp>

#include <expected>
#include <string_view>

namespace nuv_cli::commands {

// A dbt executor for the settings' program and target directory, with the project directory,
// profiles directory, profile and target when set; output captured, nothing else set.
[[nodiscard]] nuv_provider_dbt::executor::DbtExecutor dbt_executor(const DbtSettings& settings);

// What to do when dbt can't be run at all.
inline constexpr std::string_view k_install_dbt_hint =
    "install dbt-core with your adapter (`pip install dbt-core dbt-<adapter>`), or point NUV at it with --dbt or the "
    "dbt provider's `program` setting";

// Refuses the settings' dbt program when it can't be started (none of that name on the search path, or a path
// that isn't an executable file), before anything runs: "couldn't start `{}`: {}" (NUV-E0404,
// status 1, the program and the operating system's error) with `k_install_dbt_hint`.
[[nodiscard]] std::expected<void, exit::CliError> check_dbt_program(const DbtSettings& settings);

}  // namespace nuv_cli::commands
