/*
 * Gives each node of a directed graph the length of the longest path leading to it and lists the
 * nodes by layer, then by name, or returns a cycle if there is one. layers() turns names into
 * indices and passes them to layers_by_index(), which does its work on name ranks and translates
 * back to the caller's indices at the end.
 */
#include <nuv_core/graph/layers.hpp>

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace nuv_core::graph {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// The graph as the cycle search wants it, over name ranks; built only when the order fails, so
// the common case allocates no per-node edge lists or name copies.
Digraph digraph_of(std::span<const std::string_view> names, const std::vector<std::size_t>& by_rank,
                   const Pairs& pairs) {
  Digraph graph;
  graph.names.reserve(by_rank.size());
  // Names go in by rank because the pairs hold ranks; in the caller's order the edges would join
  // the wrong names.
  for (std::size_t node : by_rank) graph.names.emplace_back(names[node]);
  graph.edges.resize(by_rank.size());
  for (const auto& [from, to] : pairs) graph.edges[from].push_back(to);
  return graph;
}

}  // namespace

std::expected<std::vector<IndexLayer>, Cycle> layers_by_index(std::span<const std::string_view> names,
                                                              std::span<const std::pair<std::size_t, std::size_t>> edges) {
  // Work in name order (ranks), so that ties between layers fall to the smaller name.
  const std::size_t node_count = names.size();
  // by_rank leads from a rank to the caller's index and rank is its inverse: names c, a, b give
  // by_rank {1, 2, 0} and rank {2, 0, 1}.
  std::vector<std::size_t> by_rank(node_count);
  for (std::size_t node = 0; node < node_count; ++node) by_rank[node] = node;
  std::sort(by_rank.begin(), by_rank.end(), [&](std::size_t left, std::size_t right) { return names[left] < names[right]; });
  std::vector<std::size_t> rank(node_count);
  for (std::size_t at = 0; at < node_count; ++at) rank[by_rank[at]] = at;

  Pairs pairs;
  pairs.reserve(edges.size());
  for (const auto& [from, to] : edges) {
    // An edge with an end outside the names is dropped without an error.
    if (from < node_count && to < node_count) pairs.emplace_back(rank[from], rank[to]);
  }
  // Sorting brings repeated edges together for unique to remove, and groups the edges by source
  // for first_edge below.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  // Successors in one flat array: the sorted pairs are grouped by their source already.
  std::vector<std::size_t> first_edge(node_count + 1, 0);
  std::vector<std::size_t> incoming(node_count, 0);
  for (const auto& [from, to] : pairs) {
    ++first_edge[from + 1];
    ++incoming[to];
  }
  // Counts were stored one place up, so the running sum turns them into offsets: node's edges are
  // those from first_edge[node] up to first_edge[node + 1]. Pairs (0,1), (0,2), (2,1) give {0, 2,
  // 2, 3}, and node 1 has an empty range.
  for (std::size_t node = 0; node < node_count; ++node) first_edge[node + 1] += first_edge[node];

  // Kahn's order; a node's layer is final once its last parent has been taken.
  std::vector<std::uint32_t> layer(node_count, 0);
  std::vector<std::size_t> ready;
  ready.reserve(node_count);
  for (std::size_t node = 0; node < node_count; ++node) {
    if (incoming[node] == 0) ready.push_back(node);
  }
  // ready serves as the queue and as the record of nodes taken, so nothing is removed from it and
  // its final size shows whether the order is complete.
  for (std::size_t head = 0; head < ready.size(); ++head) {
    const std::size_t node = ready[head];
    for (std::size_t edge = first_edge[node]; edge < first_edge[node + 1]; ++edge) {
      const std::size_t child = pairs[edge].second;
      // The maximum keeps the longest path: with a to b, b to c and a to c, node c first gets 1
      // from a and then 2 from b.
      layer[child] = std::max(layer[child], layer[node] + 1);
      if (--incoming[child] == 0) ready.push_back(child);
    }
  }
  // Nodes on a cycle, or reachable from one, never get down to zero incoming edges, so they are
  // absent from ready.
  if (ready.size() != node_count) return std::unexpected(cycle(digraph_of(names, by_rank, pairs)));

  std::vector<std::size_t> order(node_count);
  for (std::size_t at = 0; at < node_count; ++at) order[at] = at;
  // Stability matters here: order starts out by rank, so nodes of one layer stay sorted by name.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t left, std::size_t right) { return layer[left] < layer[right]; });
  std::vector<IndexLayer> result;
  result.reserve(node_count);
  for (std::size_t at : order) result.push_back(IndexLayer{by_rank[at], layer[at]});
  return result;
}

std::expected<std::vector<NodeLayer>, Cycle> layers(
    std::span<const std::string_view> names, std::span<const std::pair<std::string_view, std::string_view>> edges) {
  std::vector<std::string_view> distinct(names.begin(), names.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(distinct.size());
  for (std::size_t node = 0; node < distinct.size(); ++node) index_of.emplace(distinct[node], node);

  Pairs pairs;
  pairs.reserve(edges.size());
  for (const auto& [from, to] : edges) {
    const auto from_node = index_of.find(from);
    // Edges that mention a name not in the list are skipped.
    if (from_node == index_of.end()) continue;
    const auto to_node = index_of.find(to);
    if (to_node != index_of.end()) pairs.emplace_back(from_node->second, to_node->second);
  }
  auto layered = layers_by_index(distinct, pairs);
  if (!layered) return std::unexpected(std::move(layered.error()));
  std::vector<NodeLayer> result;
  result.reserve(layered->size());
  for (const IndexLayer& entry : *layered) result.push_back(NodeLayer{std::string(distinct[entry.node]), entry.layer});
  return result;
}

}  // namespace nuv_core::graph
