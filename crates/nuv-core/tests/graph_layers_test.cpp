/*
 * Checks how nodes of a directed graph are put into layers and how a cycle is reported. A node's
 * layer is the length of the longest path leading to it, and the result is ordered by layer, then
 * by name. Most tests call the name-based function, some through a helper that expects success;
 * the last calls the variant that takes and returns positions.
 */
#include <nuv_core/graph/layers.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_core::graph {
namespace {

using Edge = std::pair<std::string_view, std::string_view>;

std::vector<NodeLayer> layered(std::vector<std::string_view> names, std::vector<Edge> edges) {
  std::expected<std::vector<NodeLayer>, Cycle> result = layers(names, edges);
  // The streamed text is evaluated just when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(result.has_value()) << to_string(result.error());
  return result.value_or(std::vector<NodeLayer>{});
}

TEST(Layers, SortsByLayerThenName) {
  EXPECT_EQ(layered({"b", "a", "c"}, {{"a", "b"}, {"b", "c"}}), (std::vector<NodeLayer>{{"a", 0}, {"b", 1}, {"c", 2}}));
  // The direct edge a to c does not pull c up to layer 1: the longer path through b decides.
  EXPECT_EQ(layered({"b", "a", "c"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}}),
            (std::vector<NodeLayer>{{"a", 0}, {"b", 1}, {"c", 2}}));
  EXPECT_EQ(layered({"b", "a"}, {}), (std::vector<NodeLayer>{{"a", 0}, {"b", 0}}));
  // The layer comes before the name: m sorts before z, yet follows it.
  EXPECT_EQ(layered({"z", "a", "m"}, {{"z", "m"}}), (std::vector<NodeLayer>{{"a", 0}, {"z", 0}, {"m", 1}}));
}

TEST(Layers, MergesRepeatsAndDropsUnknownNodes) {
  // If x counted, b to x to a would close a cycle with a to b.
  EXPECT_EQ(layered({"a", "b", "a", "b"}, {{"a", "b"}, {"a", "b"}, {"x", "a"}, {"b", "x"}}),
            (std::vector<NodeLayer>{{"a", 0}, {"b", 1}}));
  EXPECT_TRUE(layered({}, {{"a", "b"}}).empty());
}

TEST(Layers, FailsWithTheCycle) {
  const std::vector<std::string_view> names = {"a"};
  const std::vector<Edge> self = {{"a", "a"}};
  std::expected<std::vector<NodeLayer>, Cycle> result = layers(names, self);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_string(result.error()), "a \u2192 a");

  const std::vector<std::string_view> more = {"d", "c", "b", "a", "e"};
  // a leads into the cycle and e hangs off it, so neither is reported.
  const std::vector<Edge> edges = {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "b"}, {"d", "e"}};
  result = layers(more, edges);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().nodes, (std::vector<std::string>{"b", "c", "d"}));
}

TEST(Layers, HandlesALongChainAndAWideFan) {
  // Deep paths must not recurse; 20,000 nodes in one chain plus a fan from the first node.
  constexpr std::size_t k_nodes = 20000;
  // The views in names and edges point into these strings, so storage must outlive both and stay
  // unchanged.
  std::vector<std::string> storage;
  storage.reserve(k_nodes);
  // Padding to five digits makes name order equal number order.
  for (std::size_t node = 0; node < k_nodes; ++node) storage.push_back(fmt::format("n{:05}", node));
  std::vector<std::string_view> names(storage.begin(), storage.end());
  std::vector<Edge> edges;
  for (std::size_t node = 1; node < k_nodes; ++node) {
    edges.emplace_back(names[node - 1], names[node]);
    edges.emplace_back(names[0], names[node]);
  }
  std::expected<std::vector<NodeLayer>, Cycle> result = layers(names, edges);
  ASSERT_TRUE(result.has_value());
  // The fan gives this node a direct edge from n00000, but the chain of 19,999 edges sets its
  // layer.
  EXPECT_EQ(result->back(), (NodeLayer{"n19999", 19999}));

  edges.emplace_back(names[k_nodes - 1], names[0]);
  result = layers(names, edges);
  ASSERT_FALSE(result.has_value());
  // The shortest way back from n00000 is through the fan: n00000 → n19999 → n00000.
  EXPECT_EQ(result.error().nodes, (std::vector<std::string>{"n00000", "n19999"}));
}

TEST(LayersByIndex, GivesPositionsInTheSameOrder) {
  const std::vector<std::string_view> names = {"c", "a", "b", "Z"};
  // Positions 7 and 9 lie outside the four names, so their edges are dropped; the repeated a to b
  // counts once.
  const std::vector<std::pair<std::size_t, std::size_t>> edges = {{1, 0}, {2, 0}, {1, 2}, {1, 2}, {7, 0}, {3, 9}};
  std::expected<std::vector<IndexLayer>, Cycle> result = layers_by_index(names, edges);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<IndexLayer>{{3, 0}, {1, 0}, {2, 1}, {0, 2}})) << "Z before a by bytes";

  // The edges run c, a, b, c, while the report starts at a.
  const std::vector<std::pair<std::size_t, std::size_t>> circle = {{0, 1}, {1, 2}, {2, 0}};
  result = layers_by_index(names, circle);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_string(result.error()), "a \u2192 b \u2192 c \u2192 a");
  EXPECT_TRUE(layers_by_index({}, {}).value().empty());
}

}  // namespace
}  // namespace nuv_core::graph
