/*
 * Compares nodes by value and tells which ones can't be traced column by column.
 */
#include <nuv_lineage/graph/node_lineage.hpp>

namespace nuv_lineage::graph {

bool same_lineage(const NodeLineage& left, const NodeLineage& right) {
  // The same object, or null on both sides, is equal without comparing the queries' contents.
  if (left.lineage == right.lineage) return true;
  return left.lineage != nullptr && right.lineage != nullptr && *left.lineage == *right.lineage;
}

bool operator==(const NodeLineage& left, const NodeLineage& right) {
  return left.name == right.name && left.relation == right.relation && left.columns == right.columns &&
         left.parent_relations == right.parent_relations && same_lineage(left, right) &&
         left.cache_key == right.cache_key && left.kind == right.kind && left.columns_declared_by == right.columns_declared_by;
}

bool is_opaque(const NodeLineage& node) {
  if (node.lineage) return node.lineage->opaque;
  // Without an analysis, a node other than a model is opaque only if it has parent relations.
  return node.kind == NodeKind::Model || !node.parent_relations.empty();
}

}  // namespace nuv_lineage::graph
