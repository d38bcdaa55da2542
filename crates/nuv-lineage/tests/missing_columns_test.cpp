/*
 * Checks which columns a reader asks for that its upstream does not offer. Each case builds a
 * graph from an upstream and a reader r, then compares the records missing_columns gives for r; a
 * record holds the upstream's name, the column, and the upstream outputs that may be its new name.
 * Further tests cover references that yield no record and the order of the records.
 */
#include <nuv_lineage/graph/column_graph.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

namespace nuv_lineage::graph {
namespace {

using namespace lineage_test;
using nuv_core::failure::MissingColumn;

// The reader `r` reads whatever the case names from the upstream `up` (relation m.up).
struct MissingCase {
  std::string_view name;
  NodeLineage upstream;
  QueryLineage reader;
  std::vector<MissingColumn> expected;
};

// The reference sits in an output's inputs; cases that need it elsewhere add it to the row inputs
// or the unresolved set.
QueryLineage reads(std::string column, EdgeKind kind = k_identity) {
  return query({out("out", {{col("m.up", std::move(column)), kind}})}, {}, {rel("m.up")});
}

// The default lineage is traced but has no outputs. It is not opaque, so the upstream is judged,
// and by the columns passed in alone.
NodeLineage upstream_with(std::vector<std::string> columns, std::optional<QueryLineage> lineage = query({}, {}, {})) {
  return node("up", "m.up", NodeKind::Model, std::move(lineage), std::move(columns));
}

TEST(MissingColumns, JudgedAgainstTheUpstreamsColumns) {
  // The case lists amount_usd and total as columns but not AMOUNT, so reading amount is a miss
  // although this lineage has an output of that name in other letters.
  const QueryLineage renaming = query({out("amount_usd", {{col("m.raw", "amount"), k_identity}}),
                                       out("AMOUNT", {{col("m.raw", "amount"), k_identity}}),
                                       out("total", {{col("m.raw", "amount"), k_transformation}})},
                                      {}, {rel("m.raw")});
  // The same column is now named by an output, a row input and an unresolved reference, which must
  // fold into one record.
  QueryLineage everywhere = reads("amount");
  everywhere.row_inputs.insert({col("m.up", "amount"), k_filter});
  everywhere.unresolved.insert(col("m.up", "amount"));
  const MissingCase cases[] = {
      {"letter case is no miss", upstream_with({"amount"}), reads("Amount"), {}},
      // The renames are judged on the upstream's lineage (AMOUNT has the same name, total is
      // computed), the miss on its columns.
      {"a rename by identity copy", upstream_with({"amount_usd", "total"}, renaming), reads("amount"),
       {{"up", "amount", {"amount_usd"}}}},
      {"read in several places, one record", upstream_with({"id"}), everywhere, {{"up", "amount", {}}}},
      {"an unresolved reference counts", upstream_with({"id"}), query({}, {}, {}).with_unresolved({col("m.up", "x")}),
       {{"up", "x", {}}}},
      {"an opaque upstream is not judged", upstream_with({"id"}, opaque_query({})), reads("amount"), {}},
      {"an upstream without known columns is not judged", upstream_with({}), reads("amount"), {}},
      {"a seed is judged by its columns", node("up", "m.up", NodeKind::Seed, std::nullopt, {"id"}), reads("amount"),
       {{"up", "amount", {}}}},
      {"a source with parents is opaque", node("up", "m.up", NodeKind::Source, std::nullopt, {"id"}, {rel("m.z")}),
       reads("amount"), {}},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is given no columns or parents, so what is found comes from its lineage.
    const ColumnGraph graph = graph_of({c.upstream, node("r", "m.r", NodeKind::Model, c.reader)});
    EXPECT_EQ(graph.missing_columns("r"), c.expected);
  }
}

TEST(MissingColumns, NothingForUnknownNodesOutsideTablesOrItself) {
  // py has a declared parent but no lineage, so it names no columns. self reads a column it lacks
  // from its own relation and another from ext.table, which no node here builds.
  const ColumnGraph graph = graph_of({
      node("py", "m.py", NodeKind::Model, std::nullopt, {"a"}, {rel("m.up")}),
      node("self", "m.self", NodeKind::Model,
           query({out("x", {{col("m.self", "gone"), k_identity}, {col("ext.table", "gone"), k_identity}})}, {},
                 {rel("m.self"), rel("ext.table")}),
           {"x"}),
  });
  EXPECT_TRUE(graph.missing_columns("nope").empty());
  EXPECT_TRUE(graph.missing_columns("py").empty());
  EXPECT_TRUE(graph.missing_columns("self").empty());
}

TEST(MissingColumns, OrderedByUpstreamThenColumn) {
  // The inputs name b before a, and z in an earlier output than y, yet the result is a.y, a.z,
  // b.x. The order therefore does not follow the outputs.
  const ColumnGraph graph = graph_of({
      node("a", "m.a", NodeKind::Seed, std::nullopt, {"id"}),
      node("b", "m.b", NodeKind::Seed, std::nullopt, {"id"}),
      node("r", "m.r", NodeKind::Model,
           query({out("one", {{col("m.b", "x"), k_identity}, {col("m.a", "z"), k_identity}}),
                  out("two", {{col("m.a", "y"), k_identity}})},
                 {}, {rel("m.a"), rel("m.b")})),
  });
  EXPECT_EQ(graph.missing_columns("r"),
            (std::vector<MissingColumn>{{"a", "y", {}}, {"a", "z", {}}, {"b", "x", {}}}));
}

}  // namespace
}  // namespace nuv_lineage::graph
