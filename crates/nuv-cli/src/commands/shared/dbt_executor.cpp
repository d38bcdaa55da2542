/*
 * Turns resolved dbt settings into an executor and checks that the dbt program can be started.
 * Both functions read the same `settings.program`, but neither calls the other, so a caller that
 * wants the NUV-E0404 error with its install hint has to run the check itself.
 */
#include <nuv_cli/commands/shared/dbt_executor.hpp>

#include <nuv_cli/present/path_text.hpp>

#include <nuv_provider_dbt/executor/process.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands {

nuv_provider_dbt::executor::DbtExecutor dbt_executor(const DbtSettings& settings) {
  nuv_provider_dbt::executor::DbtExecutor executor(settings.program.value, settings.target_dir.value,
                                                   nuv_provider_dbt::executor::DbtOutput::Capture);
  // Only the optional settings that were resolved are copied; an unset one leaves the executor's
  // own initial value in place.
  if (settings.project_dir) executor.project_dir = settings.project_dir->value;
  if (settings.profiles_dir) executor.profiles_dir = settings.profiles_dir->value;
  if (settings.profile) executor.profile = settings.profile->value;
  if (settings.target) executor.target = settings.target->value;
  return executor;
}

std::expected<void, exit::CliError> check_dbt_program(const DbtSettings& settings) {
  const std::filesystem::path program(settings.program.value);
  auto found = nuv_provider_dbt::executor::process::check_program(program.native());
  if (found) return {};
  return std::unexpected(
      exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404",
                           fmt::format("couldn't start `{}`: {}", present::path_text(program), found.error().message()))
          .with_hint(std::string(k_install_dbt_hint)));
}

}  // namespace nuv_cli::commands
