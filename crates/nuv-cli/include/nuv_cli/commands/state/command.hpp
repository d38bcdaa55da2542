#pragma once
// The `state` command: plans, runs, records and inspects builds from recorded state. Its twenty
// sub-commands are one table, each with its definition, the command id under which its report is
// emitted here (none when its handler emits its own) and its handler. A word that names no
// sub-command, and every word after it, goes to the hidden `args`, and the command then answers
// that it isn't implemented yet. `policies`, the freshness policies as read from the artifacts,
// lives here too.

#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_core/freshness/policy.hpp>
#include <nuv_core/json/writer.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::artifacts {
struct DbtError;
struct ManifestNode;
}  // namespace nuv_provider_dbt::artifacts

namespace nuv_cli::commands::state {

using Handler = std::expected<void, exit::CliError> (*)(const cli::Matches& matches, module::Context& context);

struct SubCommand {
  std::string_view name;
  cli::Command (*definition)();
  std::string_view command_id;  // the id its report is emitted under here; empty when the handler emits
  Handler handler;
};

// Every sub-command in the order `nuv state --help` lists them.
[[nodiscard]] std::span<const SubCommand> sub_commands();

// The name, purpose and milestone `state` is announced with.
inline constexpr std::string_view k_name = "state";
inline constexpr std::string_view k_purpose = "Plan and run only what needs to run, with explanations";
inline constexpr std::string_view k_milestone = "M1 State MVP (v0.0.1)";

// "`nuv state` is not implemented yet" with the milestone hint, NUV-E0003, status 3.
[[nodiscard]] exit::CliError missing_sub_command();

class State final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return std::string(k_name); }
  [[nodiscard]] std::optional<std::string_view> passthrough_arg() const override { return "args"; }
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

// One model's (or snapshot's) freshness policy.
struct PolicyEntry {
  std::string unique_id;
  std::string lag_tolerance;  // the tolerated lag as a short duration, such as 45m
  nuv_core::freshness::FreshnessPolicy policy;
  bool reuse_allowed = true;
};

struct SourceEntry {
  std::string unique_id;
  nuv_core::freshness::LoadedAt loaded_at;
};

struct PoliciesReport {
  std::filesystem::path target_dir;
  bool uses_dbt_state = false;
  std::vector<PolicyEntry> models;   // unique-id order
  std::vector<SourceEntry> sources;  // unique-id order; empty with --model

  static constexpr std::string_view k_command_id = "state.policies";
  [[nodiscard]] present::view::ViewNode view() const;
  // {target_dir, uses_dbt_state, models, sources}; a model's policy fields inline.
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return {target_dir}; }
};

[[nodiscard]] cli::Command policies_command();

// `state policies`: reads only the artifacts; --model keeps the entries whose unique id or short
// name (a versioned model's "{name}.v{N}") it is, and fails ("NUV-E0203") when none is.
[[nodiscard]] std::expected<PoliciesReport, exit::CliError> policies(const cli::Matches& matches,
                                                                     const module::Context& context);
// The same report from the manifest's nodes read already (those of `target_dir`), for a caller
// that keeps the artifacts it read (`nuv mcp`).
[[nodiscard]] std::expected<PoliciesReport, exit::CliError> policies_of(
    const std::filesystem::path& target_dir, const std::vector<nuv_provider_dbt::artifacts::ManifestNode>& nodes,
    std::optional<std::string_view> model);
// The NUV-E0201 error of artifacts `state policies` can't read.
[[nodiscard]] exit::CliError unreadable_policy_artifacts(const nuv_provider_dbt::artifacts::DbtError& error);

// "dbt State default", "NUV default", or the configured settings joined with ", ".
[[nodiscard]] std::string policy_origin_text(const PolicyEntry& entry);

}  // namespace nuv_cli::commands::state
