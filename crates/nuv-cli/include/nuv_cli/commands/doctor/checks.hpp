#pragma once
// The doctor's catalogue of checks and the machinery that runs them: the fifteen entries in run
// order, the context every check reads (with the manifest, dbt's version and the target each
// computed at most once, on first need), the selection by --project and --provider, the provider
// a result is attributed to, and the prerequisite gates that turn a failed prerequisite into an
// unknown outcome. A check never fails the program: every problem becomes a `CheckResult`.

#include <nuv_cli/commands/shared/dbt_executor.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>

#include <nuv_provider_databricks/delta_versions.hpp>
#include <nuv_provider_dbt/artifacts/artifacts.hpp>
#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_core/diagnostic/health.hpp>
#include <nuv_core/state/target_identity.hpp>

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_config::load {
struct Loaded;
}

namespace nuv_cli::commands::doctor_checks {

using nuv_core::diagnostic::CheckCategory;
using nuv_core::diagnostic::CheckResult;

struct CheckSpec {
  std::string_view id;
  std::span<const std::string_view> providers;  // "dbt", "databricks", "sqlite"; possibly none
  CheckCategory category = CheckCategory::Config;
  bool required = false;
};

// The catalogue in run order (also the report order within a category).
extern const std::array<CheckSpec, 15> SPECS;

// The artifacts' load failure: the error's text and what to do about it.
struct ManifestFailure {
  std::string message;
  std::string hint;
};

namespace version_outcome {
struct CouldNotRun {
  std::string error;
};
struct NoVersion {};
}  // namespace version_outcome

// What `dbt --version` told.
using DbtVersionOutcome = std::variant<version_outcome::CouldNotRun, version_outcome::NoVersion,
                                       nuv_provider_dbt::version::DbtVersion>;

// What the checks of one doctor run read. The three lazy values are computed on first use and
// kept for the rest of the run.
class CheckContext {
 public:
  CheckContext(std::optional<module::ConfigFailure> config_failure,
               std::expected<DbtSettings, exit::CliError> settings, const nuv_config::load::Loaded& configuration,
               bool connect)
      : config_failure(std::move(config_failure)),
        settings(std::move(settings)),
        configuration(configuration),
        connect(connect) {}

  std::optional<module::ConfigFailure> config_failure;
  std::expected<DbtSettings, exit::CliError> settings;
  const nuv_config::load::Loaded& configuration;
  bool connect = false;

  // Each needs the settings; calling one when the settings failed is a programming error.
  [[nodiscard]] const std::expected<nuv_provider_dbt::artifacts::Artifacts, ManifestFailure>& manifest();
  [[nodiscard]] const DbtVersionOutcome& dbt_version();
  [[nodiscard]] const std::expected<nuv_core::state::TargetIdentity, std::string>& target();

 private:
  std::optional<std::expected<nuv_provider_dbt::artifacts::Artifacts, ManifestFailure>> manifest_;
  std::optional<DbtVersionOutcome> dbt_version_;
  std::optional<std::expected<nuv_core::state::TargetIdentity, std::string>> target_;
};

// The results of the selected checks, in catalogue order, each with its provider and required
// flag filled in.
[[nodiscard]] std::vector<CheckResult> run_checks(CheckContext& context, bool project_only,
                                                  std::optional<std::string_view> provider);

// One check's result, without provider and with required false.
[[nodiscard]] CheckResult run_check(CheckContext& context, const CheckSpec& spec);

// `config.load` (and `config.values` when `with_values`) on a fresh context when a configuration
// is given, then the settings listing of `config.resolution`; no providers, none required.
[[nodiscard]] std::vector<CheckResult> setup_checks(const nuv_config::load::Loaded* configuration,
                                                    const DbtSettings& settings, bool with_values);

// The table-version probe over a copy of the executor, for the adapter "databricks" only.
[[nodiscard]] std::optional<nuv_provider_databricks::delta_versions::DeltaVersions> delta_versions_for(
    const std::optional<std::string>& adapter_type, const nuv_provider_dbt::executor::DbtExecutor& executor);

// Every source of the manifest as the table-version probe asks for it: its id and its relation
// (the display name where the manifest names no relation).
[[nodiscard]] std::vector<nuv_sdk::contracts::changes::RequestedSource> delta_sources(
    const std::vector<nuv_provider_dbt::artifacts::ManifestNode>& nodes);

// A dbt unique id's short name: resource type and package dropped; a test keeps the rest up to
// its next "."; a source keeps the rest; any other node the part after the rest's last ".".
[[nodiscard]] std::string display_name(std::string_view unique_id);

}  // namespace nuv_cli::commands::doctor_checks
