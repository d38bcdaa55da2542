#pragma once
// The lineage of one project node as the build makes it and the column graph stores it, and the
// rule that says whether a node's use of its inputs can be traced.

#include <nuv_lineage/graph/node_kind.hpp>

#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <nuv_core/lineage/relation_name.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuv_lineage::graph {

struct NodeLineage {
  std::string name;                          // the node id (the dbt unique id)
  nuv_core::lineage::RelationName relation;  // the relation the node builds
  // The traced lineage's output names, else the catalog or declared columns; empty when unknown.
  std::vector<std::string> columns;
  // The relations of the declared parents that are lineage nodes, in the order of the parents.
  std::vector<nuv_core::lineage::RelationName> parent_relations;
  // The analyzer's result for the compiled SQL, or lineage filled in from observations; null
  // otherwise. Never changed once made: the lineage cache, the graph a build makes and the graphs
  // of later builds that find it in the cache hold this one value together.
  std::shared_ptr<const nuv_sdk::contracts::sql_lineage::QueryLineage> lineage;
  std::optional<std::string> cache_key;  // 64 hex digits; present exactly when the node has SQL
  NodeKind kind = NodeKind::Model;
  // Set when `columns` may be only some of the relation's columns: they are the declarations of a
  // node whose own query can't say which columns it makes (this node, opaque; or one upstream
  // whose declared columns this node's `*` passes on), named here by its relation.
  std::optional<nuv_core::lineage::RelationName> columns_declared_by = std::nullopt;
  // Field by field, the lineage by its value (two shares of one value are equal without a look).
  friend bool operator==(const NodeLineage& left, const NodeLineage& right);
};


// True when both hold no lineage, one share of it, or lineage of equal value.
[[nodiscard]] bool same_lineage(const NodeLineage& left, const NodeLineage& right);

// True when the node's lineage is flagged opaque, or when it has none and is a model or has
// declared parents (a seed, snapshot or source without parents and lineage is not opaque).
[[nodiscard]] bool is_opaque(const NodeLineage& node);

}  // namespace nuv_lineage::graph
