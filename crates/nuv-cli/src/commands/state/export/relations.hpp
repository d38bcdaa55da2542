#pragma once
// Whether the tables a dbt state export would point at this target are still there, and still
// the relations the current manifest names. The warehouse is asked once, through dbt, about the
// candidates whose manifest entry names a relation; a relation that dbt now resolves differently
// from `manifest.json` (a stale compile) can't be pointed at, since the export writes the
// manifest's relation.

#include <nuv_cli/exit.hpp>

#include "commands/state/export/pointed.hpp"

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/executor/executor.hpp>
#include <nuv_provider_dbt/state_export/export.hpp>

#include <nuv_state/defer/pointers.hpp>

#include <nuv_sdk/error.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_export {

using CheckedRelations = std::map<std::string, nuv_provider_dbt::exporting::RelationFields, std::less<>>;

// The relation fields the manifest gives each node (`RelationFields::of`); none for a node the
// manifest lacks or whose entry names no relation. The lookup keeps references into `manifest`.
[[nodiscard]] RelationLookup relation_of(const nuv_provider_dbt::artifacts::Manifest& manifest);

// Asks the warehouse about the candidates that name a relation, in order, then settles the
// answers (`settle_checks`). None when nothing was checked (the executor can't check; a warning
// says so). A failed check is a warning and leaves every candidate unverified.
[[nodiscard]] std::expected<std::optional<nuv_state::defer::RelationChecks>, exit::CliError> check_export_relations(
    const nuv_provider_dbt::executor::DbtExecutor& executor, const std::vector<std::string>& candidates,
    const RelationLookup& lookup, std::vector<std::string>& warnings);

// The warehouse's answers made fit for pointing: a candidate without relation fields is
// unverified ("the manifest names no relation"); one whose table exists stays so only when the
// relation check's run resolved the same database, schema, alias and relation name as the
// manifest, else it is unverified ("it builds into another relation than manifest.json names:
// recompile, then export again"), or, when those relations can't be read, unverified with that
// error's text.
[[nodiscard]] nuv_state::defer::RelationChecks settle_checks(
    nuv_state::defer::RelationChecks answers, const std::vector<std::string>& without_relation,
    const std::expected<CheckedRelations, nuv_sdk::error::ProviderError>& checked, const RelationLookup& lookup);

}  // namespace nuv_cli::commands::state_export
