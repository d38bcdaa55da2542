#pragma once
// The dbt settings a run works with: the rows its report lists with where each came from, the
// refusal of dbt environment variables that would change what dbt builds, the warnings about
// those NUV overrides, and the check that artifacts used as they are (--no-compile) were compiled
// with the same --vars.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>

#include "commands/state/run/report.hpp"

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_core/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_run {

// The one answer of --full-refresh and DBT_FULL_REFRESH, for the plan, the request and the report.
struct FullRefresh {
  bool on = false;
  bool from_variable = false;  // DBT_FULL_REFRESH said "true" and the flag wasn't given
  friend bool operator==(const FullRefresh&, const FullRefresh&) = default;
};

// Off for sub-commands without the option.
[[nodiscard]] FullRefresh full_refresh_of(const cli::Matches& matches);

// The rows in order: program (unless the default), target, profile, profiles_dir, project_dir
// (each when set), vars (its value withheld), target_dir, full_refresh (when on).
[[nodiscard]] std::vector<DbtSetting> setting_rows(const cli::Matches& matches, const DbtSettings& settings);

// The rows, after logging them and checking dbt's environment: a refused variable that is set
// fails ("NUV-E0403", status 2); each variable NUV overrides adds its warning. With --no-compile
// the vars `run_results.json` recorded are compared with --vars.
[[nodiscard]] std::expected<std::vector<DbtSetting>, exit::CliError> dbt_settings(
    const cli::Matches& matches, const DbtSettings& settings, const nuv_provider_dbt::executor::DbtExecutor& executor,
    std::vector<std::string>& warnings);

// Refuses dbt environment variables that change what dbt builds ("NUV-E0403", status 2, naming
// every refused variable set); appends one warning per variable NUV overrides.
[[nodiscard]] std::expected<void, exit::CliError> check_dbt_env(const nuv_provider_dbt::executor::DbtExecutor& executor,
                                                                std::vector<std::string>& warnings);

// The warning when the artifacts were compiled with other vars than this run passes, or none.
// `recorded` is what dbt recorded (absent or an empty object counts as none); `given` is --vars,
// which is compared only when it reads as JSON (YAML that isn't JSON can't be compared, so no
// warning is given).
[[nodiscard]] std::optional<std::string> vars_warning(std::string_view target_dir,
                                                      const std::optional<nuv_core::json::Object>& recorded,
                                                      const std::optional<std::string>& given);

}  // namespace nuv_cli::commands::state_run
