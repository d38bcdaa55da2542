/*
 * Runs the steps in the order their data needs: primary keys settle before relationships are drawn
 * from them, and duplicates merge before cardinality and optionality are worked out.
 */
#include <nuv_erd/build.hpp>

#include "build/steps.hpp"

#include <algorithm>

namespace nuv_erd::build {

Erd build(std::span<const EntityInput> entities, std::span<const Fact> facts, const BuildOptions& options) {
  const Index index(entities);
  Work work;
  apply_facts(index, facts, work);
  primary_keys_from_unique_keys(work);
  if (options.infer) primary_keys_from_naming(index, work);
  relationships_from_joins(work);
  if (options.infer) relationships_from_naming(index, work);
  std::vector<Relationship> relationships = merge_relationships(std::move(work.relationships));
  for (Relationship& relationship : relationships) finish_relationship(work.facts, relationship);

  Erd erd;
  // Reads the relationships for the foreign-key flags, so it has to come before they are moved
  // into the result.
  erd.entities = finish_entities(index, work.facts, relationships);
  erd.relationships = std::move(relationships);
  // `std::unique` drops only neighbours, so repeated messages must be sorted together first.
  std::sort(work.diagnostics.begin(), work.diagnostics.end());
  work.diagnostics.erase(std::unique(work.diagnostics.begin(), work.diagnostics.end()), work.diagnostics.end());
  erd.diagnostics = std::move(work.diagnostics);
  return erd;
}

}  // namespace nuv_erd::build
