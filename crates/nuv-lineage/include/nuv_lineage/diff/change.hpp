#pragma once
// A change that the lineage of a model's readers has to account for: one column of a relation
// was added, removed or modified, or the relation's rows changed as a whole. The lineage diff
// produces them and the impact walk takes them.

#include <nuv_core/json/writer.hpp>
#include <nuv_core/lineage/relation_name.hpp>

#include <compare>
#include <cstdint>
#include <string_view>
#include <variant>

namespace nuv_lineage::diff {

// Declaration order is the sort order.
enum class ColumnChangeKind : std::uint8_t { Added = 0, Removed = 1, Modified = 2 };

// "added", "removed", "modified".
[[nodiscard]] std::string_view to_string(ColumnChangeKind kind);

struct ColumnChange {
  nuv_core::lineage::ColumnRef column;
  ColumnChangeKind kind = ColumnChangeKind::Modified;
  friend bool operator==(const ColumnChange&, const ColumnChange&) = default;
  friend std::strong_ordering operator<=>(const ColumnChange&, const ColumnChange&) = default;
};

// Which rows the relation holds changed, or more than single columns can tell.
struct RowsChange {
  nuv_core::lineage::RelationName relation;
  friend bool operator==(const RowsChange&, const RowsChange&) = default;
  friend std::strong_ordering operator<=>(const RowsChange&, const RowsChange&) = default;
};

// Every column change sorts before every rows change; column changes by column, then kind.
using Change = std::variant<ColumnChange, RowsChange>;

// Tagged by "change" first: {"change":"column","column":{...},"kind":...} or
// {"change":"rows","relation":[...]}.
void write_json(nuv_core::json::Writer& out, const Change& change);

}  // namespace nuv_lineage::diff
