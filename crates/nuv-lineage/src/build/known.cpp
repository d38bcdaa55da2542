/*
 * Looks up what is known of a relation's columns, as names alone or as the whole entry. Both
 * return copies; nullopt means no entry, unlike an entry with no names.
 */
#include <nuv_lineage/build/build.hpp>

namespace nuv_lineage::build {

std::optional<std::vector<std::string>> Known::columns(const nuv_core::lineage::RelationName& relation) const {
  auto found = known_.find(relation);
  if (found == known_.end()) return std::nullopt;
  return found->second.names;
}

std::optional<nuv_sdk::contracts::sql_lineage::RelationColumns> Known::relation_columns(
    const nuv_core::lineage::RelationName& relation) const {
  auto found = known_.find(relation);
  if (found == known_.end()) return std::nullopt;
  return found->second;
}

}  // namespace nuv_lineage::build
