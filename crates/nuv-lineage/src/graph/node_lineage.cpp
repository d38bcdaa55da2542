#include <nuv_lineage/graph/node_lineage.hpp>

namespace nuv_lineage::graph {

bool is_opaque(const NodeLineage& node) {
  if (node.lineage) return node.lineage->opaque;
  return node.kind == NodeKind::Model || !node.parent_relations.empty();
}

}  // namespace nuv_lineage::graph
