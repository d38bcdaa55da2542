#pragma once
// `nuv state plan`: node by node, what a build would do (build or reuse) and why, from the
// artifacts, the source-freshness results and the scope's head snapshot. Runs no dbt command and
// records nothing. `make_plan` and `plan_selected` are the plan-making steps the run commands and
// the dashboard share.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include "commands/state/workspace.hpp"

#include <nuv_state/planner.hpp>

#include <nuv_sdk/contracts/state_store.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/target_identity.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_plan {

struct PlanReport {
  std::filesystem::path target_dir;
  std::filesystem::path state_db;
  std::string scope;
  std::optional<nuv_core::state::SnapshotId> based_on;  // the head compared with
  std::optional<nuv_core::state::TargetIdentity> recorded_target;
  std::optional<std::filesystem::path> sources_file;
  std::size_t build = 0;
  std::size_t reuse = 0;
  std::optional<std::string> dbt_command;  // "dbt build --select {names}"; none when nothing is built
  nuv_core::state::ExecutionPlan plan;
  std::vector<std::string> warnings;  // what the plan could not take into account

  static constexpr std::string_view k_command_id = "state.plan";
  [[nodiscard]] present::view::ViewNode view() const;
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const;
};

// A plan with what it was compared with.
struct MadePlan {
  nuv_core::state::ExecutionPlan plan;
  std::optional<nuv_core::state::SnapshotId> based_on;
  std::optional<nuv_core::state::TargetIdentity> recorded_target;
  std::vector<std::string> warnings;
};

struct SelectedPlan {
  nuv_core::state::ExecutionPlan plan;
  std::vector<std::string> warnings;
};

[[nodiscard]] cli::Command plan_command();

// The command's steps: settings, workspace, time, head (only when the database file exists; it
// is never created here), plan.
[[nodiscard]] std::expected<PlanReport, exit::CliError> plan(const cli::Matches& matches,
                                                             const module::Context& context);

// Compares the head's recorded target with the settings' target, then plans. A head recorded in
// another target is planned as if empty, so nothing in it is reused.
[[nodiscard]] std::expected<MadePlan, exit::CliError> make_plan(
    const Workspace& workspace, const DbtSettings& settings,
    const nuv_sdk::contracts::state_store::StoredSnapshot* head, const std::vector<std::string>& selectors,
    nuv_core::state::Timestamp now);

// Selects ("NUV-E0203", status 2) and plans ("NUV-E0202"), with the warnings about the sources.
[[nodiscard]] std::expected<SelectedPlan, exit::CliError> plan_selected(
    const Workspace& workspace, const nuv_sdk::contracts::state_store::StoredSnapshot* head,
    const std::vector<std::string>& selectors, nuv_core::state::Timestamp now,
    const nuv_state::planner::PlanOptions& flags);

}  // namespace nuv_cli::commands::state_plan
