// Steps 3 and 4 of the builder: an entity without a primary key fact takes one of its unique keys
// (a not-null one first, else the narrowest composite), or, when asked to infer, a column named
// like its key.
#include "build/steps.hpp"

#include <algorithm>

namespace nuv_erd::build {
namespace {

bool all_not_null(const EntityFacts& facts, const Key& key) {
  return std::all_of(key.columns.begin(), key.columns.end(),
                     [&facts](const std::string& column) { return facts.not_null.contains(column); });
}

// The unique key at `position` becomes the primary key, with the not-null evidence of its columns.
void promote_not_null_key(EntityFacts& facts, std::size_t position) {
  Key key = std::move(facts.unique_keys[position]);
  facts.unique_keys.erase(facts.unique_keys.begin() + static_cast<std::ptrdiff_t>(position));
  for (const std::string& column : key.columns) {
    const std::vector<std::string>& evidence = facts.not_null.at(column);
    key.evidence.insert(key.evidence.end(), evidence.begin(), evidence.end());
  }
  std::sort(key.evidence.begin(), key.evidence.end());
  key.evidence.erase(std::unique(key.evidence.begin(), key.evidence.end()), key.evidence.end());
  facts.primary_key = std::move(key);
}

// The composite unique key with the fewest columns (the first of a tie), when there is one.
void promote_composite_key(EntityFacts& facts) {
  std::optional<std::size_t> narrowest;
  for (std::size_t position = 0; position < facts.unique_keys.size(); ++position) {
    const std::size_t width = facts.unique_keys[position].columns.size();
    if (width >= 2 && (!narrowest || width < facts.unique_keys[*narrowest].columns.size())) narrowest = position;
  }
  if (!narrowest) return;
  Key key = std::move(facts.unique_keys[*narrowest]);
  facts.unique_keys.erase(facts.unique_keys.begin() + static_cast<std::ptrdiff_t>(*narrowest));
  key.evidence.emplace_back("unique combination; nullability not tested");
  facts.primary_key = std::move(key);
}

}  // namespace

void primary_keys_from_unique_keys(Work& work) {
  for (auto& [id, facts] : work.facts) {
    if (facts.primary_key) continue;
    std::vector<std::size_t> candidates;
    for (std::size_t position = 0; position < facts.unique_keys.size(); ++position) {
      if (all_not_null(facts, facts.unique_keys[position])) candidates.push_back(position);
    }
    if (candidates.empty()) {
      promote_composite_key(facts);
      continue;
    }
    if (candidates.size() > 1) {
      work.diagnostics.push_back(id + ": several unique, not-null keys; the first (" +
                                 columns_text(facts.unique_keys[candidates.front()].columns) +
                                 ") is used as the primary key");
    }
    promote_not_null_key(facts, candidates.front());
  }
}

void primary_keys_from_naming(const Index& index, Work& work) {
  for (const EntityInput* input : index.inputs()) {
    EntityFacts& facts = work.facts[input->id];
    if (facts.primary_key) continue;
    std::vector<std::string> candidates{"id"};
    for (const std::string& form : name_forms(input->name)) candidates.push_back(form + "_id");
    const auto named_like_key = std::find_if(input->columns.begin(), input->columns.end(), [&](const ColumnInput& column) {
      return std::find(candidates.begin(), candidates.end(), fold(column.name)) != candidates.end();
    });
    if (named_like_key == input->columns.end()) continue;
    facts.primary_key =
        Key{{named_like_key->name}, Basis::Inferred, {"naming: `" + named_like_key->name + "` looks like the key"}};
  }
}

}  // namespace nuv_erd::build
