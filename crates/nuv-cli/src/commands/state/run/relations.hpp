#pragma once
// Before reusing a build, ask the warehouse (through dbt) whether the tables of the nodes the plan
// would reuse are still there, and write each answer into the planner's nodes, where it becomes
// evidence or a reason to build. An executor that can't answer such questions makes reuse trust
// the last recorded build, with one warning. The warehouse is asked at most once per run, and
// only about reuse candidates.

#include <nuv_cli/exit.hpp>

#include <nuv_state/planner.hpp>
#include <nuv_state/project.hpp>

#include <nuv_sdk/contracts/relations.hpp>
#include <nuv_sdk/contracts/state_store.hpp>
#include <nuv_sdk/provider.hpp>

#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {

// Whose tables are asked about: those the plan would reuse (a run), or those a deferred run would
// point at (`state export`). It words the warnings.
enum class RelationPurpose : std::uint8_t { Reuse, BuiltHere };

// The answers of a check, by node id; none when the relations weren't checked at all.
using RelationAnswers = std::optional<std::map<std::string, nuv_state::RelationCheck, std::less<>>>;

// Chooses between asking the warehouse and trusting recorded builds by the executor's
// capabilities; asks about `queries` (nothing is run for none). A failed check is a warning, and
// every queried node it didn't report on is unverified.
[[nodiscard]] std::expected<RelationAnswers, exit::CliError> verify_relations(
    const nuv_sdk::provider::Provider& provider, const nuv_sdk::contracts::relations::RelationInspector& inspector,
    const std::vector<nuv_sdk::contracts::executor::RequestedNode>& queries, RelationPurpose purpose,
    std::vector<std::string>& warnings);

// Checks the reuse candidates of `base` and writes the answers into the project's nodes; returns
// `options` with `relations_checked` set when the warehouse was asked. Planner errors are
// "NUV-E0202".
[[nodiscard]] std::expected<nuv_state::planner::PlanOptions, exit::CliError> check_relations(
    nuv_state::Project& project, const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>& base,
    const nuv_sdk::provider::Provider& provider, const nuv_sdk::contracts::relations::RelationInspector& inspector,
    nuv_core::state::Timestamp now, nuv_state::planner::PlanOptions options, std::vector<std::string>& warnings);

// What `reusable_head` gives: the base to plan and record against, and whether the recorded
// target differs from dbt's.
struct ReusableHead {
  nuv_sdk::contracts::state_store::StoredSnapshot base;  // the head, or its emptied copy (same id)
  bool target_changed = false;
};

// The head as it may be reused in dbt's current target: unchanged when it records that same
// target (all six fields), else emptied of its nodes and sources, with one warning saying why.
// None without a head.
[[nodiscard]] std::optional<ReusableHead> reusable_head(
    const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>& head,
    const std::optional<nuv_core::state::TargetIdentity>& current, std::vector<std::string>& warnings);

}  // namespace nuv_cli::commands::state_run
