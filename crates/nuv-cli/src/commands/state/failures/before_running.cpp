#include "commands/state/failures/failures.hpp"

#include <fmt/format.h>

#include <system_error>

namespace nuv_cli::commands::failures {

std::optional<nuv_core::failure::ErrorExplanation> explain_before_running(
    const exit::CliError& error, const DbtSettings& settings, const nuv_config::load::Loaded& configuration,
    std::chrono::system_clock::time_point started, std::string_view shown) {
  if (!error.dbt_failure) return std::nullopt;
  FailureContext context;
  context.project_dir = project_dir(settings);
  context.target_dir = settings.target_dir.value;
  context.state_db = settings.state_db.value;
  context.settings = &settings;
  context.configuration = &configuration;

  // A manifest written since the command started is this run's (dbt compile got that far);
  // an older one, or one whose time can't be read, is what the project was before.
  std::optional<nuv_provider_dbt::artifacts::Manifest> manifest;
  bool this_run = false;
  const std::filesystem::path path = context.target_dir / "manifest.json";
  std::error_code failed;
  if (std::filesystem::exists(path, failed)) {
    const auto modified = std::filesystem::last_write_time(path, failed);
    this_run = !failed && std::chrono::file_clock::to_sys(modified) >= started;
    if (auto read = nuv_provider_dbt::artifacts::Manifest::read(path)) manifest = std::move(*read);
  }
  if (manifest) {
    if (this_run) {
      context.manifest = &*manifest;
      context.manifest_is_this_run = true;
    } else {
      context.earlier_manifest = &*manifest;
    }
  }
  if (!shown.empty()) return explain_project_failure(fmt::format("{}:\n{}", error.message, shown), context);
  return explain_project_failure(error.message, context);
}

}  // namespace nuv_cli::commands::failures
