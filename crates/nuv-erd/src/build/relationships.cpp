// Steps 5 to 8 of the builder: joins and column names become relationships, relationships between
// the same columns merge, and each finished one gets its cardinality and optionality from the keys
// and not-null columns of its two ends.
#include "build/steps.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace nuv_erd::build {
namespace {

// A key made of one column, as the naming pass looks targets up by it.
struct KeyTarget {
  // Views the id in the input, while `column` views the key held in the facts; neither may move or
  // change while the targets are in use.
  std::string_view entity;
  Basis basis;
  std::string_view column;  // as the key stores it
};

using TargetMap = std::map<std::string, std::vector<KeyTarget>, std::less<>>;

struct NamingTargets {
  TargetMap by_key_column;  // lower-cased key column
  TargetMap by_name;        // each name form of an entity whose key column is `id`
};

// Files each entity with a one-column primary key, inferred ones included. `customers` keyed by
// `customer_id` is found under `customer_id`; keyed by `id`, it is also found by name, under
// `customers` and `customer`.
NamingTargets naming_targets(const Index& index, const FactsById& facts) {
  NamingTargets targets;
  for (const EntityInput* input : index.inputs()) {
    const auto found = facts.find(input->id);
    if (found == facts.end() || !found->second.primary_key || found->second.primary_key->columns.size() != 1) continue;
    const Key& key = *found->second.primary_key;
    const KeyTarget target{input->id, key.basis, key.columns.front()};
    const std::string folded = fold(key.columns.front());
    targets.by_key_column[folded].push_back(target);
    // A key called just `id` does not tell which entity it belongs to, so the entity's name has to
    // supply that.
    if (folded == "id") {
      for (const std::string& form : name_forms(input->name)) targets.by_name[form].push_back(target);
    }
  }
  return targets;
}

void add_targets(const TargetMap& map, std::string_view key, std::string_view from,
                 std::vector<KeyTarget>& candidates) {
  const auto found = map.find(key);
  if (found == map.end()) return;
  for (const KeyTarget& target : found->second) {
    // Leaves out the entity that owns the column, so naming never makes an entity reference
    // itself.
    if (target.entity != from) candidates.push_back(target);
  }
}

// The entities a column named like `<entity>_id` may point at, one (entity, key column) each.
std::vector<std::pair<std::string_view, std::string_view>> targets_of(const NamingTargets& targets,
                                                                      std::string_view from,
                                                                      std::string_view folded_column) {
  std::vector<KeyTarget> candidates;
  add_targets(targets.by_key_column, folded_column, from, candidates);
  // Cuts off the last three characters, so the caller must have checked that the name ends in
  // `_id`: `customer_id` looks up `customer`.
  add_targets(targets.by_name, folded_column.substr(0, folded_column.size() - 3), from, candidates);
  // One tested or declared key rules out the weaker candidates. If `customers` has a tested key
  // `id` and `stg_customers` an inferred one, `customer_id` points at `customers` alone; with both
  // inferred, both remain and the column is ambiguous.
  const bool any_proven = std::any_of(candidates.begin(), candidates.end(), [](const KeyTarget& target) {
    return target.basis == Basis::Tested || target.basis == Basis::Declared;
  });
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const KeyTarget& target : candidates) {
    if (!any_proven || target.basis == Basis::Tested || target.basis == Basis::Declared) {
      pairs.emplace_back(target.entity, target.column);
    }
  }
  // Ordering by entity id keeps the list in the ambiguity diagnostic independent of input order.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

// Whether the column is one of the primary-key columns of the entity, ignoring case.
bool in_primary_key(const EntityFacts* facts, std::string_view folded_column) {
  if (facts == nullptr || !facts->primary_key) return false;
  return std::any_of(facts->primary_key->columns.begin(), facts->primary_key->columns.end(),
                     [&](const std::string& column) { return fold(column) == folded_column; });
}

}  // namespace

// Points each join at the side whose columns are a key, whichever way round the SQL wrote it.
// Primary keys must be settled first, though inferred ones do not count here.
void relationships_from_joins(Work& work) {
  for (Join& join : work.joins) {
    std::vector<std::string> evidence{"joined in " + join.model};
    const bool right_is_key = is_key(work.facts, join.right, join.right_columns);
    // Swaps the sides only when the left alone is a key: `customers.id` joined to
    // `orders.customer_id` becomes `orders` referencing `customers`. When both sides are keys, the
    // written direction stays and the cardinality becomes one-to-one at the end.
    if (!right_is_key && is_key(work.facts, join.left, join.left_columns)) {
      work.relationships.push_back(Relationship{std::move(join.right), std::move(join.right_columns),
                                                std::move(join.left), std::move(join.left_columns),
                                                Cardinality::ManyToOne, true, Basis::Joined, std::move(evidence)});
    } else {
      // With no key on either side the direction is merely the written one, so the cardinality is
      // left unknown.
      work.relationships.push_back(Relationship{std::move(join.left), std::move(join.left_columns),
                                                std::move(join.right), std::move(join.right_columns),
                                                right_is_key ? Cardinality::ManyToOne : Cardinality::Unknown, true,
                                                Basis::Joined, std::move(evidence)});
    }
  }
  // The joins have been moved from and hold nothing usable any more.
  work.joins.clear();
}

// Guesses a reference for each `_id` column that no fact or join already explains, and only when
// exactly one target fits. It must run after the joins have become relationships, or their columns
// would be guessed again.
void relationships_from_naming(const Index& index, Work& work) {
  const NamingTargets targets = naming_targets(index, work.facts);
  std::set<std::pair<std::string_view, std::string>> used;
  for (const Relationship& relationship : work.relationships) {
    for (const std::string& column : relationship.from_columns) used.emplace(relationship.from, fold(column));
  }
  // Collected apart because `used` views the `from` texts inside `work.relationships`; appending
  // there during the loop could reallocate the vector and leave those views dangling.
  std::vector<Relationship> inferred;
  for (const EntityInput* input : index.inputs()) {
    const auto found = work.facts.find(input->id);
    const EntityFacts* facts = found == work.facts.end() ? nullptr : &found->second;
    for (const ColumnInput& column : input->columns) {
      const std::string folded = fold(column.name);
      // A column of the entity's own primary key, even one part of a composite key, is taken as
      // identifying the row rather than as a reference.
      if (!folded.ends_with("_id") || in_primary_key(facts, folded)) continue;
      // Any earlier relationship from this column blocks the guess, whatever entity it points at.
      if (used.contains(std::pair<std::string_view, std::string>(input->id, folded))) continue;
      const auto pairs = targets_of(targets, input->id, folded);
      if (pairs.size() == 1) {
        const auto& [entity, key_column] = pairs.front();
        inferred.push_back(Relationship{
            input->id, {column.name}, std::string(entity), {std::string(key_column)}, Cardinality::ManyToOne, true,
            Basis::Inferred, {"naming: `" + column.name + "` matches the key of `" + std::string(entity) + "`"}});
      } else if (pairs.size() > 1) {
        std::string ids;
        for (const auto& [entity, key_column] : pairs) {
          if (!ids.empty()) ids += ", ";
          ids += entity;
        }
        work.diagnostics.push_back(input->name + "." + column.name + ": several possible targets (" + ids +
                                   "); not inferred");
      }
    }
  }
  std::move(inferred.begin(), inferred.end(), std::back_inserter(work.relationships));
}

// Merges relationships whose two entities and two column lists agree byte for byte and in order;
// the same pair in the opposite direction stays separate. The result comes out sorted by source,
// source columns, target and target columns.
std::vector<Relationship> merge_relationships(std::vector<Relationship> made) {
  using MergeKey = std::tuple<std::string_view, std::span<const std::string>, std::string_view,
                              std::span<const std::string>>;
  // `std::span` has no ordering of its own, so the key's parts are compared by hand.
  const auto key_less = [](const MergeKey& left, const MergeKey& right) {
    const auto texts_less = [](std::span<const std::string> a, std::span<const std::string> b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };
    if (std::get<0>(left) != std::get<0>(right)) return std::get<0>(left) < std::get<0>(right);
    if (!std::equal(std::get<1>(left).begin(), std::get<1>(left).end(), std::get<1>(right).begin(),
                    std::get<1>(right).end())) {
      return texts_less(std::get<1>(left), std::get<1>(right));
    }
    if (std::get<2>(left) != std::get<2>(right)) return std::get<2>(left) < std::get<2>(right);
    return texts_less(std::get<3>(left), std::get<3>(right));
  };
  // Keys view into the relationships of `made`, which stay where they are until the end.
  std::map<MergeKey, std::size_t, decltype(key_less)> positions(key_less);
  for (std::size_t position = 0; position < made.size(); ++position) {
    Relationship& relationship = made[position];
    const MergeKey key{relationship.from, relationship.from_columns, relationship.to, relationship.to_columns};
    const auto [found, inserted] = positions.try_emplace(key, position);
    if (inserted) continue;
    Relationship& kept = made[found->second];
    // A known cardinality replaces an unknown one, so the outcome does not depend on whether a
    // join or a fact came first.
    if (kept.cardinality == Cardinality::Unknown) kept.cardinality = relationship.cardinality;
    kept.basis = std::max(kept.basis, relationship.basis);
    kept.evidence.insert(kept.evidence.end(), relationship.evidence.begin(), relationship.evidence.end());
    std::sort(kept.evidence.begin(), kept.evidence.end());
    kept.evidence.erase(std::unique(kept.evidence.begin(), kept.evidence.end()), kept.evidence.end());
  }
  std::vector<Relationship> merged;
  merged.reserve(positions.size());
  // Moving empties texts that the map's keys view. Walking the map compares no keys, but no lookup
  // in `positions` may follow.
  for (const auto& [key, position] : positions) merged.push_back(std::move(made[position]));
  return merged;
}

// Settles cardinality and optionality from the final keys, overriding the provisional values set
// when the relationship was made. It expects merged input, since merging may still change the
// basis tested here.
void finish_relationship(const FactsById& facts, Relationship& relationship) {
  // Many-to-one needs a proven key at the target, even when a fact stated the relationship.
  // Inferred ones are exempt because their target key may itself be inferred, which `is_key`
  // rejects.
  if (relationship.basis != Basis::Inferred && !is_key(facts, relationship.to, relationship.to_columns)) {
    relationship.cardinality = Cardinality::Unknown;
  } else if (relationship.cardinality != Cardinality::Unknown &&
             is_key(facts, relationship.from, relationship.from_columns)) {
    // The source columns are unique as well, so at most one row refers to each target row:
    // `profiles.user_id` with a unique key, referencing `users.id`, is one-to-one.
    relationship.cardinality = Cardinality::OneToOne;
  }
  const auto from = facts.find(relationship.from);
  // One source column that may be null makes the whole reference optional; so does a source entity
  // with nothing gathered.
  relationship.optional =
      from == facts.end() ||
      !std::all_of(relationship.from_columns.begin(), relationship.from_columns.end(),
                   [&from](const std::string& column) { return is_not_null(from->second, column); });
}

}  // namespace nuv_erd::build
