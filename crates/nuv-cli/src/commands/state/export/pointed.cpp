/*
 * Resolves each chosen node id to its relation through the caller's lookup, and gives up entirely
 * if one has none.
 */
#include "commands/state/export/pointed.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::state_export {

std::expected<std::map<std::string, nuv_provider_dbt::exporting::RelationFields>, exit::CliError> pointed_here(
    std::span<const std::string> pointed, const RelationLookup& lookup) {
  std::map<std::string, nuv_provider_dbt::exporting::RelationFields> relations;
  for (const std::string& unique_id : pointed) {
    auto fields = lookup(unique_id);
    if (!fields) {
      return std::unexpected(exit::CliError::make(
          exit::ExitCode::Failure, "NUV-E0406",
          fmt::format("{} points at this target but its manifest entry names no relation", unique_id)));
    }
    // A repeated id isn't an error: it is looked up again and the later fields replace the earlier
    // ones.
    relations.insert_or_assign(unique_id, std::move(*fields));
  }
  return relations;
}

}  // namespace nuv_cli::commands::state_export
