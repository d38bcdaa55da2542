/*
 * Checks how planner::order places nodes: by layer, then by the bytes of the id, with a duplicate
 * id or a cycle reported as an error. A second test checks when a recorded state counts as tested
 * for a node. Placed entries hold an index into the node list given to order, so order_text needs
 * that same list to turn them back into ids.
 */
#include <nuv_state/planner.hpp>

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;

// "id:layer id:layer ..." in planning order, or the error's text.
std::string order_text(const std::vector<Node>& nodes) {
  auto placed = planner::order(nodes);
  if (!placed) return planner::to_string(placed.error());
  std::string text;
  for (const planner::Placed& entry : *placed) {
    if (!text.empty()) text += ' ';
    text += nodes[entry.node].id + ":" + std::to_string(entry.layer);
  }
  return text;
}

struct OrderCase {
  std::string_view name;
  std::vector<Node> nodes;
  std::string want;
};

TEST(PlannerOrder, LayersThenIdBytesAndTheTwoErrors) {
  // A layer is the longest path down to a node without known parents: c needs a and b, b needs a,
  // so c is 2 although a is also its direct parent. Sources and unknown ids aren't nodes and add
  // no layer. Ids compare by byte: Z (5A), _ (5F), a (61).
  const OrderCase cases[] = {
      {"empty", {}, ""},
      {"self edge", {model("x", {"x"})}, "the dependency graph has a cycle: x \u2192 x"},
      {"two nodes in a circle", {model("b", {"a"}), model("a", {"b"})}, "the dependency graph has a cycle: a \u2192 b \u2192 a"},
      {"duplicate wins over a cycle", {model("x", {"y"}), model("y", {"x"}), model("x")}, "node `x` is defined twice"},
      {"independent nodes by id", {model("b"), model("a")}, "a:0 b:0"},
      {"a source only is layer 0", {model("m", {"source.s.t"})}, "m:0"},
      {"longest path", {model("c", {"a", "b"}), model("b", {"a"}), model("a")}, "a:0 b:1 c:2"},
      {"a parent twice is one edge", {model("b", {"a", "a"}), model("a")}, "a:0 b:1"},
      {"unknown ids add no edge", {model("b", {"nowhere"}), model("a")}, "a:0 b:0"},
      {"raw bytes", {model("a"), model("Z"), model("_")}, "Z:0 _:0 a:0"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_text(c.nodes), c.want);
  }
}

TEST(PlannerNode, ChecksDigestDecidesWhetherARecordedStateIsTested) {
  const Node plain = model("a");
  const Node checked = model("a").with_checks("digest-1");
  EXPECT_EQ(checked.checks, std::optional<std::string>("digest-1"));
  EXPECT_EQ(Node(checked).with_checks(std::nullopt).checks, std::nullopt);

  state::NodeState recorded = built(plain, "r1", at(100));
  EXPECT_FALSE(checked.is_tested(recorded)) << "no test record";
  // A test record counts when node and record both have a digest and the two are equal.
  recorded.tested = state::TestRecord{"r1", at(100), "digest-1"};
  EXPECT_TRUE(checked.is_tested(recorded));
  EXPECT_FALSE(plain.is_tested(recorded)) << "a node without a digest is never tested";
  EXPECT_FALSE(Node(checked).with_checks("digest-2").is_tested(recorded)) << "edited tests";
  recorded.tested->checks.reset();
  EXPECT_FALSE(checked.is_tested(recorded)) << "a record without a digest";

  EXPECT_EQ(source("s").with_checks("d").checks, std::optional<std::string>("d"));
}

}  // namespace
