#pragma once
// The dbt calls a run makes before it plans: preparing the artifacts (`dbt source freshness`,
// then `dbt compile`) and asking dbt which target it builds in. Their failures are dbt's
// ("NUV-E0404", marked `dbt_failure`), so the run commands can explain them from dbt's output.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_sdk/contracts/executor.hpp>

#include <nuv_core/state/target_identity.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {

struct Prepared {
  std::optional<nuv_sdk::contracts::executor::Preparation> report;  // none with --no-compile
  // Read no source-freshness results: with --no-compile unless --sources was typed, or when
  // sources were to be measured and weren't, so a stale `sources.json` isn't taken for new.
  bool skip_sources = false;
};

// Runs dbt's preparation unless --no-compile (measuring sources unless --no-source-freshness);
// its warnings are appended to `warnings`.
[[nodiscard]] std::expected<Prepared, exit::CliError> prepare_artifacts(
    const cli::Matches& matches, const nuv_provider_dbt::executor::DbtExecutor& executor,
    std::vector<std::string>& warnings);

// The target dbt builds in, logged as "dbt target".
[[nodiscard]] std::expected<nuv_core::state::TargetIdentity, exit::CliError> target_identity(
    const nuv_provider_dbt::executor::DbtExecutor& executor);

}  // namespace nuv_cli::commands::state_run
