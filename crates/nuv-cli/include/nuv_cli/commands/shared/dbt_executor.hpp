#pragma once
// The one dbt executor every command that runs dbt starts from (the state commands and the
// doctor's checks): made from the resolved dbt settings alone.

#include <nuv_cli/commands/shared/dbt_settings.hpp>

#include <nuv_provider_dbt/executor/executor.hpp>

namespace nuv_cli::commands {

// A dbt executor for the settings' program and target directory, with the project directory,
// profiles directory, profile and target when set; output captured, nothing else set.
[[nodiscard]] nuv_provider_dbt::executor::DbtExecutor dbt_executor(const DbtSettings& settings);

}  // namespace nuv_cli::commands
