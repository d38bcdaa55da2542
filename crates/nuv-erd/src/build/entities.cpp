// Step 9 of the builder: one entity per input with the keys gathered for it and the three column
// flags, sorted by id.
#include "build/steps.hpp"

#include <algorithm>

namespace nuv_erd::build {

std::vector<Entity> finish_entities(const Index& index, const FactsById& facts,
                                    std::span<const Relationship> relationships) {
  // The referencing columns of every relationship that is more than a guess from naming.
  std::set<std::pair<std::string_view, std::string_view>> foreign_keys;
  for (const Relationship& relationship : relationships) {
    if (relationship.basis == Basis::Inferred) continue;
    for (const std::string& column : relationship.from_columns) foreign_keys.emplace(relationship.from, column);
  }
  const EntityFacts nothing_gathered;
  std::vector<Entity> entities;
  entities.reserve(index.inputs().size());
  for (const EntityInput* input : index.inputs()) {
    const auto found = facts.find(input->id);
    const EntityFacts& gathered = found == facts.end() ? nothing_gathered : found->second;
    Entity entity{input->id, input->name, input->kind, input->description, input->relation, {},
                  gathered.primary_key, gathered.unique_keys};
    entity.columns.reserve(input->columns.size());
    for (const ColumnInput& column : input->columns) {
      const bool in_key = gathered.primary_key && std::find(gathered.primary_key->columns.begin(),
                                                            gathered.primary_key->columns.end(),
                                                            column.name) != gathered.primary_key->columns.end();
      entity.columns.push_back(Column{column.name, column.data_type, column.description, in_key,
                                      foreign_keys.contains({input->id, column.name}),
                                      is_not_null(gathered, column.name)});
    }
    entities.push_back(std::move(entity));
  }
  std::stable_sort(entities.begin(), entities.end(),
                   [](const Entity& left, const Entity& right) { return left.id < right.id; });
  return entities;
}

}  // namespace nuv_erd::build
