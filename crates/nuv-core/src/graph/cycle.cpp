#include <nuv_core/graph/cycle.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace nuv_core::graph {
namespace {

constexpr std::size_t k_none = std::numeric_limits<std::size_t>::max();

// Tarjan's strongly connected components with an explicit stack; component[v] numbers each
// node's component.
std::vector<std::size_t> strong_components(const Digraph& graph, std::size_t& component_count) {
  const std::size_t node_count = graph.names.size();
  std::vector<std::size_t> index(node_count, k_none);
  std::vector<std::size_t> low(node_count, 0);
  std::vector<bool> on_stack(node_count, false);
  std::vector<std::size_t> component(node_count, k_none);
  std::vector<std::size_t> tarjan_stack;
  struct Frame {
    std::size_t node;
    std::size_t next_edge;
  };
  std::vector<Frame> call_stack;
  std::size_t next_index = 0;
  component_count = 0;

  for (std::size_t root = 0; root < node_count; ++root) {
    if (index[root] != k_none) continue;
    call_stack.push_back({root, 0});
    index[root] = low[root] = next_index++;
    tarjan_stack.push_back(root);
    on_stack[root] = true;
    while (!call_stack.empty()) {
      Frame& frame = call_stack.back();
      const std::vector<std::size_t>& successors = graph.edges[frame.node];
      if (frame.next_edge < successors.size()) {
        const std::size_t successor = successors[frame.next_edge++];
        if (index[successor] == k_none) {
          index[successor] = low[successor] = next_index++;
          tarjan_stack.push_back(successor);
          on_stack[successor] = true;
          call_stack.push_back({successor, 0});
        } else if (on_stack[successor]) {
          low[frame.node] = std::min(low[frame.node], index[successor]);
        }
        continue;
      }
      const std::size_t finished = frame.node;
      call_stack.pop_back();
      if (!call_stack.empty()) low[call_stack.back().node] = std::min(low[call_stack.back().node], low[finished]);
      if (low[finished] != index[finished]) continue;
      std::size_t member = k_none;
      do {
        member = tarjan_stack.back();
        tarjan_stack.pop_back();
        on_stack[member] = false;
        component[member] = component_count;
      } while (member != finished);
      ++component_count;
    }
  }
  return component;
}

bool has_self_edge(const Digraph& graph, std::size_t node) {
  const std::vector<std::size_t>& successors = graph.edges[node];
  return std::find(successors.begin(), successors.end(), node) != successors.end();
}

// The start node of the reported cycle: the least-named node of the cyclic component whose
// least name is smallest (ties between equal names go to the lower index).
std::optional<std::size_t> start_node(const Digraph& graph, const std::vector<std::size_t>& component,
                                      std::size_t component_count) {
  std::vector<std::size_t> size(component_count, 0);
  for (std::size_t node = 0; node < component.size(); ++node) ++size[component[node]];
  std::optional<std::size_t> start;
  for (std::size_t node = 0; node < component.size(); ++node) {
    const bool cyclic = size[component[node]] >= 2 || has_self_edge(graph, node);
    if (cyclic && (!start || graph.names[node] < graph.names[*start])) start = node;
  }
  return start;
}

}  // namespace

std::string to_string(const Cycle& cycle) {
  std::string out;
  for (const std::string& name : cycle.nodes) {
    out += name;
    out += " \u2192 ";
  }
  if (!cycle.nodes.empty()) out += cycle.nodes.front();
  return out;
}

Cycle cycle(const Digraph& graph) {
  std::size_t component_count = 0;
  const std::vector<std::size_t> component = strong_components(graph, component_count);
  const std::optional<std::size_t> found = start_node(graph, component, component_count);
  if (!found) return {};
  const std::size_t start = *found;
  if (has_self_edge(graph, start)) return Cycle{{graph.names[start]}};
  const std::size_t home = component[start];

  // Distances back to the start inside the component: one breadth-first search over reversed
  // edges. Every node of a strongly connected component reaches the start.
  const std::size_t node_count = graph.names.size();
  std::vector<std::vector<std::size_t>> predecessors(node_count);
  for (std::size_t from = 0; from < node_count; ++from) {
    if (component[from] != home) continue;
    for (std::size_t to : graph.edges[from]) {
      if (component[to] == home) predecessors[to].push_back(from);
    }
  }
  std::vector<std::size_t> distance(node_count, k_none);
  std::vector<std::size_t> queue{start};
  distance[start] = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (std::size_t from : predecessors[queue[head]]) {
      if (distance[from] != k_none) continue;
      distance[from] = distance[queue[head]] + 1;
      queue.push_back(from);
    }
  }

  // Each step takes, among the neighbours one edge closer to the start, the smallest name (the
  // first such edge on equal names). From the start this picks the successor with the shortest
  // way back and the smallest name sequence; from there it follows the smallest shortest path.
  const auto next_on_path = [&](std::size_t node, std::size_t wanted) {
    std::size_t best = k_none;
    for (std::size_t successor : graph.edges[node]) {
      if (component[successor] != home || successor == start || distance[successor] != wanted) continue;
      if (best == k_none || graph.names[successor] < graph.names[best]) best = successor;
    }
    return best;
  };
  std::size_t shortest = k_none;
  for (std::size_t successor : graph.edges[start]) {
    if (component[successor] == home && successor != start) shortest = std::min(shortest, distance[successor]);
  }
  Cycle found_cycle{{graph.names[start]}};
  std::size_t node = next_on_path(start, shortest);
  while (node != k_none) {
    found_cycle.nodes.push_back(graph.names[node]);
    node = distance[node] > 1 ? next_on_path(node, distance[node] - 1) : k_none;
  }
  return found_cycle;
}

}  // namespace nuv_core::graph
