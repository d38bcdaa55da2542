/*
 * Indexes the ERD's relationships as a graph, prices each one by its evidence, and turns a path of
 * nodes back into relationships. Edges hold positions in the relationship list instead of copies,
 * so later calls need the same list, in the same order, as the graph was built from.
 */
#include "commands/mcp/data/joins.hpp"

#include <set>

namespace nuv_cli::commands::mcp_data {

Joins Joins::of(std::span<const nuv_erd::Relationship> relationships) {
  Joins joins;
  std::set<std::string_view> ids;  // views into `relationships`
  for (const nuv_erd::Relationship& relationship : relationships) {
    ids.insert(relationship.from);
    ids.insert(relationship.to);
  }
  joins.ids.reserve(ids.size());
  // The set iterates in ascending byte order, so a node's index is its rank among the ids,
  // whatever the order of the relationships.
  for (std::string_view id : ids) {
    joins.node_of.emplace(std::string(id), joins.ids.size());
    joins.ids.emplace_back(id);
  }
  joins.touching.resize(joins.ids.size());
  joins.edges.reserve(relationships.size());
  for (std::size_t position = 0; position < relationships.size(); ++position) {
    const JoinEdge edge{joins.node_of.find(relationships[position].from)->second,
                        joins.node_of.find(relationships[position].to)->second, position};
    joins.touching[edge.from].push_back(joins.edges.size());
    // A relationship from a table to itself is listed once at its node, not twice.
    if (edge.to != edge.from) joins.touching[edge.to].push_back(joins.edges.size());
    joins.edges.push_back(edge);
  }
  return joins;
}

std::uint32_t join_cost(const nuv_erd::Relationship& relationship) {
  std::uint32_t cost = 1;
  switch (relationship.basis) {
    case nuv_erd::Basis::Inferred: cost = 4; break;
    case nuv_erd::Basis::Joined: cost = 2; break;
    case nuv_erd::Basis::Tested: cost = 1; break;
    case nuv_erd::Basis::Declared: cost = 1; break;
  }
  // Comes on top of any basis: an inferred join of unknown cardinality costs 4 + 2 = 6, as much as
  // six declared joins of known cardinality.
  if (relationship.cardinality == nuv_erd::Cardinality::Unknown) cost += 2;
  return cost;
}

std::optional<std::vector<std::size_t>> hop_edge(std::span<const std::size_t> path, const Joins& joins,
                                                   std::span<const nuv_erd::Relationship> relationships) {
  std::vector<std::size_t> taken;
  // The check keeps `size() - 1` from wrapping round on an empty path. Without hops the result is
  // an empty list, which is a success and not the same as nothing.
  if (path.size() > 1) taken.reserve(path.size() - 1);
  for (std::size_t step = 1; step < path.size(); ++step) {
    const std::size_t here = path[step - 1];
    const std::size_t next = path[step];
    if (here >= joins.touching.size() || next >= joins.touching.size()) return std::nullopt;
    std::optional<std::size_t> best;  // relationship position
    std::uint32_t best_cost = 0;
    // The edges at `here` are in edge order, so a strictly lower cost is needed to replace the
    // best one: an earlier relationship wins a tie.
    for (const std::size_t edge_index : joins.touching[here]) {
      const JoinEdge& edge = joins.edges[edge_index];
      const bool connects = (edge.from == here && edge.to == next) || (edge.to == here && edge.from == next);
      if (!connects || edge.relationship >= relationships.size()) continue;
      const std::uint32_t cost = join_cost(relationships[edge.relationship]);
      if (!best || cost < best_cost) {
        best = edge.relationship;
        best_cost = cost;
      }
    }
    if (!best) return std::nullopt;
    taken.push_back(*best);
  }
  return taken;
}

}  // namespace nuv_cli::commands::mcp_data
