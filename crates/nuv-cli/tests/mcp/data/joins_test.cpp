/*
 * Checks how relationships become a weighted graph for finding joins. Joins::of turns the
 * relationship list into numbered nodes, join_cost prices one relationship, and hop_edge takes a
 * path of node numbers and picks one relationship for each hop. Its results are indices into the
 * same relationship list, so that list must keep its order between the calls.
 */
#include "commands/mcp/data/joins.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace mcp_data = nuv_cli::commands::mcp_data;
using nuv_erd::Basis;
using nuv_erd::Cardinality;
using nuv_erd::Relationship;

Relationship link(std::string from, std::string to, Basis basis, Cardinality cardinality) {
  return {.from = std::move(from), .from_columns = {"id"}, .to = std::move(to), .to_columns = {"id"},
          .cardinality = cardinality, .basis = basis};
}

TEST(JoinCost, BasisCostPlusTwoForUnknownCardinality) {
  struct CostCase {
    Basis basis;
    Cardinality cardinality;
    std::uint32_t want;
  };
  // Tested and declared links cost 1, joined 2 and inferred 4; unknown cardinality adds 2, so an
  // inferred one reaches 6.
  const CostCase cases[] = {
      {Basis::Inferred, Cardinality::ManyToOne, 4}, {Basis::Joined, Cardinality::OneToOne, 2},
      {Basis::Tested, Cardinality::ManyToOne, 1},   {Basis::Declared, Cardinality::ManyToOne, 1},
      {Basis::Declared, Cardinality::Unknown, 3},   {Basis::Inferred, Cardinality::Unknown, 6},
  };
  for (const CostCase& c : cases) {
    EXPECT_EQ(mcp_data::join_cost(link("a", "b", c.basis, c.cardinality)), c.want);
  }
}

TEST(HopEdge, CheapestParallelEdgeInEitherDirection) {
  const std::vector<Relationship> relationships = {
      link("model.orders", "model.customers", Basis::Declared, Cardinality::Unknown),   // cost 3
      link("model.orders", "model.customers", Basis::Joined, Cardinality::ManyToOne),   // cost 2
      link("model.payments", "model.orders", Basis::Tested, Cardinality::ManyToOne),    // cost 1
      link("model.orders", "model.payments", Basis::Tested, Cardinality::ManyToOne),    // cost 1, later
  };
  const mcp_data::Joins joins = mcp_data::Joins::of(relationships);
  ASSERT_EQ(joins.ids, (std::vector<std::string>{"model.customers", "model.orders", "model.payments"}));
  // Node numbers are positions in the sorted ids, not the order of the links.
  const std::size_t customers = 0, orders = 1, payments = 2;
  const std::vector<std::size_t> path = {customers, orders, payments};
  // Customers to orders takes link 1 (cost 2) over link 0 (cost 3); orders to payments ties at 1,
  // and the earlier link 2 wins.
  EXPECT_EQ(mcp_data::hop_edge(path, joins, relationships), (std::vector<std::size_t>{1, 2}));
}

TEST(HopEdge, PairWithoutEdgeGivesNothing) {
  const std::vector<Relationship> relationships = {
      link("a", "b", Basis::Declared, Cardinality::ManyToOne),
      link("c", "d", Basis::Declared, Cardinality::ManyToOne),
  };
  const mcp_data::Joins joins = mcp_data::Joins::of(relationships);
  // One missing hop, b to c, voids the whole path.
  EXPECT_EQ(mcp_data::hop_edge(std::vector<std::size_t>{0, 1, 2}, joins, relationships), std::nullopt);
  // A single node has no hops, so the answer is an empty list, not nothing.
  EXPECT_EQ(mcp_data::hop_edge(std::vector<std::size_t>{0}, joins, relationships), std::vector<std::size_t>{});
}

}  // namespace
