/*
 * Turns short text into the lineage records that tests feed to the graph. A dotted name becomes a
 * relation, column references and output columns are built on it, query gathers them into one
 * traced lineage, and node holds that lineage by shared pointer for graph_of, which keys the nodes
 * by name. earlier_project spells out a five-node project in this form, and later_projects copies
 * its nodes and applies one change per case. Copied nodes share their lineage objects, so whatever
 * a case leaves alone keeps its pointer as well as its value.
 */
#pragma once
// Short spellings of the lineage records the engine tests build by hand.

#include <nuv_lineage/graph/column_graph.hpp>
#include <nuv_lineage/project/lineage_node.hpp>

#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <nuv_testing/scripted_analyzer.hpp>

#include <algorithm>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lineage_test {

using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::DirectKind;
using nuv_core::lineage::EdgeKind;
using nuv_core::lineage::IndirectKind;
using nuv_core::lineage::RelationName;
using nuv_lineage::graph::NodeKind;
using nuv_lineage::graph::NodeLineage;
using nuv_sdk::contracts::sql_lineage::ColumnInput;
using nuv_sdk::contracts::sql_lineage::OutputColumn;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

// Direct and indirect kinds are both converted to EdgeKind here, so either sort can stand beside a
// column in a set of inputs.
inline const EdgeKind k_identity = DirectKind::Identity;
inline const EdgeKind k_transformation = DirectKind::Transformation;
inline const EdgeKind k_aggregation = DirectKind::Aggregation;
inline const EdgeKind k_join = IndirectKind::Join;
inline const EdgeKind k_filter = IndirectKind::Filter;
inline const EdgeKind k_group_by = IndirectKind::GroupBy;

// "main.orders" is the relation of the two parts "main" and "orders".
inline RelationName rel(std::string_view dotted) { return *RelationName::make(nuv_testing::dotted_parts(dotted)); }

// The column text is taken whole and is not split at dots. The relation must be text that
// RelationName::make accepts, because rel dereferences its result.
inline ColumnRef col(std::string_view relation, std::string column) { return {rel(relation), std::move(column)}; }

// An output column; its digest names it and its expression text ("d:" + name unless given).
inline OutputColumn out(std::string name, std::set<ColumnInput> inputs, std::optional<std::string> digest = std::nullopt) {
  OutputColumn column;
  // The digest is built before name is moved away, because value_or evaluates its fallback even
  // when a digest was given. out("id", ...) gets the digest "d:id".
  column.expression_digest = digest.value_or("d:" + name);
  column.name = std::move(name);
  column.inputs = std::move(inputs);
  return column;
}

// A traced query: its outputs, row inputs and relations read.
inline QueryLineage query(std::vector<OutputColumn> outputs, std::set<ColumnInput> row_inputs,
                          std::set<RelationName> relations_read, std::string row_digest = "rows") {
  // Queries built without a row_digest all carry "rows", even when their row inputs differ, so a
  // test that needs row digests to differ must pass its own.
  QueryLineage lineage;
  lineage.outputs = std::move(outputs);
  lineage.row_inputs = std::move(row_inputs);
  lineage.relations_read = std::move(relations_read);
  lineage.row_digest = std::move(row_digest);
  return lineage;
}

// An opaque lineage still names the relations it reads, though it traces no columns. The reason
// text is fixed, so two of them over the same relations are built from equal parts.
inline QueryLineage opaque_query(std::set<RelationName> relations_read) {
  return QueryLineage::opaque_result(std::move(relations_read), "cannot read it");
}

// A share of the lineage, as a graph node holds it; null for none.
inline std::shared_ptr<const QueryLineage> shared(std::optional<QueryLineage> lineage) {
  // Each call with a value makes a new object, so two calls with equal lineages give different
  // pointers.
  return lineage ? std::make_shared<const QueryLineage>(std::move(*lineage)) : nullptr;
}

// id is the node's own name, while relation is what the column references of other nodes point at.
// Parents are given as relations too, not as ids. Without a lineage the node holds a null pointer,
// as the seeds, sources and Python models in these tests do.
inline NodeLineage node(std::string id, std::string_view relation, NodeKind kind, std::optional<QueryLineage> lineage,
                        std::vector<std::string> columns = {}, std::vector<RelationName> parent_relations = {}) {
  return NodeLineage{std::move(id), rel(relation), std::move(columns), std::move(parent_relations), shared(std::move(lineage)),
                     std::nullopt, kind};
}

inline nuv_lineage::graph::ColumnGraph graph_of(std::vector<NodeLineage> nodes) {
  nuv_lineage::graph::ColumnGraph::Nodes map;
  for (NodeLineage& lineage : nodes) {
    // The key is copied out first because the same emplace call moves the whole node, name
    // included, into the map.
    std::string id = lineage.name;
    map.emplace(std::move(id), std::move(lineage));
  }
  return nuv_lineage::graph::ColumnGraph::from_nodes(std::move(map));
}

// A small project, and the same project after one kind of change each: the graphs made of the
// later ones with the project's graph as the earlier one must be the graphs made afresh.
struct LaterProject {
  // The view refers to a string literal in later_projects, so it stays valid for as long as the
  // case is used.
  std::string_view change;
  std::vector<NodeLineage> nodes;
};

// A seed s; a reads s, filtering on s.id; b reads a; c joins a and b; the Python model p
// declares a.
inline std::vector<NodeLineage> earlier_project() {
  // c reaches a both directly and through b, so a change at a can arrive at c by two paths. p has
  // no lineage, so its declared parent m.a is its one link to the others.
  return {
      node("s", "m.s", NodeKind::Seed, std::nullopt, {"id", "v"}),
      node("a", "m.a", NodeKind::Model,
           query({out("id", {{col("m.s", "id"), k_identity}}), out("v2", {{col("m.s", "v"), k_transformation}})},
                 {{col("m.s", "id"), k_filter}}, {rel("m.s")}),
           {"id", "v2"}, {rel("m.s")}),
      node("b", "m.b", NodeKind::Model,
           query({out("id", {{col("m.a", "id"), k_identity}}), out("x", {{col("m.a", "v2"), k_aggregation}})}, {},
                 {rel("m.a")}),
           {"id", "x"}, {rel("m.a")}),
      node("c", "m.c", NodeKind::Model,
           query({out("id", {{col("m.a", "id"), k_identity}}), out("x", {{col("m.b", "x"), k_identity}})},
                 {{col("m.a", "id"), k_join}, {col("m.b", "id"), k_join}}, {rel("m.a"), rel("m.b")}),
           {"id", "x"}, {rel("m.a"), rel("m.b")}),
      node("p", "m.p", NodeKind::Model, std::nullopt, {}, {rel("m.a")}),
  };
}

// `earlier` (the nodes of `earlier_project`'s graph, sharing their lineage) after each change.
inline std::vector<LaterProject> later_projects(const std::vector<NodeLineage>& earlier) {
  // The vector is copied afresh for each case, so no change leaks into the next. Copying a node
  // copies its shared pointer, not the lineage behind it.
  auto with = [&](auto change) {
    std::vector<NodeLineage> nodes = earlier;
    change(nodes);
    return nodes;
  };
  // The spelled-out return type makes this a reference into the vector; a plain auto return would
  // hand back a copy and lose the edit. The id must be present, since the search result is
  // dereferenced directly.
  auto named = [](std::vector<NodeLineage>& nodes, std::string_view id) -> NodeLineage& {
    return *std::find_if(nodes.begin(), nodes.end(), [&](const NodeLineage& node) { return node.name == id; });
  };
  return {
      {"nothing", earlier},
      {"a model reads otherwise", with([&](std::vector<NodeLineage>& nodes) {
         // b loses its output x, which c still reads, and its id now comes from v2 of a.
         named(nodes, "b").lineage = shared(query({out("id", {{col("m.a", "v2"), k_identity}})},
                                                  {{col("m.a", "id"), k_group_by}}, {rel("m.a")}));
       })},
      {"the same lineage, analysed again", with([&](std::vector<NodeLineage>& nodes) {
         NodeLineage& b = named(nodes, "b");
         // Copying the value into a new share keeps the lineage equal but changes its address,
         // which tells comparison by value from comparison by pointer.
         b.lineage = shared(*b.lineage);
       })},
      {"a model is gone", with([&](std::vector<NodeLineage>& nodes) { std::erase_if(nodes, [](const NodeLineage& node) {
                                   // No other node reads m.c, so removing c takes away edges that
                                   // end at c and leaves no reader behind.
                                   return node.name == "c";
                                 }); })},
      {"a model is new", with([](std::vector<NodeLineage>& nodes) {
         // d becomes a second reader of x in m.b, next to c.
         nodes.push_back(node("d", "m.d", NodeKind::Model, query({out("x", {{col("m.b", "x"), k_identity}})}, {}, {rel("m.b")}),
                              {"x"}, {rel("m.b")}));
       })},
      {"declared parents change", with([&](std::vector<NodeLineage>& nodes) {
         // p has no lineage to trace, so replacing the declared parents moves its whole upstream
         // from m.a to m.b.
         named(nodes, "p").parent_relations = {rel("m.b")};
       })},
      {"another node builds a relation", with([&](std::vector<NodeLineage>& nodes) {
         NodeLineage& a = named(nodes, "a");
         // The relation stays m.a, so b, c and p now reach a2 through the references they already
         // had.
         a.name = "a2";
       })},
      {"a model turns opaque", with([&](std::vector<NodeLineage>& nodes) {
         // a still names m.s as read, but its columns can no longer be traced, while b and c keep
         // referring to them.
         named(nodes, "a").lineage = shared(QueryLineage::opaque_result({rel("m.s")}, "cannot read it"));
       })},
      {"a model reads a relation nobody read", with([&](std::vector<NodeLineage>& nodes) {
         // Nobody in the earlier project reads m.p. The declared parents of c still list m.a and
         // m.b, so here its lineage and its declaration disagree.
         named(nodes, "c").lineage = shared(query({out("id", {{col("m.p", "id"), k_identity}})}, {}, {rel("m.p")}));
       })},
  };
}

inline nuv_lineage::project::LineageNode lineage_node(std::string name, std::string_view relation,
                                                      std::vector<std::string> parents, std::optional<std::string> sql,
                                                      std::optional<std::vector<std::string>> columns,
                                                      NodeKind kind = NodeKind::Model) {
  // Unlike node, parents here are node names rather than relations. SQL and columns are optional,
  // so an absent column list stays distinct from an empty one.
  return nuv_lineage::project::LineageNode{std::move(name), rel(relation), std::move(parents), std::move(sql),
                                           std::move(columns), kind};
}

}  // namespace lineage_test
