/*
 * Makes the dbt calls that come before planning and turns a failure of either into a command error
 * with a hint on how to go on. prepare_artifacts also decides whether source-freshness results may
 * be read and reports that in skip_sources.
 */
#include "commands/state/run/prepare.hpp"

#include "commands/state/run/log_target.hpp"

#include <nuv_core/log/hook.hpp>

namespace nuv_cli::commands::state_run {

namespace {

// Both calls share the exit code and error code; only the hint tells the user which step to
// repair.
exit::CliError dbt_error(const nuv_sdk::error::ProviderError& error, std::string hint) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404", nuv_sdk::error::to_string(error))
      .with_hint(std::move(hint))
      .from_dbt();
}

}  // namespace

std::expected<Prepared, exit::CliError> prepare_artifacts(const cli::Matches& matches,
                                                          const nuv_provider_dbt::executor::DbtExecutor& executor,
                                                          std::vector<std::string>& warnings) {
  if (matches.get_flag("no-compile")) {
    // Only a --sources typed on the command line counts: a value from elsewhere would read the
    // same stale file that --no-compile leaves alone.
    return Prepared{std::nullopt, matches.value_source("sources") != cli::ValueSource::CommandLine};
  }
  const bool measure = !matches.get_flag("no-source-freshness");
  auto prepared = executor.prepare(nuv_sdk::contracts::executor::PrepareOptions{measure});
  if (!prepared) {
    return std::unexpected(
        dbt_error(prepared.error(),
                  "fix the project so `dbt compile` succeeds, or plan from existing artifacts with --no-compile"));
  }
  // The notes are copied, not moved, so the returned report still holds them too.
  warnings.insert(warnings.end(), prepared->notes.begin(), prepared->notes.end());
  // True only when measuring was asked for and gave no new results. With --no-source-freshness
  // `measure` is false, so existing results may still be read.
  const bool skip_sources = measure && !prepared->source_results_new;
  return Prepared{std::move(*prepared), skip_sources};
}

std::expected<nuv_core::state::TargetIdentity, exit::CliError> target_identity(
    const nuv_provider_dbt::executor::DbtExecutor& executor) {
  auto identity = executor.target_identity();
  if (!identity) {
    return std::unexpected(dbt_error(
        identity.error(), "NUV keeps state per target, so it needs dbt to render the profile; check `dbt debug`"));
  }
  const std::string text = nuv_core::state::to_string(*identity);
  nuv_core::log::event(nuv_core::log::Level::Info, k_log_target, "dbt target", {{"target", text}});
  // Dereferencing yields an lvalue, so without the move the identity would be copied into the
  // result.
  return std::move(*identity);
}

}  // namespace nuv_cli::commands::state_run
