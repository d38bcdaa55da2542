/*
 * Gives each node kind its lower-case name; a value with no case of its own comes out as "model".
 */
#include <nuv_lineage/graph/node_kind.hpp>

namespace nuv_lineage::graph {

std::string_view to_string(NodeKind kind) {
  switch (kind) {
    case NodeKind::Model: return "model";
    case NodeKind::Seed: return "seed";
    case NodeKind::Snapshot: return "snapshot";
    case NodeKind::Source: return "source";
  }
  return "model";
}

}  // namespace nuv_lineage::graph
