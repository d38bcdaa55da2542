/*
 * Sends changes through small graphs and checks which nodes they reach, for what reasons, and
 * which readers are pruned because the change does not touch them. Every case builds a graph from
 * its nodes and calls impact() once with its list of changes. What a node passes on depends on the
 * effect: changed outputs travel by column, while a change to its rows reaches its readers as a
 * whole.
 */
#include <nuv_lineage/graph/column_graph.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

namespace nuv_lineage::graph {
namespace {

using namespace lineage_test;
using diff::Change;
using diff::ColumnChange;
using diff::ColumnChangeKind;
using diff::RowsChange;

constexpr ColumnChangeKind k_added = ColumnChangeKind::Added;
constexpr ColumnChangeKind k_removed = ColumnChangeKind::Removed;
constexpr ColumnChangeKind k_modified = ColumnChangeKind::Modified;

Change column_change(std::string_view relation, std::string column, ColumnChangeKind kind) {
  return ColumnChange{col(relation, std::move(column)), kind};
}

NodeLineage seed(std::string id, std::string_view relation) { return node(std::move(id), relation, NodeKind::Seed, std::nullopt); }

NodeLineage model(std::string id, std::string_view relation, QueryLineage lineage) {
  return node(std::move(id), relation, NodeKind::Model, std::move(lineage));
}

// The outputs list holds the columns known so far, while wildcard_relations records that the query
// takes whatever the relation offers. That is how a newly added column can reach a reader that has
// no edge for it.
QueryLineage select_star(std::string_view from, std::vector<OutputColumn> outputs, std::set<ColumnInput> row_inputs = {}) {
  QueryLineage lineage = query(std::move(outputs), std::move(row_inputs), {rel(from)});
  lineage.wildcard_relations = {rel(from)};
  return lineage;
}

struct ImpactCase {
  std::string_view name;
  std::vector<NodeLineage> nodes;
  std::vector<Change> changes;
  // Holds the reached nodes first and the pruned readers second; a pruned entry names the reader,
  // the relation it reads and the changed columns it does not use.
  Impact expected;
};

TEST(Impact, WalksDownstreamByTheKindOfChange) {
  // b reads a.x into y and filters on it; c takes b.y into w.
  const std::vector<NodeLineage> chain{
      seed("a", "m.a"),
      model("b", "m.b", query({out("y", {{col("m.a", "x"), k_identity}}), out("k", {{col("m.a", "k"), k_identity}})},
                              {{col("m.a", "x"), k_filter}}, {rel("m.a")})),
      model("c", "m.c", query({out("w", {{col("m.b", "y"), k_identity}})}, {}, {rel("m.b")})),
  };
  // One modified column reaches b twice. The identity edge changes output y, and the filter
  // changes which rows b has, which sets the final flag.
  const NodeImpact b_after_x{{ColumnReason{col("m.a", "x"), k_modified, std::nullopt, k_filter},
                              ColumnReason{col("m.a", "x"), k_modified, "y", k_identity}},
                             {"y"},
                             true};
  // Node c gets a column reason for b.y and a rows reason for m.b. The same value serves when a.x
  // is removed, because b still has its y, which then counts as modified.
  const NodeImpact c_after_b{{ColumnReason{col("m.b", "y"), k_modified, "w", k_identity}, RowsReason{rel("m.b")}}, {"w"}, true};
  // b passes z on under its own name; c reads b.*.
  const std::vector<NodeLineage> stars{
      seed("a", "m.a"),
      model("b", "m.b", select_star("m.a", {out("a", {{col("m.a", "a"), k_identity}})})),
      model("c", "m.c", select_star("m.b", {out("a", {{col("m.b", "a"), k_identity}})})),
  };
  // Grouping on g beside the star means that a new column of m.a also alters the rows, unlike in
  // the plain star above.
  const std::vector<NodeLineage> grouped_star{
      seed("a", "m.a"),
      model("b", "m.b", select_star("m.a", {out("a", {{col("m.a", "a"), k_identity}})}, {{col("m.a", "g"), k_group_by}})),
  };
  // Both relations are read, but id is taken from m.c. If m.a gains an id as well, the name could
  // now mean either, so b is reached by name capture although no edge leads to the new column.
  const std::vector<NodeLineage> joined{
      seed("a", "m.a"), seed("c", "m.c"),
      model("b", "m.b", query({out("id", {{col("m.c", "id"), k_identity}})}, {{col("m.a", "a"), k_join}}, {rel("m.a"), rel("m.c")})),
  };
  // Neither node has an edge that shows what it takes from m.a, so a change there cannot be ruled
  // out, and both count as having changed rows.
  const std::vector<NodeLineage> untraced{
      seed("a", "m.a"),
      node("py", "m.py", NodeKind::Model, std::nullopt, {}, {rel("m.a")}),
      // Declares a as a parent but its SQL does not read it.
      node("hidden", "m.hidden", NodeKind::Model, query({}, {}, {}), {}, {rel("m.a")}),
  };
  // The change to a.x modifies inc.x, which inc reads itself. That gives a second reason on the
  // same node, and the walk then stops instead of going round again.
  const std::vector<NodeLineage> self_reading{
      seed("a", "m.a"),
      model("inc", "m.inc", query({out("x", {{col("m.a", "x"), k_identity}, {col("m.inc", "x"), k_identity}})}, {},
                                  {rel("m.a"), rel("m.inc")})),
  };
  // In the case with k both modified and removed, b.k changes but c takes only b.y, so c is pruned
  // with k as the unused column. In the joined case with two changes, b is reached through m.c, so
  // the unused z of m.a no longer puts it among the pruned. A change to the rows of m.c in the
  // chain has no reader and gives an empty result.
  const ImpactCase cases[] = {
      {"no changes", chain, {}, {}},
      {"a column feeding an output and a filter",
       chain,
       {column_change("m.a", "x", k_modified)},
       {{{"b", b_after_x}, {"c", c_after_b}}, {}}},
      {"the same change twice is walked once",
       chain,
       {column_change("m.a", "x", k_modified), column_change("m.a", "x", k_modified)},
       {{{"b", b_after_x}, {"c", c_after_b}}, {}}},
      {"removed upstream, modified downstream",
       chain,
       {column_change("m.a", "x", k_removed)},
       {{{"b", {{ColumnReason{col("m.a", "x"), k_removed, std::nullopt, k_filter},
                 ColumnReason{col("m.a", "x"), k_removed, "y", k_identity}},
                {"y"},
                true}},
         {"c", c_after_b}},
        {}}},
      {"one column modified and removed gives both reasons",
       chain,
       {column_change("m.a", "k", k_modified), column_change("m.a", "k", k_removed)},
       {{{"b", {{ColumnReason{col("m.a", "k"), k_removed, "k", k_identity}, ColumnReason{col("m.a", "k"), k_modified, "k", k_identity}},
                {"k"},
                false}}},
        {{"c", rel("m.b"), {"k"}}}}},
      {"an added column passes through stars",
       stars,
       {column_change("m.a", "z", k_added)},
       {{{"b", {{WildcardReason{col("m.a", "z")}}, {"z"}, false}}, {"c", {{WildcardReason{col("m.b", "z")}}, {"z"}, false}}}, {}}},
      {"a star over grouped rows changes the rows too",
       grouped_star,
       {column_change("m.a", "z", k_added)},
       {{{"b", {{WildcardReason{col("m.a", "z")}}, {"z"}, true}}}, {}}},
      {"an added name a join partner already has",
       joined,
       {column_change("m.a", "id", k_added)},
       {{{"b", {{NameCaptureReason{col("m.a", "id")}}, {}, true}}}, {}}},
      {"an added column nobody takes is pruned",
       joined,
       {column_change("m.a", "z", k_added)},
       {{}, {{"b", rel("m.a"), {"z"}}}}},
      {"untraced readers are reached by any change",
       untraced,
       {column_change("m.a", "z", k_added)},
       {{{"hidden", {{OpaqueReason{rel("m.a")}}, {}, true}}, {"py", {{OpaqueReason{rel("m.a")}}, {}, true}}}, {}}},
      {"a relation read by nobody leaves no trace", chain, {RowsChange{rel("m.c")}}, {}},
      {"rows of one relation reach, pruned of another is not listed",
       joined,
       {RowsChange{rel("m.c")}, column_change("m.a", "z", k_added)},
       {{{"b", {{RowsReason{rel("m.c")}}, {}, true}}}, {}}},
      {"a node reading its own relation is walked once",
       self_reading,
       {column_change("m.a", "x", k_modified)},
       {{{"inc", {{ColumnReason{col("m.a", "x"), k_modified, "x", k_identity}, ColumnReason{col("m.inc", "x"), k_modified, "x", k_identity}},
                  {"x"},
                  false}}},
        {}}},
  };
  for (const ImpactCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ColumnGraph graph = graph_of(c.nodes);
    const Impact impact = graph.impact(c.changes);
    // The two halves are compared separately, so a failure shows whether the reached nodes or the
    // pruned readers differ.
    EXPECT_EQ(impact.nodes, c.expected.nodes);
    EXPECT_EQ(impact.pruned, c.expected.pruned);
  }
}

}  // namespace
}  // namespace nuv_lineage::graph
