/*
 * Decides how far a recorded build can be relied on before planning, by asking the executor
 * whether the tables behind it still exist. verify_relations picks a strategy from the provider's
 * capabilities and turns the inspector's report into one answer per queried node. check_relations
 * calls it twice, first with no queries to learn whether checking is possible, then with the reuse
 * candidates, and writes the answers onto the project's nodes. reusable_head separately compares
 * build targets and empties a recorded head that can't be matched to the current one. Degraded
 * cases add to the shared warnings vector, while errors are returned.
 */
#include "commands/state/run/relations.hpp"

#include <nuv_core/strategy/choose.hpp>

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace nuv_cli::commands::state_run {

namespace {

namespace relations = nuv_sdk::contracts::relations;
using nuv_core::capability::KnownCapability;

enum class Strategy : std::uint8_t { WarehouseCheck, TrustRecordedBuild };

// The visitor has one overload per state, so a new alternative in the variant has to be mapped
// here. Unknown becomes Unverified and keeps its reason; it is never folded into Missing.
nuv_state::RelationCheck check_of(const relations::RelationState& state) {
  struct Convert {
    nuv_state::RelationCheck operator()(const relations::Exists&) const { return nuv_state::relation::Exists{}; }
    nuv_state::RelationCheck operator()(const relations::Missing&) const { return nuv_state::relation::Missing{}; }
    nuv_state::RelationCheck operator()(const relations::Unknown& unknown) const {
      return nuv_state::relation::Unverified{unknown.reason};
    }
  };
  return std::visit(Convert{}, state.value);
}

exit::CliError planner_error(const nuv_state::planner::PlanError& error) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0202", nuv_state::planner::to_string(error));
}

}  // namespace

// The result has three outcomes: an error when no strategy can be chosen, an empty RelationAnswers
// when the executor can't check, and a filled one, possibly holding an empty map, when it can.
// Callers must tell the last two apart, because an empty map still means that checking is
// possible.
std::expected<RelationAnswers, exit::CliError> verify_relations(
    const nuv_sdk::provider::Provider& provider, const relations::RelationInspector& inspector,
    const std::vector<nuv_sdk::contracts::executor::RequestedNode>& queries, RelationPurpose purpose,
    std::vector<std::string>& warnings) {
  // The second entry requires no capability, so a provider without RelationExistence can still be
  // given a strategy.
  auto choice = nuv_core::strategy::choose<Strategy>(
      provider.info().capabilities,
      {{"warehouse_check", {KnownCapability::RelationExistence}, Strategy::WarehouseCheck},
       {"trust_recorded_build", {}, Strategy::TrustRecordedBuild}});
  if (!choice) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0202", nuv_core::strategy::to_string(choice.error())));
  }
  if (choice->chosen.value == Strategy::TrustRecordedBuild) {
    warnings.push_back(purpose == RelationPurpose::Reuse
                           ? "the executor can't check that reused tables are still in the warehouse: reuse trusts the "
                             "last recorded build"
                           : "the executor can't check that tables built here are still in the warehouse: every node "
                             "points upstream (relation_unverified)");
    return RelationAnswers{};
  }
  std::map<std::string, nuv_state::RelationCheck, std::less<>> answers;
  // Returning before the inspector is called lets a caller pass no queries just to learn which
  // strategy applies.
  if (queries.empty()) return RelationAnswers{std::move(answers)};

  auto inspected = inspector.inspect(queries);
  // Kept apart from answers because the inspector may report nodes nobody asked about, or leave
  // out some that were.
  std::map<std::string, nuv_state::RelationCheck, std::less<>> reported;
  if (inspected) {
    // A later answer for the same node replaces an earlier one.
    for (const relations::InspectedRelation& answer : *inspected)
      reported.insert_or_assign(answer.unique_id, check_of(answer.state));
  } else {
    const std::string detail = nuv_sdk::error::to_string(inspected.error());
    // A failed inspection is a warning, not an error: reported stays empty, so the loop below
    // marks every queried node Unverified.
    warnings.push_back(purpose == RelationPurpose::Reuse
                           ? fmt::format("couldn't check that the tables of the nodes NUV would reuse are still in the "
                                         "warehouse, so they are built: {}",
                                         detail)
                           : fmt::format("couldn't check that the tables built here are still in the warehouse, so "
                                         "they point upstream: {}",
                                         detail));
  }
  // Only queried nodes count; one the check didn't report on can't be trusted.
  for (const nuv_sdk::contracts::executor::RequestedNode& query : queries) {
    const auto found = reported.find(query.unique_id);
    // With queries a and b and a report of a as Exists and c as Missing, the result holds a as
    // Exists and b as Unverified, and c is dropped.
    answers.insert_or_assign(
        query.unique_id,
        found != reported.end()
            ? found->second
            : nuv_state::RelationCheck{nuv_state::relation::Unverified{"the relation check didn't report on it"}});
  }
  return RelationAnswers{std::move(answers)};
}

// Takes options by value and returns them, with relations_checked set only once answers have been
// written to the nodes. The early returns leave that flag as the caller passed it. The project is
// changed in place through each node's relation.
std::expected<nuv_state::planner::PlanOptions, exit::CliError> check_relations(
    nuv_state::Project& project, const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>& base,
    const nuv_sdk::provider::Provider& provider, const relations::RelationInspector& inspector,
    nuv_core::state::Timestamp now, nuv_state::planner::PlanOptions options, std::vector<std::string>& warnings) {
  // First only the choice: an executor that can't check warns here and dbt never runs for it.
  auto can_check = verify_relations(provider, inspector, {}, RelationPurpose::Reuse, warnings);
  if (!can_check) return std::unexpected(can_check.error());
  if (!*can_check) return options;

  // Without a base, a default-constructed id goes with the null snapshot pointer.
  const nuv_core::state::SnapshotId based_on = base ? base->id : nuv_core::state::SnapshotId{};
  auto candidates =
      nuv_state::planner::reuse_candidates(project, based_on, base ? &base->snapshot : nullptr, now, options);
  if (!candidates) return std::unexpected(planner_error(candidates.error()));
  // An incremental model compiles another branch once its table is gone, so a plan would call it
  // changed code: its table is checked too, and a missing one is said to be missing.
  std::vector<std::string> incremental;
  {
    // The set holds views into the strings of candidates, so candidates must not grow while it is
    // alive. That is why additions collect in a separate vector and are appended only after this
    // block ends.
    const std::unordered_set<std::string_view> reusable(candidates->begin(), candidates->end());
    for (const nuv_state::Node& node : project.nodes) {
      const bool rebuilt_from_nothing_by_full_refresh = node.kind == "model" && node.full_refresh;
      // Nodes the base doesn't contain are skipped, so nothing is added without a base, and the
      // reusable test keeps a node from being queried twice.
      if (rebuilt_from_nothing_by_full_refresh && base && base->snapshot.nodes.contains(node.id) &&
          !reusable.contains(node.id)) {
        incremental.push_back(node.id);
      }
    }
  }
  candidates->insert(candidates->end(), incremental.begin(), incremental.end());
  if (candidates->empty()) return options;

  // Keys view the ids inside project.nodes and values point at its elements, so that container
  // must not be resized or reordered until the answers have been written back.
  std::unordered_map<std::string_view, nuv_state::Node*> nodes;
  nodes.reserve(project.nodes.size());
  for (nuv_state::Node& node : project.nodes) nodes.emplace(node.id, &node);
  std::vector<nuv_sdk::contracts::executor::RequestedNode> queries;
  queries.reserve(candidates->size());
  for (const std::string& id : *candidates) {
    const auto node = nodes.find(id);
    // An id with no node in the project is still queried, with the id standing in for its name.
    queries.push_back({id, node != nodes.end() ? node->second->name : id});
  }
  auto answers = verify_relations(provider, inspector, queries, RelationPurpose::Reuse, warnings);
  if (!answers) return std::unexpected(answers.error());
  if (!*answers) return options;
  // The double dereference unwraps the expected and then the optional, both tested just above.
  // Nodes that weren't queried keep the relation they had.
  for (const auto& [id, check] : **answers) {
    if (const auto node = nodes.find(id); node != nodes.end()) node->second->relation = check;
  }
  options.relations_checked = true;
  return options;
}

// Returns nothing only when there is no head. The full snapshot is kept only if both targets are
// known and equal; an unknown target on either side counts as a mismatch, and each of those cases
// has its own warning.
std::optional<ReusableHead> reusable_head(const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>& head,
                                          const std::optional<nuv_core::state::TargetIdentity>& current,
                                          std::vector<std::string>& warnings) {
  if (!head) return std::nullopt;
  const std::optional<nuv_core::state::TargetIdentity>& recorded = head->snapshot.target;
  if (current && recorded && *current == *recorded) return ReusableHead{*head, false};
  if (recorded && current) {
    warnings.push_back(fmt::format("the recorded state was built in target {}, not {}: nothing in it is reused",
                                   nuv_core::state::to_string(*recorded), nuv_core::state::to_string(*current)));
  } else if (recorded) {
    warnings.push_back(fmt::format(
        "the recorded state was built in target {}, and which target dbt builds in now is unknown: nothing in it is "
        "reused",
        nuv_core::state::to_string(*recorded)));
  } else {
    warnings.push_back(
        "the recorded state doesn't say which target it was built in (it predates NUV recording targets, or was "
        "recorded with `nuv state record`): nothing in it is reused");
  }
  // The head's id is kept although its snapshot goes through emptied_base, and the true flag tells
  // the caller this happened.
  return ReusableHead{{head->id, nuv_state::emptied_base(head->snapshot)}, true};
}

}  // namespace nuv_cli::commands::state_run
