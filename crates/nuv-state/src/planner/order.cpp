#include <nuv_state/planner.hpp>

#include <nuv_core/graph/layers.hpp>

#include <string_view>
#include <unordered_map>
#include <utility>

namespace nuv_state::planner {

std::string to_string(const PlanError& error) {
  switch (error.kind) {
    case PlanErrorKind::Cycle: return "the dependency graph has a cycle: " + nuv_core::graph::to_string(error.cycle);
    case PlanErrorKind::DuplicateNode: return "node `" + error.node + "` is defined twice";
  }
  return {};
}

std::expected<std::vector<Placed>, PlanError> order(const std::vector<Node>& nodes) {
  std::unordered_map<std::string_view, std::size_t> position_of;
  position_of.reserve(nodes.size());
  std::vector<std::string_view> names;
  names.reserve(nodes.size());
  std::size_t edge_count = 0;
  for (std::size_t position = 0; position < nodes.size(); ++position) {
    const Node& node = nodes[position];
    if (!position_of.emplace(node.id, position).second) {
      return std::unexpected(PlanError{.kind = PlanErrorKind::DuplicateNode, .node = node.id});
    }
    names.push_back(node.id);
    edge_count += node.depends_on.size();
  }

  // Entries that name no node (sources, unknown ids) are dropped by the layering itself.
  std::vector<std::pair<std::string_view, std::string_view>> edges;
  edges.reserve(edge_count);
  for (const Node& node : nodes) {
    for (const std::string& parent : node.depends_on) edges.emplace_back(parent, node.id);
  }
  auto layered = nuv_core::graph::layers(names, edges);
  if (!layered) return std::unexpected(PlanError{.kind = PlanErrorKind::Cycle, .cycle = std::move(layered.error())});

  std::vector<Placed> placed;
  placed.reserve(layered->size());
  for (const nuv_core::graph::NodeLayer& entry : *layered) {
    placed.push_back(Placed{position_of.at(entry.name), entry.layer});
  }
  return placed;
}

}  // namespace nuv_state::planner
