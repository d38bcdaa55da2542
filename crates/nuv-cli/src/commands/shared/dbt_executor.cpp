#include <nuv_cli/commands/shared/dbt_executor.hpp>

namespace nuv_cli::commands {

nuv_provider_dbt::executor::DbtExecutor dbt_executor(const DbtSettings& settings) {
  nuv_provider_dbt::executor::DbtExecutor executor(settings.program.value, settings.target_dir.value,
                                                   nuv_provider_dbt::executor::DbtOutput::Capture);
  if (settings.project_dir) executor.project_dir = settings.project_dir->value;
  if (settings.profiles_dir) executor.profiles_dir = settings.profiles_dir->value;
  if (settings.profile) executor.profile = settings.profile->value;
  if (settings.target) executor.target = settings.target->value;
  return executor;
}

}  // namespace nuv_cli::commands
