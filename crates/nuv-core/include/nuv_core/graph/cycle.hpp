#pragma once
// Finding one concrete, reproducible dependency cycle to report. Callers put its text into their
// own messages.

#include <cstddef>
#include <string>
#include <vector>

namespace nuv_core::graph {

// A directed graph over dense node indices: an edge from a to b means b depends on (reads) a.
struct Digraph {
  std::vector<std::string> names;               // one per node
  std::vector<std::vector<std::size_t>> edges;  // edges[from] = the nodes with an edge from `from`; same size as names
};

struct Cycle {
  // The names on the cycle in edge order, each once; the edge from the last back to the first
  // closes it. Empty when there is no cycle.
  std::vector<std::string> nodes;
  friend bool operator==(const Cycle&, const Cycle&) = default;
};

// "a → b → c → a"; "a → a" for a self-edge; "" for the empty cycle.
[[nodiscard]] std::string to_string(const Cycle& cycle);

// The cycle of the strongly connected component whose least name is smallest, starting at that
// name: the shortest way back to it, ties broken by the smaller sequence of names. Empty when the
// graph has no cycle. Linear in the graph, iterative (no recursion on path length).
[[nodiscard]] Cycle cycle(const Digraph& graph);

}  // namespace nuv_core::graph
