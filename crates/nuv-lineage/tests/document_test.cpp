/*
 * Turns column graphs into documents of nodes, node edges and column edges, and checks what goes
 * in, in which order and at which layer. Small graphs are built from fixture nodes, then
 * document() is called with a naming callback and a focus, where an empty focus takes in the whole
 * graph. Further tests check that a document made with the help of an earlier one equals a fresh
 * one, and that a very long chain can be laid out.
 */
#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

namespace nuv_lineage::exports {
namespace {

using namespace lineage_test;
using graph::ColumnGraph;
using nuv_sdk::contracts::sql_lineage::Confidence;

// Uses the id as the display name, for tests in which the naming callback does not matter.
std::string same_name(std::string_view id) { return std::string(id); }

GraphDocument whole(const ColumnGraph& graph) { return graph.document(same_name, {}); }

std::vector<std::string> ids(const GraphDocument& document) {
  std::vector<std::string> found;
  for (const GraphNode& node : document.nodes) found.push_back(node.id);
  return found;
}

std::vector<std::uint64_t> layers(const GraphDocument& document) {
  std::vector<std::uint64_t> found;
  for (const GraphNode& node : document.nodes) found.push_back(node.layer);
  return found;
}

// Without a column the endpoint stands for the node itself: as a focus it selects the whole node,
// and as an edge's target it marks an input that affects the rows rather than one output.
Endpoint at(std::string node, std::optional<std::string> column = std::nullopt) { return {std::move(node), std::move(column)}; }

// A model `id` on m.<id> whose output `x` copies `x` of each parent and which reads them all.
NodeLineage copier(const std::string& id, const std::vector<std::string>& parents) {
  // Parents are given as ids, and "m." is put in front to get the relation each one builds. With
  // no parents, x has no inputs and nothing is read, which makes the node a root.
  std::set<ColumnInput> inputs;
  std::set<RelationName> read;
  for (const std::string& parent : parents) {
    inputs.emplace(col("m." + parent, "x"), k_identity);
    read.insert(rel("m." + parent));
  }
  return node(id, "m." + id, NodeKind::Model, query({out("x", inputs)}, {}, read), {"x"});
}

TEST(GraphDocument, EmptyGraph) {
  const GraphDocument document = whole(ColumnGraph::from_nodes({}));
  EXPECT_EQ(document, GraphDocument{});
  // The empty document still carries its schema version, so the comparison with a default
  // GraphDocument does not check the number by itself.
  EXPECT_EQ(document.schema_version, 1u);
}

TEST(GraphDocument, NodeAndColumnEdgesOfTheWholeGraph) {
  // raw (seed) -> stg by SQL and declared; stg -> fct by SQL, filtering on stg.k; py reads stg
  // by its declared parent only; stg also reads its own relation and a relation nobody builds.
  const ColumnGraph graph = graph_of({
      node("raw", "m.raw", NodeKind::Seed, std::nullopt, {"a", "k"}),
      node("stg", "m.stg", NodeKind::Model,
           query({out("a", {{col("m.raw", "a"), k_identity}, {col("m.stg", "a"), k_identity}, {col("m.nobody", "z"), k_identity}}),
                  out("k", {{col("m.raw", "k"), k_transformation}})},
                 {}, {rel("m.raw"), rel("m.stg"), rel("m.nobody")}),
           {"a", "k"}, {rel("m.raw"), rel("m.stg")}),
      node("fct", "m.fct", NodeKind::Model,
           query({out("total", {{col("m.stg", "a"), k_aggregation}})}, {{col("m.stg", "k"), k_filter}}, {rel("m.stg")}),
           {"total"}),
      node("py", "m.py", NodeKind::Model, std::nullopt, {}, {rel("m.stg"), rel("m.nobody")}),
  });
  const GraphDocument document = whole(graph);
  EXPECT_EQ(ids(document), (std::vector<std::string>{"fct", "py", "raw", "stg"}));
  // The link from raw to stg is both read by SQL and declared, and it is listed once as Sql;
  // Declared remains for py, which has no SQL lineage. Reading its own relation gives stg no node
  // edge, and m.nobody gives none because no node builds it.
  EXPECT_EQ(document.node_edges, (std::vector<NodeEdge>{{"raw", "stg", EdgeSource::Sql},
                                                         {"stg", "fct", EdgeSource::Sql},
                                                         {"stg", "py", EdgeSource::Declared}}));
  // Unlike the node edges, the column edges keep the self-reference from stg.a to stg.a. The
  // filter on stg.k ends at fct without a column, since it affects each row of fct rather than the
  // output total.
  EXPECT_EQ(document.column_edges, (std::vector<ColumnEdge>{
                                       {at("raw", "a"), at("stg", "a"), k_identity},
                                       {at("raw", "k"), at("stg", "k"), k_transformation},
                                       {at("stg", "a"), at("fct", "total"), k_aggregation},
                                       {at("stg", "a"), at("stg", "a"), k_identity},
                                       {at("stg", "k"), at("fct"), k_filter},
                                   }));
  // The layers follow the id order fct, py, raw, stg: raw is the root at 0, stg is 1, and its two
  // readers are 2. The self-read of stg does not raise its layer.
  EXPECT_EQ(layers(document), (std::vector<std::uint64_t>{2, 2, 0, 1}));

  const GraphNode& fct = document.nodes[0];
  EXPECT_EQ(fct.relation, "m.fct");
  EXPECT_EQ(fct.confidence, Confidence::Unknown);
  EXPECT_FALSE(fct.opaque);
  const GraphNode& py = document.nodes[1];
  // Having no lineage leaves the confidence absent, which differs from the Unknown that fct has
  // from a traced query.
  EXPECT_EQ(py.confidence, std::nullopt);
  EXPECT_TRUE(py.opaque);
  EXPECT_TRUE(py.diagnostics.empty());
  EXPECT_EQ(py.links, nuv_sdk::contracts::relation_link::RelationLinkFields{});
}

TEST(GraphDocument, OpaqueWithoutLineageByKindAndParents) {
  const GraphDocument document = whole(graph_of({
      node("a_source", "m.s", NodeKind::Source, std::nullopt),
      node("b_snapshot", "m.snap", NodeKind::Snapshot, std::nullopt, {}, {rel("m.s")}),
      node("c_seed", "m.seed", NodeKind::Seed, std::nullopt),
      node("d_model", "m.model", NodeKind::Model, opaque_query({rel("m.s")})),
  }));
  std::vector<bool> opaque;
  for (const GraphNode& node : document.nodes) opaque.push_back(node.opaque);
  // A source or seed without lineage is complete as it stands, so it is not opaque. The snapshot
  // has a parent but no lineage, and the model's lineage is itself opaque, so both are flagged.
  EXPECT_EQ(opaque, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(document.nodes[3].diagnostics, std::vector<std::string>{"cannot read it"});
}

// Node c is neither an ancestor nor a descendant of b, so the callback must not be asked for its
// name. The order a, b comes from the ids, although b was added to the graph first.
TEST(GraphDocument, NamesComeFromTheCallerOncePerIncludedNodeInIdOrder) {
  const ColumnGraph graph = graph_of({copier("b", {"a"}), copier("a", {}), copier("c", {})});
  std::vector<std::string> asked;
  const GraphDocument document = graph.document(
      [&asked](std::string_view id) {
        asked.emplace_back(id);
        return "name of " + std::string(id);
      },
      {.upstream = std::nullopt, .downstream = std::nullopt, .focus = {at("b")}});
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(document.nodes.at(0).name, "name of a");
}

// a -> b -> c -> d, e reads a too (a sibling of b); f feeds b only through another column.
ColumnGraph chain() {
  // The three inputs of b separate the cases of a column walk: a.x feeds output x, f.y feeds
  // output y, and g.k acts on the rows and so bears on both outputs.
  NodeLineage b = node("b", "m.b", NodeKind::Model,
                       query({out("x", {{col("m.a", "x"), k_identity}}), out("y", {{col("m.f", "y"), k_identity}})},
                             {{col("m.g", "k"), k_filter}}, {rel("m.a"), rel("m.f"), rel("m.g")}),
                       {"x", "y"});
  // c groups by b.x and reads b.y into its only output.
  NodeLineage c = node("c", "m.c", NodeKind::Model,
                       query({out("y", {{col("m.b", "y"), k_identity}})}, {{col("m.b", "x"), k_group_by}}, {rel("m.b")}), {"y"});
  // Node d copies an x that c does not output, so the walk from b.x reaches d through the rows of
  // c, which the grouping affects, and not through a column of c.
  return graph_of({copier("a", {}), std::move(b), std::move(c), copier("d", {"c"}), copier("e", {"a"}),
                   node("f", "m.f", NodeKind::Seed, std::nullopt, {"y"}), node("g", "m.g", NodeKind::Seed, std::nullopt, {"k"})});
}

TEST(GraphDocument, FocusWalks) {
  struct Case {
    std::string label;
    // The limits come first, upstream and then downstream, in hops from the focused endpoints. An
    // absent limit means no bound, and 0 means no step in that direction.
    GraphFocus focus;
    std::vector<std::string> included;
  };
  // Walking up from b.x takes in a, which feeds x, and g, which feeds the filter, but not f, which
  // feeds y alone. Focusing on a column that d lacks gives the walk nothing to follow, so d stands
  // alone even without limits.
  const std::vector<Case> cases = {
      {"a node with both limits 0", {0, 0, {at("b")}}, {"b"}},
      {"two adjacent nodes with both limits 0", {0, 0, {at("b"), at("c")}}, {"b", "c"}},
      {"a node without limits: ancestors and descendants, no sibling", {std::nullopt, std::nullopt, {at("b")}},
       {"a", "b", "c", "d", "f", "g"}},
      {"one hop downstream of the head", {std::nullopt, 1, {at("a")}}, {"a", "b", "e"}},
      {"a column downstream: through a grouping reader to its descendants", {0, std::nullopt, {at("b", "x")}},
       {"b", "c", "d"}},
      {"a column upstream: its feeders and the row inputs' feeders, not the other columns'",
       {std::nullopt, 0, {at("b", "x")}}, {"a", "b", "g"}},
      {"a column the node lacks still includes the node", {std::nullopt, std::nullopt, {at("d", "nothing")}}, {"d"}},
      {"the same node twice", {0, 0, {at("d"), at("d", "x")}}, {"d"}},
      {"a node outside the graph", {std::nullopt, std::nullopt, {at("zzz")}}, {}},
  };
  const ColumnGraph graph = chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ids(graph.document(same_name, c.focus)), c.included);
  }
}

TEST(GraphDocument, FocusedListsHoldEveryEdgeAmongIncludedNodes) {
  const ColumnGraph graph = chain();
  // With both limits 0 no walk takes place, yet the edges between b and c are listed because both
  // ends are included. Edges from a, f and g into b are dropped with their sources.
  const GraphDocument both = graph.document(same_name, {0, 0, {at("b"), at("c")}});
  EXPECT_EQ(both.node_edges, (std::vector<NodeEdge>{{"b", "c", EdgeSource::Sql}}));
  EXPECT_EQ(both.column_edges, (std::vector<ColumnEdge>{{at("b", "x"), at("c"), k_group_by}, {at("b", "y"), at("c", "y"), k_identity}}));
  // Layers are worked out within the included nodes, so b is 0 here although it has parents in the
  // full graph.
  EXPECT_EQ(layers(both), (std::vector<std::uint64_t>{0, 1}));

  const GraphDocument head = graph.document(same_name, {std::nullopt, 1, {at("a")}});
  // The edge from b to c is gone because c is two hops from a, beyond the limit of 1.
  EXPECT_EQ(head.node_edges, (std::vector<NodeEdge>{{"a", "b", EdgeSource::Sql}, {"a", "e", EdgeSource::Sql}}));
  EXPECT_TRUE(graph.document(same_name, {std::nullopt, std::nullopt, {at("zzz")}}).column_edges.empty());
}

TEST(GraphDocument, Layers) {
  const ColumnGraph triangle = graph_of({copier("a", {}), copier("b", {"a"}), copier("c", {"a", "b"})});
  // The longest path decides: c reads a directly but also through b, so it lands on 2 and not on
  // 1.
  EXPECT_EQ(layers(whole(triangle)), (std::vector<std::uint64_t>{0, 1, 2}));
  // Within a focused document the upstream ends are layer 0.
  EXPECT_EQ(layers(triangle.document(same_name, {0, std::nullopt, {at("c")}})), std::vector<std::uint64_t>{0});
  // A cycle ends the chain where it meets a node on the path.
  EXPECT_EQ(layers(whole(graph_of({copier("a", {"b"}), copier("b", {"a"}), copier("c", {"b"})}))),
            (std::vector<std::uint64_t>{2, 1, 2}));
}

TEST(GraphDocument, MadeAfterAnEarlierDocumentIsTheDocumentMadeAfresh) {
  const ColumnGraph earlier = graph_of(earlier_project());
  GraphDocument earlier_document = whole(earlier);
  // The links a caller attaches to the nodes are no part of what is taken over.
  for (GraphNode& node : earlier_document.nodes) node.links.relation_url = "https://example.com/elsewhere";
  const GraphDocument focused = earlier.document(same_name, {.upstream = 1, .downstream = 0, .focus = {at("b")}});
  // Guards the second expectation in the loop: if the focus took in every node, the focused
  // document would be no test of a partial one.
  ASSERT_LT(focused.nodes.size(), earlier_document.nodes.size());
  std::vector<NodeLineage> nodes;
  // The later projects start from the nodes as the earlier graph holds them, so each one differs
  // from it by the change it names.
  for (const auto& [id, node] : earlier.nodes()) nodes.push_back(node);
  for (const lineage_test::LaterProject& later : later_projects(nodes)) {
    SCOPED_TRACE(later.change);
    const ColumnGraph graph = graph_of(later.nodes);
    const GraphDocument fresh = whole(graph);
    // The fresh document has default links, so this would fail if the altered links of the earlier
    // document were carried over.
    EXPECT_EQ(graph.document_after(earlier, earlier_document, same_name), fresh);
    // Only a whole document lists what to take over; a focused one is not taken for one.
    EXPECT_EQ(graph.document_after(earlier, focused, same_name), fresh);
  }
}

TEST(GraphDocument, DeepChainDoesNotExhaustTheStack) {
  constexpr std::size_t k_depth = 50'000;
  std::vector<NodeLineage> nodes;
  // Ids in reverse order of the chain, so the first id evaluated is the deepest.
  auto id_of = [](std::size_t number) {
    // Zero-padding to six digits makes the order of the ids as text match the order of the
    // numbers. A number with more than six digits would make the subtraction wrap around, so the
    // depth must stay below a million.
    std::string digits = std::to_string(number);
    return "n" + std::string(6 - digits.size(), '0') + digits;
  };
  for (std::size_t at = 0; at < k_depth; ++at) {
    const std::string id = id_of(k_depth - at);
    std::set<RelationName> reads;
    // The first node, n050000, reads nothing, and each later one reads the node made just before
    // it: n049999 reads n050000, and so on down to n000001.
    if (at > 0) reads.insert(rel("m." + id_of(k_depth - at + 1)));
    nodes.push_back(node(id, "m." + id, NodeKind::Model, query({}, {}, std::move(reads)), {}));
  }
  const GraphDocument document = whole(graph_of(std::move(nodes)));
  ASSERT_EQ(document.nodes.size(), k_depth);
  // The document is in id order, so the front is n000001, with 49,999 nodes above it, and the back
  // is the root n050000.
  EXPECT_EQ(document.nodes.front().layer, k_depth - 1);
  EXPECT_EQ(document.nodes.back().layer, 0u);
}

}  // namespace
}  // namespace nuv_lineage::exports
