/*
 * Checks that cycle picks the same cycle for the same graph whatever the order of edges. Each case
 * builds a graph from names, runs cycle and compares the printed path, which repeats its first
 * name at the end; an empty string means no cycle.
 */
#include <nuv_core/graph/cycle.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuv_core::graph {
namespace {

// A graph from edges between names; nodes appear in the order first named.
Digraph graph_of(const std::vector<std::pair<std::string, std::string>>& edges, std::vector<std::string> lone = {}) {
  Digraph graph;
  std::unordered_map<std::string, std::size_t> index;
  const auto node = [&](const std::string& name) {
    auto [it, added] = index.emplace(name, graph.names.size());
    if (added) {
      graph.names.push_back(name);
      graph.edges.emplace_back();
    }
    return it->second;
  };
  for (const std::string& name : lone) node(name);
  for (const auto& [from, to] : edges) {
    // Both nodes are looked up before graph.edges is indexed, because node may grow that vector
    // and invalidate a reference into it.
    const std::size_t from_node = node(from);
    const std::size_t to_node = node(to);
    graph.edges[from_node].push_back(to_node);
  }
  return graph;
}

struct CycleCase {
  std::string_view name;
  std::vector<std::pair<std::string, std::string>> edges;
  std::string want;
};

TEST(Cycle, PicksOneReproducibleCycle) {
  // The start is the least name on a cycle, then the shortest way back wins, then the smaller
  // names. In "the shortest way back", going through c takes three edges and through b four, so c
  // wins although b is smaller.
  const CycleCase k_cases[] = {
      {"no edges", {}, ""},
      {"acyclic", {{"a", "b"}, {"b", "c"}, {"a", "c"}}, ""},
      {"self-edge", {{"a", "a"}}, "a \u2192 a"},
      {"starts at the least name of the cycle, not of the graph",
       {{"b", "c"}, {"c", "d"}, {"d", "b"}, {"a", "b"}},
       "b \u2192 c \u2192 d \u2192 b"},
      {"the component with the smaller least name",
       {{"x", "y"}, {"y", "x"}, {"c", "b"}, {"b", "c"}},
       "b \u2192 c \u2192 b"},
      {"the shortest way back",
       {{"a", "b"}, {"b", "x"}, {"x", "y"}, {"y", "a"}, {"a", "c"}, {"c", "z"}, {"z", "a"}},
       "a \u2192 c \u2192 z \u2192 a"},
      {"equal lengths: the smaller names", {{"a", "d"}, {"d", "a"}, {"a", "c"}, {"c", "a"}}, "a \u2192 c \u2192 a"},
      {"equal lengths inside the path",
       {{"a", "b"}, {"b", "y"}, {"b", "x"}, {"x", "a"}, {"y", "a"}},
       "a \u2192 b \u2192 x \u2192 a"},
      {"self-edge on the start wins over longer cycles", {{"a", "b"}, {"b", "a"}, {"a", "a"}}, "a \u2192 a"},
      {"a later self-edge", {{"b", "b"}, {"c", "d"}, {"d", "c"}}, "b \u2192 b"},
  };
  for (const CycleCase& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(cycle(graph_of(c.edges))), c.want);
  }
}

TEST(Cycle, NodesWithoutEdgesGiveTheEmptyCycle) {
  const Cycle none = cycle(graph_of({}, {"a", "b"}));
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_EQ(to_string(none), "");
}

}  // namespace
}  // namespace nuv_core::graph
