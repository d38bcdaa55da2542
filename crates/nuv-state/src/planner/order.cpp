/*
 * Puts nodes into planning order. index_nodes maps ids to positions and rejects duplicates;
 * order_by_position passes edges between positions to the layering in nuv_core, which fails on a
 * cycle. order runs both for callers that have only a node list, while plan_scoped calls the two
 * steps itself.
 */
#include <nuv_state/planner.hpp>

#include "planner/inputs.hpp"

#include <nuv_core/graph/layers.hpp>

#include <string_view>
#include <utility>

namespace nuv_state::planner {

std::string to_string(const PlanError& error) {
  switch (error.kind) {
    case PlanErrorKind::Cycle: return "the dependency graph has a cycle: " + nuv_core::graph::to_string(error.cycle);
    case PlanErrorKind::DuplicateNode: return "node `" + error.node + "` is defined twice";
  }
  // Reached only when `kind` holds neither of the two values.
  return {};
}

std::expected<IdIndex, PlanError> index_nodes(const std::vector<Node>& nodes) {
  IdIndex index;
  // Room for the sources the plan adds later, so the table is not rebuilt then.
  index.reserve(nodes.size() + nodes.size() / 8);
  for (std::size_t position = 0; position < nodes.size(); ++position) {
    // emplace leaves an existing entry alone and reports false, which reveals the duplicate. Keys
    // are views of the node ids, so the nodes must stay in place while the index is used.
    if (!index.emplace(nodes[position].id, IdRef{position, IdRef::k_none}).second) {
      return std::unexpected(PlanError{.kind = PlanErrorKind::DuplicateNode, .node = nodes[position].id});
    }
  }
  return index;
}

std::expected<std::vector<Placed>, PlanError> order_by_position(
    const std::vector<Node>& nodes, const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  // Kept in node order, because the edges refer to these names by position.
  std::vector<std::string_view> names;
  names.reserve(nodes.size());
  for (const Node& node : nodes) names.push_back(node.id);
  auto layered = nuv_core::graph::layers_by_index(names, edges);
  if (!layered) return std::unexpected(PlanError{.kind = PlanErrorKind::Cycle, .cycle = std::move(layered.error())});
  std::vector<Placed> placed;
  placed.reserve(layered->size());
  for (const nuv_core::graph::IndexLayer& entry : *layered) placed.push_back(Placed{entry.node, entry.layer});
  return placed;
}

std::expected<std::vector<Placed>, PlanError> order(const std::vector<Node>& nodes) {
  auto index = index_nodes(nodes);
  if (!index) return std::unexpected(std::move(index.error()));
  // Only entries that name a node make edges; sources and unknown ids have no place in the order.
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t reader = 0; reader < nodes.size(); ++reader) {
    for (const std::string& parent : nodes[reader].depends_on) {
      // With nodes a and b, where b depends on a, this adds the edge (0, 1).
      if (auto found = index->find(parent); found != index->end()) edges.emplace_back(found->second.node, reader);
    }
  }
  return order_by_position(nodes, edges);
}

}  // namespace nuv_state::planner
