#include <nuv_lineage/graph/column_graph.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

namespace nuv_lineage::graph {
namespace {

using namespace lineage_test;
using nuv_sdk::contracts::observed_lineage::ObservedLineage;
using nuv_sdk::contracts::sql_lineage::Confidence;

// An opaque Python model `py` on m.py, a traced model `sql` on m.sql, a seed and a source.
ColumnGraph project() {
  return graph_of({
      node("seed.a", "m.a", NodeKind::Seed, std::nullopt, {"x", "y"}),
      node("source.s", "m.s", NodeKind::Source, std::nullopt, {"k"}),
      node("py", "m.py", NodeKind::Model, std::nullopt, {"X", "z"}, {rel("m.a")}),
      node("sql", "m.sql", NodeKind::Model, query({out("x", {{col("m.a", "x"), k_identity}})}, {}, {rel("m.a")}), {"x"},
           {rel("m.a")}),
      node("broken", "m.broken", NodeKind::Model, opaque_query({rel("m.a")}), {}, {rel("m.a")}),
  });
}

TEST(WithObserved, CoveringNoOpaqueNodeChangesNothing) {
  const ColumnGraph graph = project();
  ObservedLineage observed;
  observed.add_column_edge(col("m.a", "x"), col("m.sql", "x"));  // traced: never replaced
  observed.add_column_edge(col("m.a", "y"), col("m.a", "x"));    // a seed without parents is not opaque
  observed.add_column_edge(col("m.s", "k"), col("m.s", "k"));    // nor is a source
  observed.add_column_edge(col("m.py", "x"), col("m.elsewhere", "x"));  // py named only as a source
  const StitchedGraph stitched = graph.with_observed(observed, true);
  EXPECT_EQ(stitched.graph, graph);
  EXPECT_TRUE(stitched.stitched.empty());
  EXPECT_TRUE(stitched.trusted);
  EXPECT_EQ(graph.with_observed(ObservedLineage{}, false).graph, graph);
}

TEST(WithObserved, FillsOpaqueModelsFromTheirObservations) {
  const ColumnGraph graph = project();
  ObservedLineage observed;
  observed.add_column_edge(col("m.a", "y"), col("m.py", "x"));
  observed.add_column_edge(col("m.a", "x"), col("m.py", "x"));
  observed.add_column_edge(col("m.a", "x"), col("m.py", "z"));
  observed.add_row_input(col("m.s", "k"), rel("m.py"));
  observed.add_row_input(col("m.a", "y"), rel("m.broken"));  // only a row input

  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    const StitchedGraph stitched = graph.with_observed(observed, trusted);
    EXPECT_EQ(stitched.stitched, (std::vector<std::string>{"broken", "py"}));
    EXPECT_EQ(stitched.trusted, trusted);

    const NodeLineage& py = *stitched.graph.node("py");
    // "X" differs from "x" only in case, so "x" is appended; "z" is there already.
    EXPECT_EQ(py.columns, (std::vector<std::string>{"X", "z", "x"}));
    ASSERT_NE(py.lineage, nullptr);
    const QueryLineage& lineage = *py.lineage;
    ASSERT_EQ(lineage.outputs.size(), 2u);
    EXPECT_EQ(lineage.outputs[0].name, "x");
    EXPECT_EQ(lineage.outputs[0].inputs,
              (std::set<ColumnInput>{{col("m.a", "x"), k_transformation}, {col("m.a", "y"), k_transformation}}));
    EXPECT_EQ(lineage.outputs[0].expression_digest, "observed:m.a.x,m.a.y");
    EXPECT_EQ(lineage.outputs[0].confidence, Confidence::Observed);
    EXPECT_EQ(lineage.outputs[1].name, "z");
    EXPECT_EQ(lineage.outputs[1].expression_digest, "observed:m.a.x");
    EXPECT_EQ(lineage.row_inputs, (std::set<ColumnInput>{{col("m.s", "k"), k_filter}}));
    EXPECT_EQ(lineage.relations_read, (std::set<RelationName>{rel("m.a"), rel("m.s")}));
    EXPECT_TRUE(lineage.wildcard_relations.empty() && lineage.join_keys.empty() && lineage.unresolved.empty());
    EXPECT_EQ(lineage.row_digest, "observed");
    EXPECT_EQ(lineage.diagnostics,
              (std::vector<std::string>{"lineage observed at run time; paths that didn't run are missing",
                                        "the platform doesn't say how inputs are used: direct inputs are reported as "
                                        "transformations, row inputs as filters"}));
    EXPECT_EQ(lineage.confidence, Confidence::Observed);
    EXPECT_EQ(lineage.opaque, !trusted);
    EXPECT_EQ(is_opaque(py), !trusted);

    // The observed inputs are indexed whether trusted or not.
    EXPECT_TRUE(stitched.graph.uses_of(col("m.a", "y")).contains(ColumnUse{"py", "x", k_transformation}));
    EXPECT_TRUE(stitched.graph.uses_of(col("m.s", "k")).contains(ColumnUse{"py", std::nullopt, k_filter}));
    EXPECT_TRUE(stitched.graph.readers().at(rel("m.s")).contains("py"));

    // Only row inputs: no outputs, the filter and its relation read; the old opaque lineage is gone.
    const QueryLineage& broken = *stitched.graph.node("broken")->lineage;
    EXPECT_TRUE(broken.outputs.empty());
    EXPECT_EQ(broken.row_inputs, (std::set<ColumnInput>{{col("m.a", "y"), k_filter}}));
    EXPECT_EQ(broken.relations_read, (std::set<RelationName>{rel("m.a")}));
    EXPECT_EQ(broken.row_digest, "observed");

    // The traced model and the original graph are untouched.
    EXPECT_EQ(*stitched.graph.node("sql"), *graph.node("sql"));
  }
  EXPECT_EQ(graph.node("py")->lineage, nullptr);
}

}  // namespace
}  // namespace nuv_lineage::graph
