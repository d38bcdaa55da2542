#pragma once
// The answer to an impact query: which downstream nodes a set of changes reaches, why, which of
// their own output columns change in turn and whether their rows do; and the nodes that read a
// changed relation but that no change reaches.

#include <nuv_lineage/diff/change.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/lineage/edge_kind.hpp>
#include <nuv_core/lineage/relation_name.hpp>

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace nuv_lineage::graph {

// A removed or modified column feeds the node. `output` is the node's output column it feeds,
// absent when the column is a row input of the node (absent sorts first).
struct ColumnReason {
  nuv_core::lineage::ColumnRef upstream;
  diff::ColumnChangeKind change = diff::ColumnChangeKind::Modified;
  std::optional<std::string> output;
  nuv_core::lineage::EdgeKind edge;
  friend bool operator==(const ColumnReason&, const ColumnReason&) = default;
  friend std::strong_ordering operator<=>(const ColumnReason&, const ColumnReason&) = default;
};

// The rows of a relation the node's SQL reads change.
struct RowsReason {
  nuv_core::lineage::RelationName upstream;
  friend bool operator==(const RowsReason&, const RowsReason&) = default;
  friend std::strong_ordering operator<=>(const RowsReason&, const RowsReason&) = default;
};

// A column is added to a relation the node selects all columns of.
struct WildcardReason {
  nuv_core::lineage::ColumnRef upstream;
  friend bool operator==(const WildcardReason&, const WildcardReason&) = default;
  friend std::strong_ordering operator<=>(const WildcardReason&, const WildcardReason&) = default;
};

// A column is added to a relation the node reads while it already reads a column of that name
// from another relation.
struct NameCaptureReason {
  nuv_core::lineage::ColumnRef upstream;
  friend bool operator==(const NameCaptureReason&, const NameCaptureReason&) = default;
  friend std::strong_ordering operator<=>(const NameCaptureReason&, const NameCaptureReason&) = default;
};

// A changed relation is read by a node whose use of it can't be traced.
struct OpaqueReason {
  nuv_core::lineage::RelationName upstream;
  friend bool operator==(const OpaqueReason&, const OpaqueReason&) = default;
  friend std::strong_ordering operator<=>(const OpaqueReason&, const OpaqueReason&) = default;
};

// Why a node is reached. Sorted by alternative first (in this order), then field by field.
using ImpactReason = std::variant<ColumnReason, RowsReason, WildcardReason, NameCaptureReason, OpaqueReason>;

// What happens to one reached node.
struct NodeImpact {
  std::set<ImpactReason> reasons;         // never empty for a node listed in an impact
  std::set<std::string> changed_columns;  // the node's own output columns that change
  bool rows_changed = false;              // all of the node's output changes
  friend bool operator==(const NodeImpact&, const NodeImpact&) = default;
};

// A node that reads a changed relation and that no change reached.
struct Pruned {
  std::string node;
  nuv_core::lineage::RelationName upstream;      // the changed relation it reads
  std::set<std::string> unused_changed_columns;  // changed columns of `upstream`; the node uses none
  friend bool operator==(const Pruned&, const Pruned&) = default;
  friend std::strong_ordering operator<=>(const Pruned&, const Pruned&) = default;
};

struct Impact {
  std::map<std::string, NodeImpact> nodes;  // node id -> what happens to it
  std::set<Pruned> pruned;
  friend bool operator==(const Impact&, const Impact&) = default;
};

// "column", "rows", "wildcard", "name_capture", "opaque".
[[nodiscard]] std::string_view reason_name(const ImpactReason& reason);

// JSON forms, keys in field order and sets and maps in their order. A reason is tagged by
// "reason" first, with `output` null when absent and `edge` as {type, subtype}; an impact is
// {"nodes": {id: node impact, ...}, "pruned": [...]}.
void write_json(nuv_core::json::Writer& out, const ImpactReason& reason);
void write_json(nuv_core::json::Writer& out, const NodeImpact& node);
void write_json(nuv_core::json::Writer& out, const Pruned& pruned);
void write_json(nuv_core::json::Writer& out, const Impact& impact);

}  // namespace nuv_lineage::graph
