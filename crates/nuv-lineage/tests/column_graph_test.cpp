/*
 * Checks that a column graph built from lineage nodes reports who reads a column or relation, and
 * that a graph built on top of an earlier one equals a graph built from scratch while reusing its
 * indexes. The first tests build small projects with the fixture helpers and compare lookups with
 * literal results. The later graph tests derive changed projects from the earlier graph's own node
 * list, then compare by value for correctness and by address for sharing. The closing tests need
 * no graph and cover when a node is opaque and how its kind is written.
 */
#include <nuv_lineage/graph/column_graph.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

namespace nuv_lineage::graph {
namespace {

using namespace lineage_test;

// Copies the set out in its own order, so comparing with a literal vector checks the sorting of
// uses as well as their membership.
std::vector<ColumnUse> uses(const ColumnGraph& graph, const ColumnRef& column) {
  const std::set<ColumnUse>& found = graph.uses_of(column);
  return {found.begin(), found.end()};
}

TEST(ColumnGraph, EmptyGraphAnswersNothing) {
  const ColumnGraph graph = ColumnGraph::from_nodes({});
  EXPECT_TRUE(graph.nodes().empty() && graph.by_relation().empty() && graph.uses().empty() && graph.readers().empty());
  EXPECT_EQ(graph.node("a"), nullptr);
  EXPECT_EQ(graph.node_for(rel("m.a")), nullptr);
  // An unread column gives an empty set, while an unknown node or relation gives null.
  EXPECT_TRUE(graph.uses_of(col("m.a", "x")).empty());
}

TEST(ColumnGraph, UsesInOrderWithRowInputsFirst) {
  // b reads a.x into two outputs and filters on it; c reads it by identity and aggregated.
  const ColumnGraph graph = graph_of({
      node("a", "m.a", NodeKind::Seed, std::nullopt, {"x"}),
      node("c", "m.c", NodeKind::Model,
           query({out("x", {{col("m.a", "x"), k_identity}, {col("m.a", "x"), k_aggregation}})}, {}, {rel("m.a")})),
      node("b", "m.b", NodeKind::Model,
           query({out("y", {{col("m.a", "x"), k_transformation}}), out("x", {{col("m.a", "x"), k_identity}})},
                 {{col("m.a", "x"), k_filter}}, {rel("m.a")})),
  });
  // Uses sort by reading node, then output column, then kind. An empty optional compares less than
  // any value, so b's filter, which belongs to no output, precedes x and y. The input lists c
  // before b, and y before x, so insertion order could not give this result. The last two entries
  // differ only in kind, and both are kept.
  EXPECT_EQ(uses(graph, col("m.a", "x")), (std::vector<ColumnUse>{
                                              {"b", std::nullopt, k_filter},
                                              {"b", "x", k_identity},
                                              {"b", "y", k_transformation},
                                              {"c", "x", k_identity},
                                              {"c", "x", k_aggregation},
                                          }));
  // b reads m.a three times and c twice, yet each id appears once.
  EXPECT_EQ(graph.readers().at(rel("m.a")), (std::set<std::string>{"b", "c"}));
}

TEST(ColumnGraph, ReadersBySqlAndByDeclaredParentOnce) {
  const ColumnGraph graph = graph_of({
      node("a", "m.a", NodeKind::Seed, std::nullopt, {"x"}),
      // A Python model: no lineage, declared parent only; opaque and nowhere in `uses`.
      node("py", "m.py", NodeKind::Model, std::nullopt, {}, {rel("m.a")}),
      // Reads its parent and its own relation.
      node("inc", "m.inc", NodeKind::Model,
           query({out("x", {{col("m.inc", "x"), k_identity}, {col("m.a", "x"), k_identity}})}, {}, {rel("m.a"), rel("m.inc")}),
           {}, {rel("m.a")}),
  });
  // inc names m.a both in its query and as a declared parent but is listed once. py gets in
  // through its declared parent alone, and inc counts as a reader of its own relation.
  EXPECT_EQ(graph.readers(), (ColumnGraph::Readers{{rel("m.a"), {"inc", "py"}}, {rel("m.inc"), {"inc"}}}));
  EXPECT_EQ(uses(graph, col("m.inc", "x")), (std::vector<ColumnUse>{{"inc", "x", k_identity}}));
  EXPECT_TRUE(is_opaque(*graph.node("py")));
}

TEST(ColumnGraph, LookupsAreExact) {
  const ColumnGraph graph = graph_of({node("model.shop.a", "db.main.a", NodeKind::Model, query({}, {}, {}))});
  // Must be an assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(graph.node_for(rel("db.main.a")), nullptr);
  EXPECT_EQ(graph.node_for(rel("db.main.a"))->name, "model.shop.a");
  EXPECT_NE(graph.node("model.shop.a"), nullptr);
  // These differ by letter case, by a missing leading part and by an extra trailing part; none may
  // fall back to the existing node.
  for (const RelationName& other : {rel("db.main.A"), rel("main.a"), rel("db.main.a.b")}) {
    EXPECT_EQ(graph.node_for(other), nullptr) << to_string(other);
  }
  EXPECT_EQ(graph.node("model.shop.A"), nullptr);
}

TEST(ColumnGraph, OneRelationTwiceGoesToABuildingNodeElseTheLastId) {
  // seed.a sorts before source.b, so a plain last-id rule would pick the source. The seed wins
  // because it builds the relation.
  const ColumnGraph seeded = graph_of({node("seed.a", "m.x", NodeKind::Seed, std::nullopt),
                                       node("source.b", "m.x", NodeKind::Source, std::nullopt)});
  EXPECT_EQ(seeded.by_relation().at(rel("m.x")), "seed.a");
  const ColumnGraph sources = graph_of({node("source.a", "m.x", NodeKind::Source, std::nullopt),
                                        node("source.b", "m.x", NodeKind::Source, std::nullopt)});
  EXPECT_EQ(sources.by_relation().at(rel("m.x")), "source.b");
}

// The nodes of a graph as a list, sharing their lineage with it.
std::vector<NodeLineage> listed(const ColumnGraph& graph) {
  std::vector<NodeLineage> nodes;
  for (const auto& [id, node] : graph.nodes()) nodes.push_back(node);
  return nodes;
}

ColumnGraph::Nodes by_id(std::vector<NodeLineage> nodes) {
  ColumnGraph::Nodes map;
  for (NodeLineage& node : nodes) {
    // The key is copied into its own string before the node is moved into the map.
    std::string id = node.name;
    map.emplace(std::move(id), std::move(node));
  }
  return map;
}

// Every use of the graph with its column, in order.
std::vector<std::pair<ColumnRef, ColumnUse>> every_use(const ColumnGraph& graph) {
  std::vector<std::pair<ColumnRef, ColumnUse>> found;
  for (const auto& [relation, read] : graph.uses()) {
    // The walk also checks an invariant: no relation or column stays in the index without a use.
    // When the last reader goes away, its entry must go too.
    EXPECT_FALSE(read->empty()) << to_string(relation);
    for (const auto& [column, uses] : *read) {
      EXPECT_FALSE(uses.empty()) << to_string(relation) << "." << column;
      for (const ColumnUse& use : uses) found.emplace_back(ColumnRef{relation, column}, use);
    }
  }
  return found;
}

TEST(ColumnGraph, MadeAfterAnEarlierGraphIsTheGraphMadeAfresh) {
  const ColumnGraph earlier = graph_of(earlier_project());
  for (const LaterProject& later : later_projects(listed(earlier))) {
    SCOPED_TRACE(later.change);
    const ColumnGraph fresh = graph_of(later.nodes);
    // The relation index is passed in from the fresh graph, so what this overload has to get right
    // here is the uses and readers.
    const ColumnGraph after = ColumnGraph::from_nodes(by_id(later.nodes), fresh.by_relation(), earlier);
    EXPECT_EQ(every_use(after), every_use(fresh));
    EXPECT_EQ(after.readers(), fresh.readers());
    EXPECT_EQ(after, fresh);
    for (const auto& [column, use] : every_use(fresh)) EXPECT_TRUE(after.uses_of(column).contains(use));
  }
}

// What nodes that are as they were read is the earlier graph's own index, not a copy of it.
TEST(ColumnGraph, MadeAfterAnEarlierGraphSharesWhatIsReadAsBefore) {
  const ColumnGraph earlier = graph_of(earlier_project());
  const std::vector<LaterProject> later = later_projects(listed(earlier));
  // The change must match a label from later_projects exactly, since the found entry is
  // dereferenced directly.
  auto after = [&](std::string_view change) {
    const auto found = std::find_if(later.begin(), later.end(), [&](const LaterProject& one) { return one.change == change; });
    return ColumnGraph::from_nodes(by_id(found->nodes), graph_of(found->nodes).by_relation(), earlier);
  };
  const ColumnGraph same = after("nothing");
  // Comparing addresses shows that the whole index is reused; equal contents alone would not prove
  // it.
  EXPECT_EQ(&same.uses(), &earlier.uses());
  EXPECT_EQ(&same.readers(), &earlier.readers());

  // b reads m.a otherwise: the uses of m.a are made again, those of m.s (read by a) and of m.b
  // (read by c) are shared.
  const ColumnGraph changed = after("a model reads otherwise");
  EXPECT_NE(changed.uses().at(rel("m.a")), earlier.uses().at(rel("m.a")));
  EXPECT_EQ(changed.uses().at(rel("m.s")), earlier.uses().at(rel("m.s")));
  EXPECT_EQ(changed.uses().at(rel("m.b")), earlier.uses().at(rel("m.b")));

  // A lineage analysed again to the same value is as good as the same share.
  const ColumnGraph again = after("the same lineage, analysed again");
  EXPECT_EQ(&again.uses(), &earlier.uses());
  EXPECT_EQ(&again.readers(), &earlier.readers());

  // Declared parents feed the readers but not the column uses, so only the readers are made again.
  const ColumnGraph declared = after("declared parents change");
  EXPECT_EQ(&declared.uses(), &earlier.uses());
  EXPECT_NE(&declared.readers(), &earlier.readers());
}

TEST(OpaqueNode, ByLineageOrByKindAndParents) {
  struct Case {
    std::string_view name;
    NodeLineage node;
    bool opaque;
  };
  const Case cases[] = {
      {"model without lineage", node("m", "m.m", NodeKind::Model, std::nullopt), true},
      {"opaque analysis", node("m", "m.m", NodeKind::Model, opaque_query({})), true},
      {"traced analysis", node("m", "m.m", NodeKind::Model, query({}, {}, {})), false},
      {"source without parents", node("s", "m.s", NodeKind::Source, std::nullopt), false},
      {"source with parents", node("s", "m.s", NodeKind::Source, std::nullopt, {}, {rel("m.a")}), true},
      {"snapshot with parents", node("s", "m.s", NodeKind::Snapshot, std::nullopt, {}, {rel("m.a")}), true},
      {"seed", node("s", "m.s", NodeKind::Seed, std::nullopt), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_opaque(c.node), c.opaque) << c.name;
}

TEST(NodeKind, WrittenInLowerCase) {
  EXPECT_EQ(to_string(NodeKind::Model), "model");
  EXPECT_EQ(to_string(NodeKind::Seed), "seed");
  EXPECT_EQ(to_string(NodeKind::Snapshot), "snapshot");
  EXPECT_EQ(to_string(NodeKind::Source), "source");
}

}  // namespace
}  // namespace nuv_lineage::graph
