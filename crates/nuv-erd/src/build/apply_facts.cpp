// Step 2 of the builder: every fact in list order, resolved through the index, becomes a key, a
// not-null note, a usable join or a relationship, or a diagnostic that opens with the fact's
// evidence.
#include "build/steps.hpp"

#include <algorithm>
#include <type_traits>

namespace nuv_erd::build {
namespace {

void note(Work& work, std::string_view evidence, std::string_view error) {
  work.diagnostics.push_back(std::string(evidence) + ": " + std::string(error));
}

void apply(const Index& index, const Fact::UniqueKey& fact, Work& work) {
  auto columns = index.resolve(fact.entity, fact.columns);
  if (!columns) return note(work, fact.evidence, columns.error());
  add_key(work.facts[fact.entity].unique_keys, *columns, fact.basis, fact.evidence);
}

void apply(const Index& index, const Fact::NotNull& fact, Work& work) {
  auto columns = index.resolve(fact.entity, std::span(&fact.column, 1));
  if (!columns) return note(work, fact.evidence, columns.error());
  work.facts[fact.entity].not_null[columns->front()].push_back(fact.evidence);
}

void apply(const Index& index, const Fact::PrimaryKey& fact, Work& work) {
  auto columns = index.resolve(fact.entity, fact.columns);
  if (!columns) return note(work, fact.evidence, columns.error());
  EntityFacts& gathered = work.facts[fact.entity];
  std::vector<Key> keys;
  if (gathered.primary_key) keys.push_back(std::move(*gathered.primary_key));
  add_key(keys, *columns, fact.basis, fact.evidence);
  if (keys.size() == 2) {
    // Strongest first; on equal bases the key the entity already had stays first.
    if (keys[1].basis > keys[0].basis) std::swap(keys[0], keys[1]);
    work.diagnostics.push_back(fact.entity + ": conflicting primary keys " + columns_text(keys[0].columns) + " and " +
                               columns_text(keys[1].columns));
  }
  gathered.primary_key = std::move(keys.front());
}

void apply(const Index& index, const Fact::Join& fact, Work& work) {
  auto left = index.resolve(fact.left, fact.left_columns);
  if (!left) return note(work, fact.model, left.error());
  auto right = index.resolve(fact.right, fact.right_columns);
  if (!right) return note(work, fact.model, right.error());
  // A self-join or one whose sides pair up unevenly says nothing about a reference.
  if (left->size() != right->size() || fact.left == fact.right) return;
  work.facts.try_emplace(fact.left);
  work.facts.try_emplace(fact.right);
  work.joins.push_back(Join{fact.left, std::move(*left), fact.right, std::move(*right), fact.model});
}

void apply(const Index& index, const Fact::Relationship& fact, Work& work) {
  auto from = index.resolve(fact.from, fact.from_columns);
  if (!from) return note(work, fact.evidence, from.error());
  auto to = index.resolve(fact.to, fact.to_columns);
  if (!to) return note(work, fact.evidence, to.error());
  if (from->size() != to->size()) return note(work, fact.evidence, "column counts differ");
  work.facts.try_emplace(fact.from);
  work.facts.try_emplace(fact.to);
  work.relationships.push_back(Relationship{fact.from, std::move(*from), fact.to, std::move(*to),
                                            Cardinality::ManyToOne, true, fact.basis, {fact.evidence}});
}

}  // namespace

void apply_facts(const Index& index, std::span<const Fact> facts, Work& work) {
  for (const Fact& fact : facts) {
    std::visit([&](const auto& kind) { apply(index, kind, work); }, fact.kind);
  }
}

}  // namespace nuv_erd::build
