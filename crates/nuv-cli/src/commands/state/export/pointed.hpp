#pragma once
// Which nodes a dbt state export points at this target, with the relations their manifest
// entries name.

#include <nuv_cli/exit.hpp>

#include <nuv_provider_dbt/state_export/export.hpp>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv_cli::commands::state_export {

// A node's relation fields in the manifest; none when its entry names no relation.
using RelationLookup = std::function<std::optional<nuv_provider_dbt::exporting::RelationFields>(std::string_view)>;

// `pointed` holds the unique ids of the pointer choices that point at this target, in choice
// order (the caller leaves out the others). Returns each id with its relation fields, ordered
// by id; fails with "NUV-E0406" on the first id whose entry names no relation, looking up
// nothing after it.
[[nodiscard]] std::expected<std::map<std::string, nuv_provider_dbt::exporting::RelationFields>, exit::CliError>
pointed_here(std::span<const std::string> pointed, const RelationLookup& lookup);

}  // namespace nuv_cli::commands::state_export
