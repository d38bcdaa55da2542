/*
 * Decides which candidate nodes an export may point at this target. The lookup splits the
 * candidates: those with relation fields go to the warehouse check, the others are set aside as
 * unverified. An answer that a table exists is then held against the relation dbt resolved, and it
 * survives only if both name the same one. The calls to dbt sit in check_export_relations, while
 * settle_checks just combines their results. The resolved relations are read after the warehouse
 * check because they come from that check's run.
 */
#include "commands/state/export/relations.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>

#include "commands/state/run/relations.hpp"

#include <algorithm>
#include <memory>
#include <variant>

namespace nuv_cli::commands::state_export {

namespace {

using nuv_provider_dbt::exporting::RelationFields;

constexpr std::string_view k_no_relation = "the manifest names no relation";
constexpr std::string_view k_other_relation =
    "it builds into another relation than manifest.json names: recompile, then export again";

}  // namespace

RelationLookup relation_of(const nuv_provider_dbt::artifacts::Manifest& manifest) {
  // Built once and held by a shared pointer, so copies of the returned lookup use the same map
  // instead of each copying it.
  auto index = std::make_shared<const std::map<std::string_view, const nuv_provider_dbt::artifacts::ManifestNode*>>(
      manifest.nodes_by_id());
  return [index](std::string_view unique_id) -> std::optional<RelationFields> {
    const auto found = index->find(unique_id);
    if (found == index->end()) return std::nullopt;
    return RelationFields::of(*found->second);
  };
}

nuv_state::defer::RelationChecks settle_checks(
    nuv_state::defer::RelationChecks answers, const std::vector<std::string>& without_relation,
    const std::expected<CheckedRelations, nuv_sdk::error::ProviderError>& checked, const RelationLookup& lookup) {
  for (const std::string& unique_id : without_relation) {
    // Assigning rather than inserting lets this verdict win even if an answer for the node is
    // already present. Being Unverified, it is then passed over by the loop below.
    answers.insert_or_assign(unique_id, nuv_state::relation::Unverified{std::string(k_no_relation)});
  }
  for (auto& [unique_id, answer] : answers) {
    // An answer can only be lowered here: a table reported missing or unverified keeps its answer
    // and its reason.
    if (!std::holds_alternative<nuv_state::relation::Exists>(answer)) continue;
    if (!checked) {
      answer = nuv_state::relation::Unverified{nuv_sdk::error::to_string(checked.error())};
      continue;
    }
    const auto resolved = checked->find(unique_id);
    const std::optional<RelationFields> named = lookup(unique_id);
    // All three conditions end in the same verdict: dbt resolved nothing for the node, the
    // manifest names nothing, or the two differ. For example, a manifest schema of `prod` against
    // a resolved `dev` makes an existing table unverified.
    if (resolved == checked->end() || !named || !(resolved->second == *named)) {
      answer = nuv_state::relation::Unverified{std::string(k_other_relation)};
    }
  }
  return answers;
}

std::expected<std::optional<nuv_state::defer::RelationChecks>, exit::CliError> check_export_relations(
    const nuv_provider_dbt::executor::DbtExecutor& executor, const std::vector<std::string>& candidates,
    const RelationLookup& lookup, std::vector<std::string>& warnings) {
  std::vector<nuv_sdk::contracts::executor::RequestedNode> queries;
  std::vector<std::string> without_relation;
  for (const std::string& unique_id : candidates) {
    if (lookup(unique_id)) {
      queries.push_back({unique_id, state_plan::display_name(unique_id)});
    } else {
      without_relation.push_back(unique_id);
    }
  }
  auto answers =
      state_run::verify_relations(executor, executor, queries, state_run::RelationPurpose::BuiltHere, warnings);
  if (!answers) return std::unexpected(std::move(answers.error()));
  // An empty answer is handed on as none, without the without_relation entries, so the caller can
  // tell "nothing was checked" from "checked and unverified".
  if (!*answers) return std::nullopt;
  // The relations as dbt resolves them now are read only when some table was found.
  const bool any_exists = std::any_of(answers->value().begin(), answers->value().end(), [](const auto& entry) {
    return std::holds_alternative<nuv_state::relation::Exists>(entry.second);
  });
  // With no existing table the empty map is never searched, because settle_checks consults it for
  // Exists answers alone. That saves the second call to the executor.
  const std::expected<CheckedRelations, nuv_sdk::error::ProviderError> checked =
      any_exists ? executor.checked_relations() : CheckedRelations{};
  return settle_checks(std::move(**answers), without_relation, checked, lookup);
}

}  // namespace nuv_cli::commands::state_export
