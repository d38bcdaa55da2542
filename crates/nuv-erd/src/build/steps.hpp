#pragma once
// The builder's working records and steps, private to the module (its tests reach them).
//
// Texts compare by their bytes unless a rule says "ignoring case", which folds only A to Z; every
// ordered map below orders by bytes, and lists of texts compare element by element, then by
// length.

#include <nuv_erd/build.hpp>

#include "ascii.hpp"

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuv_erd::build {

// The inputs by id. Holds views into the inputs, which must outlive it; the first input with an
// id wins.
class Index {
 public:
  explicit Index(std::span<const EntityInput> entities);

  // The input with this id, or nullptr.
  [[nodiscard]] const EntityInput* find(std::string_view id) const;
  // The inputs, first of each id, in input order.
  [[nodiscard]] std::span<const EntityInput* const> inputs() const { return inputs_; }

  // The requested columns as the entity names them (its first column equal ignoring case), every
  // name as written when the entity has no columns; or the error text: "no entity `{}`", or
  // "`{}` has no column `{}`" with the entity's name and the first column that isn't there.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> resolve(
      std::string_view entity, std::span<const std::string> columns) const;

 private:
  struct Entry {
    const EntityInput* input;
    // Columns looked up so far. Most entities see a few facts, which a scan of the columns
    // answers without building anything; past a handful, a wide table gets an index.
    mutable std::size_t lookups = 0;
    // Lower-cased column name to the first column of that name.
    mutable std::unique_ptr<std::unordered_map<std::string, std::string_view>> by_folded_name;
  };
  std::map<std::string_view, Entry> by_id_;
  std::vector<const EntityInput*> inputs_;
};

// What the facts and the naming pass gathered for one entity.
struct EntityFacts {
  std::vector<Key> unique_keys;  // in the order their first fact arrived
  std::optional<Key> primary_key;
  std::map<std::string, std::vector<std::string>, std::less<>> not_null;  // column -> evidence, in fact order
};

using FactsById = std::map<std::string, EntityFacts, std::less<>>;

// A join whose both sides resolved (the columns as the entities name them), with equal column
// counts and two different entities.
using Join = Fact::Join;

// Everything the steps pass on to each other.
struct Work {
  FactsById facts;
  std::vector<Join> joins;
  std::vector<Relationship> relationships;  // in the order made, before merging
  std::vector<std::string> diagnostics;
};

// Equal ignoring ASCII case and order; repeated names count.
[[nodiscard]] bool same_columns(std::span<const std::string> left, std::span<const std::string> right);
// Merges into the key with the same columns (in any order, exact bytes): the stronger basis, the
// evidence added once and sorted; else appends a new key.
void add_key(std::vector<Key>& keys, std::span<const std::string> columns, Basis basis, std::string_view evidence);
// The lower-case forms an entity name is referred to by: the name, the name without a layer prefix
// (stg_, int_, dim_, fct_, raw_, fact_, base_), and that stem in the singular.
[[nodiscard]] std::vector<std::string> name_forms(std::string_view name);
// A not-null fact names the column, or it is a column of a primary key not merely inferred.
[[nodiscard]] bool is_not_null(const EntityFacts& facts, std::string_view column);
// The columns are a primary or unique key of the entity, by a basis other than inferred.
[[nodiscard]] bool is_key(const FactsById& facts, std::string_view entity, std::span<const std::string> columns);
// `["a", "b"]`: each name quoted, with `"`, `\` and what does not print escaped.
[[nodiscard]] std::string columns_text(std::span<const std::string> columns);

// The steps, in the order `build` calls them.
void apply_facts(const Index& index, std::span<const Fact> facts, Work& work);
void primary_keys_from_unique_keys(Work& work);
void primary_keys_from_naming(const Index& index, Work& work);
void relationships_from_joins(Work& work);
void relationships_from_naming(const Index& index, Work& work);
[[nodiscard]] std::vector<Relationship> merge_relationships(std::vector<Relationship> made);
void finish_relationship(const FactsById& facts, Relationship& relationship);
[[nodiscard]] std::vector<Entity> finish_entities(const Index& index, const FactsById& facts,
                                                  std::span<const Relationship> relationships);

}  // namespace nuv_erd::build
