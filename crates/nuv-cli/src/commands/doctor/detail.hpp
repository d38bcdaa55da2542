#pragma once
// The doctor's checks, one function each, and the helpers they share. Private to the doctor.

#include <nuv_cli/commands/doctor/checks.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::commands::doctor_checks::detail {

using nuv_core::diagnostic::Evidence;
using nuv_core::diagnostic::Status;

[[nodiscard]] CheckResult outcome(Status status, std::optional<std::string_view> code, std::string message);
[[nodiscard]] Evidence item(std::string key, std::string value, std::optional<std::string> source = std::nullopt);
// The setting's name, value and origin label.
[[nodiscard]] Evidence setting_item(std::string key, const Resolved& setting);
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// Gates: the not-checked (or skipped) outcome when the gate fails, none when it passes.
[[nodiscard]] std::optional<CheckResult> gate_config_load(CheckContext& context);
[[nodiscard]] std::optional<CheckResult> gate_resolution(CheckContext& context);
[[nodiscard]] std::optional<CheckResult> gate_manifest(CheckContext& context);
[[nodiscard]] std::optional<CheckResult> gate_dbt(CheckContext& context);
[[nodiscard]] std::optional<CheckResult> gate_live(CheckContext& context);

[[nodiscard]] CheckResult config_load(CheckContext& context);
[[nodiscard]] CheckResult config_values(CheckContext& context);
[[nodiscard]] CheckResult config_resolution(CheckContext& context);
[[nodiscard]] CheckResult project_dbt_project(CheckContext& context);
[[nodiscard]] CheckResult project_manifest(CheckContext& context);
[[nodiscard]] CheckResult project_name(CheckContext& context);
[[nodiscard]] CheckResult project_freshness(CheckContext& context);
[[nodiscard]] CheckResult tools_dbt(CheckContext& context);
[[nodiscard]] CheckResult tools_adapter(CheckContext& context);
[[nodiscard]] CheckResult target_identity(CheckContext& context);
[[nodiscard]] CheckResult state_store_database(CheckContext& context);
[[nodiscard]] CheckResult capabilities_relation_existence(CheckContext& context);
[[nodiscard]] CheckResult capabilities_relation_versions(CheckContext& context);
[[nodiscard]] CheckResult connectivity_relations(CheckContext& context);
[[nodiscard]] CheckResult connectivity_table_versions(CheckContext& context);

// The settings listing of `config.resolution` for resolved settings.
[[nodiscard]] CheckResult settings_listing(const DbtSettings& settings);

}  // namespace nuv_cli::commands::doctor_checks::detail
