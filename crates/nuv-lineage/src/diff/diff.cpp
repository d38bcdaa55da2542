/*
 * Compares two lineages of one relation and lists what changed. When columns can't be compared one
 * by one, the answer is a single rows change for the relation. Otherwise outputs are matched by
 * name and digest, then by position, and the list is returned sorted.
 */
#include <nuv_lineage/diff/diff.hpp>

#include <algorithm>
#include <map>
#include <string_view>

namespace nuv_lineage::diff {
namespace {

using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

using Digests = std::map<std::string_view, std::string_view>;  // views into the lineage's outputs

// The outputs' digests by name; none when a name is repeated.
std::optional<Digests> digests_of(const QueryLineage& lineage) {
  Digests digests;
  for (const auto& output : lineage.outputs) {
    // emplace fails on a name already present, and such a name can't be matched to one column of
    // the other side.
    if (!digests.emplace(output.name, output.expression_digest).second) return std::nullopt;
  }
  return digests;
}

// The lineage's output names that the other side has too, in the lineage's output order.
std::vector<std::string_view> shared_names(const QueryLineage& lineage, const Digests& other) {
  std::vector<std::string_view> names;
  for (const auto& output : lineage.outputs) {
    if (other.contains(output.name)) names.push_back(output.name);
  }
  return names;
}

}  // namespace

std::vector<Change> diff(const RelationName& relation, const QueryLineage* base, const QueryLineage& current) {
  const std::vector<Change> rows{RowsChange{relation}};
  // The null test must come first, as the later ones read through base.
  if (base == nullptr || base->opaque || current.opaque || base->row_digest != current.row_digest) return rows;
  const std::optional<Digests> before = digests_of(*base);
  const std::optional<Digests> after = digests_of(current);
  if (!before || !after) return rows;

  std::vector<Change> changes;
  auto add = [&](std::string_view name, ColumnChangeKind kind) {
    changes.push_back(ColumnChange{ColumnRef{relation, std::string(name)}, kind});
  };
  for (const auto& [name, digest] : *after) {
    auto found = before->find(name);
    if (found == before->end()) {
      add(name, ColumnChangeKind::Added);
    } else if (found->second != digest) {
      add(name, ColumnChangeKind::Modified);
    }
  }
  for (const auto& [name, digest] : *before) {
    if (!after->contains(name)) add(name, ColumnChangeKind::Removed);
  }
  // A column that moved among the columns both sides have reads differently by position.
  const std::vector<std::string_view> base_order = shared_names(*base, *after);
  const std::vector<std::string_view> current_order = shared_names(current, *before);
  const std::size_t common = std::min(base_order.size(), current_order.size());
  // With base a, b, c and current b, a, c, positions 0 and 1 differ, so b and a are modified and c
  // is not. With current x, a, b, c the shared order is unchanged, so only x is reported, as
  // added.
  for (std::size_t position = 0; position < common; ++position) {
    const std::string_view name = current_order[position];
    // Equal digests are required because a column whose digest differs was already added above and
    // would be listed twice. Both at() calls find their name, since shared names are in both maps.
    if (base_order[position] != name && before->at(name) == after->at(name)) add(name, ColumnChangeKind::Modified);
  }
  std::sort(changes.begin(), changes.end());
  return changes;
}

}  // namespace nuv_lineage::diff
