#include <nuv_lineage/graph/column_graph.hpp>

#include <algorithm>
#include <utility>

namespace nuv_lineage::graph {
namespace {

using nuv_core::lineage::RelationName;

bool builds_relation(NodeKind kind) { return kind != NodeKind::Source; }

}  // namespace

ColumnGraph ColumnGraph::from_nodes(Nodes nodes) {
  // Pairs in node order, stably sorted by relation: the last of a run of equals is the id that
  // sorts last, unless a building node is in the run, which wins over any source.
  std::vector<std::pair<const RelationName*, const NodeLineage*>> pairs;
  pairs.reserve(nodes.size());
  for (const auto& [id, node] : nodes) pairs.emplace_back(&node.relation, &node);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& left, const auto& right) { return *left.first < *right.first; });
  ByRelation owners;
  for (std::size_t start = 0; start < pairs.size();) {
    std::size_t end = start + 1;
    while (end < pairs.size() && *pairs[end].first == *pairs[start].first) ++end;
    const NodeLineage* owner = pairs[end - 1].second;
    for (std::size_t index = end; index-- > start;) {
      if (builds_relation(pairs[index].second->kind)) {
        owner = pairs[index].second;
        break;
      }
    }
    owners.emplace_hint(owners.end(), owner->relation, owner->name);
    start = end;
  }
  return from_nodes(std::move(nodes), std::move(owners));
}

ColumnGraph ColumnGraph::from_nodes(Nodes nodes, ByRelation owners) {
  ColumnGraph graph;
  graph.nodes_ = std::move(nodes);
  graph.by_relation_ = std::move(owners);
  graph.index_reads();
  return graph;
}

void ColumnGraph::index_reads() {
  for (const auto& [id, node] : nodes_) {
    if (node.lineage) {
      for (const RelationName& relation : node.lineage->relations_read) readers_[relation].insert(id);
    }
    for (const RelationName& relation : node.parent_relations) readers_[relation].insert(id);
    if (!node.lineage) continue;
    for (const auto& output : node.lineage->outputs) {
      for (const auto& [input, kind] : output.inputs) uses_[input].insert(ColumnUse{id, output.name, kind});
    }
    for (const auto& [input, kind] : node.lineage->row_inputs) uses_[input].insert(ColumnUse{id, std::nullopt, kind});
  }
}

const NodeLineage* ColumnGraph::node(std::string_view id) const {
  auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

const NodeLineage* ColumnGraph::node_for(const RelationName& relation) const {
  auto owner = by_relation_.find(relation);
  return owner == by_relation_.end() ? nullptr : node(owner->second);
}

const std::set<ColumnUse>& ColumnGraph::uses_of(const nuv_core::lineage::ColumnRef& column) const {
  static const std::set<ColumnUse> k_no_uses;
  auto found = uses_.find(column);
  return found == uses_.end() ? k_no_uses : found->second;
}

}  // namespace nuv_lineage::graph
