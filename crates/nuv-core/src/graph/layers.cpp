#include <nuv_core/graph/layers.hpp>

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace nuv_core::graph {

std::expected<std::vector<NodeLayer>, Cycle> layers(
    std::span<const std::string_view> names, std::span<const std::pair<std::string_view, std::string_view>> edges) {
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const std::size_t node_count = sorted.size();
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(node_count);
  for (std::size_t node = 0; node < node_count; ++node) index_of.emplace(sorted[node], node);

  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(edges.size());
  for (const auto& [from, to] : edges) {
    const auto from_node = index_of.find(from);
    const auto to_node = index_of.find(to);
    if (from_node != index_of.end() && to_node != index_of.end())
      pairs.emplace_back(from_node->second, to_node->second);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  Digraph graph;
  graph.names.reserve(node_count);
  for (std::string_view name : sorted) graph.names.emplace_back(name);
  graph.edges.resize(node_count);
  std::vector<std::size_t> incoming(node_count, 0);
  for (const auto& [from, to] : pairs) {
    graph.edges[from].push_back(to);
    ++incoming[to];
  }

  // Kahn's order; a node's layer is final once its last parent has been taken.
  std::vector<std::uint32_t> layer(node_count, 0);
  std::vector<std::size_t> ready;
  ready.reserve(node_count);
  for (std::size_t node = 0; node < node_count; ++node) {
    if (incoming[node] == 0) ready.push_back(node);
  }
  for (std::size_t head = 0; head < ready.size(); ++head) {
    const std::size_t node = ready[head];
    for (std::size_t child : graph.edges[node]) {
      layer[child] = std::max(layer[child], layer[node] + 1);
      if (--incoming[child] == 0) ready.push_back(child);
    }
  }
  if (ready.size() != node_count) return std::unexpected(cycle(graph));

  // Node indices follow name order, so sorting by (layer, index) sorts by layer, then name.
  std::vector<std::size_t> order(node_count);
  for (std::size_t node = 0; node < node_count; ++node) order[node] = node;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t left, std::size_t right) { return layer[left] < layer[right]; });
  std::vector<NodeLayer> result;
  result.reserve(node_count);
  for (std::size_t node : order) result.push_back(NodeLayer{std::move(graph.names[node]), layer[node]});
  return result;
}

}  // namespace nuv_core::graph
