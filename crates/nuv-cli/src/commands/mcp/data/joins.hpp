#pragma once
// The relationship graph the join planner searches: entities as nodes, each ERD relationship as
// one undirected edge, parallel edges kept. Crossing an edge costs more the weaker its evidence.

#include <nuv_erd/erd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::mcp_data {

struct JoinEdge {
  std::size_t from = 0;          // node index
  std::size_t to = 0;            // node index
  std::size_t relationship = 0;  // position in the ERD's relationship list
};

struct Joins {
  std::vector<std::string> ids;                   // node -> entity id, ascending byte order
  std::map<std::string, std::size_t, std::less<>> node_of;  // entity id -> node
  std::vector<JoinEdge> edges;                    // in the ERD's relationship order
  std::vector<std::vector<std::size_t>> touching;  // node -> edges at it, in edge order

  // Nodes are the entity ids named by any relationship; one edge per relationship.
  [[nodiscard]] static Joins of(std::span<const nuv_erd::Relationship> relationships);
};

// The cost of crossing one relationship: declared and tested 1, joined 2, inferred 4, plus 2
// when its cardinality is unknown.
[[nodiscard]] std::uint32_t join_cost(const nuv_erd::Relationship& relationship);

// For each consecutive pair of nodes on `path`, the relationship position of the cheapest edge
// between them in either direction, the earlier one on equal cost. Nothing when a pair has no
// edge or a node is not in the graph.
[[nodiscard]] std::optional<std::vector<std::size_t>> hop_edge(std::span<const std::size_t> path, const Joins& joins,
                                                                 std::span<const nuv_erd::Relationship> relationships);

}  // namespace nuv_cli::commands::mcp_data
