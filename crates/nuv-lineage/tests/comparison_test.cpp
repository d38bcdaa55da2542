/*
 * Compares a graph's static column lineage with edges reported from real runs, and pins down the
 * verdict, the edge lists and the two ratios that come out. Each test builds a one-seed, one-model
 * graph through project(), feeds an ObservedLineage to compare_observed and picks out the single
 * model entry with model_m. What varies is either the observed edges or the lineage handed to
 * project(), so a changed verdict can be traced to one side. The last test fixes the JSON form of
 * the result.
 */
#include <nuv_lineage/observed/comparison.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

namespace nuv_lineage::observed {
namespace {

using namespace lineage_test;
using graph::ColumnGraph;
using nuv_sdk::contracts::observed_lineage::ObservedLineage;

// A seed and, reading it, one model `m` on m.out: out.a = a.x, out.b = a.y + a.z, filtered on a.w.
ColumnGraph project(std::optional<QueryLineage> lineage = query(
                        {out("a", {{col("m.a", "x"), k_identity}}),
                         out("b", {{col("m.a", "y"), k_transformation}, {col("m.a", "z"), k_transformation}})},
                        {{col("m.a", "w"), k_filter}}, {rel("m.a")})) {
  // The relation m.out, the declared columns a and b and the declared parent m.a stay the same
  // whatever lineage is passed. A caller can therefore pass std::nullopt or an opaque query and
  // still have a model that targets can be matched to.
  return lineage_test::graph_of({node("seed.a", "m.a", NodeKind::Seed, std::nullopt, {"x", "y", "z", "w"}),
                                 node("m", "m.out", NodeKind::Model, std::move(lineage), {"a", "b"}, {rel("m.a")})});
}

// In each pair the first reference is the column read and the second the column written. The
// vector is taken by value because the loop moves both references out of it.
ObservedLineage observed_edges(std::vector<std::pair<ColumnRef, ColumnRef>> edges) {
  ObservedLineage observed;
  for (auto& [source, target] : edges) observed.add_column_edge(std::move(source), std::move(target));
  return observed;
}

// The result refers into the argument, so a caller that passes a temporary comparison has to copy
// the model in the same statement, as the tests below do. The size check does not stop the test;
// on an empty list at(0) throws instead of reading past the end.
const ModelComparison& model_m(const ObservedComparison& comparison) {
  EXPECT_EQ(comparison.models.size(), 1u);  // the seed is never listed
  return comparison.models.at(0);
}

// The expected verdicts show a precedence: a missing edge gives Misses even if static edges went
// unobserved too, as in the last case. Without missing edges, an unobserved static edge gives
// Covers, and with neither the result is Agrees.
TEST(CompareObserved, Verdicts) {
  struct Case {
    std::string label;
    ObservedLineage observed;
    Agreement agreement;
    // An observed edge that matches no direct static edge counts as matched_indirect when its
    // source is a row input of the model. The edge from w to out.a does so through the filter on
    // a.w, so it is not listed as missing.
    std::uint64_t matched, matched_indirect;
    std::vector<EdgeDiff> missing, unobserved;
    // Precision is matched / (matched + unobserved): with z never seen that is 2 / (2 + 1). Recall
    // is (matched + matched_indirect) over the same sum plus missing: three matches and one
    // missing edge give 3 / 4. A ratio whose divisor would be zero is absent rather than 0.
    std::optional<double> precision, recall;
  };
  // The static side is the same in every case: x to a, y to b and z to b, plus the filter on w.
  // With nothing observed, the three static edges are not listed as unobserved and both ratios
  // stay absent.
  const std::vector<Case> cases = {
      {"nothing observed", {}, Agreement::NotObserved, 0, 0, {}, {}, std::nullopt, std::nullopt},
      {"same edges",
       observed_edges({{col("m.a", "x"), col("m.out", "a")},
                       {col("m.a", "y"), col("m.out", "b")},
                       {col("m.a", "z"), col("m.out", "b")}}),
       Agreement::Agrees, 3, 0, {}, {}, 1.0, 1.0},
      {"one static edge unobserved",
       observed_edges({{col("m.a", "x"), col("m.out", "a")}, {col("m.a", "y"), col("m.out", "b")}}), Agreement::Covers, 2, 0,
       {}, {{col("m.a", "z"), "b"}}, 2.0 / 3.0, 1.0},
      {"the filter column observed as an edge",
       observed_edges({{col("m.a", "x"), col("m.out", "a")},
                       {col("m.a", "y"), col("m.out", "b")},
                       {col("m.a", "z"), col("m.out", "b")},
                       {col("m.a", "w"), col("m.out", "a")}}),
       Agreement::Agrees, 3, 1, {}, {}, 1.0, 1.0},
      // a.x feeds out.a statically, not out.b, and is used nowhere indirectly: missing.
      {"an edge the static lineage lacks",
       observed_edges({{col("m.a", "x"), col("m.out", "a")},
                       {col("m.a", "y"), col("m.out", "b")},
                       {col("m.a", "z"), col("m.out", "b")},
                       {col("m.a", "x"), col("m.out", "b")}}),
       Agreement::Misses, 3, 0, {{col("m.a", "x"), "b"}}, {}, 1.0, 0.75},
      // Names are exact: "A" is another column.
      {"a column differing in case",
       observed_edges({{col("m.a", "x"), col("m.out", "A")}}), Agreement::Misses, 0, 0, {{col("m.a", "x"), "A"}},
       {{col("m.a", "x"), "a"}, {col("m.a", "y"), "b"}, {col("m.a", "z"), "b"}}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ObservedComparison comparison = project().compare_observed(c.observed);
    const ModelComparison& model = model_m(comparison);
    EXPECT_EQ(model.node, "m");
    EXPECT_EQ(model.agreement, c.agreement);
    EXPECT_EQ(model.matched, c.matched);
    EXPECT_EQ(model.matched_indirect, c.matched_indirect);
    EXPECT_EQ(model.missing, c.missing);
    EXPECT_EQ(model.unobserved, c.unobserved);
    // The doubles are compared exactly, so an expected value has to be written as the same single
    // division that produces the result.
    EXPECT_EQ(model.precision, c.precision);
    EXPECT_EQ(model.recall, c.recall);
    // With one model in the project the totals must equal that model's own counts; missing and
    // unobserved are totalled as numbers of edges, not as lists.
    EXPECT_EQ(comparison.matched, c.matched);
    EXPECT_EQ(comparison.matched_indirect, c.matched_indirect);
    EXPECT_EQ(comparison.missing, c.missing.size());
    EXPECT_EQ(comparison.unobserved, c.unobserved.size());
    EXPECT_EQ(comparison.outside_project, 0u);
  }
}

TEST(CompareObserved, OnlyRowInputsCompareAgainstNothing) {
  ObservedLineage observed;
  // A row input names a target relation but no output column. It is enough to make m count as
  // observed, yet it adds no column edge to match or miss.
  observed.add_row_input(col("m.a", "w"), rel("m.out"));
  const ModelComparison covers = model_m(project().compare_observed(observed));
  EXPECT_EQ(covers.agreement, Agreement::Covers);
  // All three static edges are unobserved, so precision is 0 / 3, while recall has no observed
  // edge to divide by and is absent.
  EXPECT_EQ(covers.precision, 0.0);
  EXPECT_EQ(covers.recall, std::nullopt);
  // Without outputs there is no static edge left to go unobserved, so the same observation now
  // agrees and both ratios lack a divisor.
  const ModelComparison agrees = model_m(project(query({}, {}, {rel("m.a")})).compare_observed(observed));
  EXPECT_EQ(agrees.agreement, Agreement::Agrees);
  EXPECT_EQ(agrees.precision, std::nullopt);
  EXPECT_EQ(agrees.recall, std::nullopt);
}

// Output n has no direct inputs, so precision has nothing to measure, while the one observed edge
// is explained by the filter and gives a recall of 1 / 1.
TEST(CompareObserved, AllMatchedIndirectlyWithoutDirectEdges) {
  const ModelComparison model = model_m(project(query({out("n", {})}, {{col("m.a", "w"), k_filter}}, {rel("m.a")}))
                                            .compare_observed(observed_edges({{col("m.a", "w"), col("m.out", "n")}})));
  EXPECT_EQ(model.agreement, Agreement::Agrees);
  EXPECT_EQ(model.matched_indirect, 1u);
  EXPECT_EQ(model.precision, std::nullopt);
  EXPECT_EQ(model.recall, 1.0);
}

TEST(CompareObserved, UntracedModelsAreOpaqueObserved) {
  const ObservedLineage observed = observed_edges({{col("m.a", "x"), col("m.out", "a")}});
  // A model with no lineage at all and one whose query is marked opaque must give the same
  // verdict.
  for (const auto& lineage : {std::optional<QueryLineage>{}, std::optional<QueryLineage>{opaque_query({rel("m.a")})}}) {
    const ModelComparison model = model_m(project(lineage).compare_observed(observed));
    // Comparing with an otherwise default entry also proves that the counts, lists and ratios are
    // left untouched: the observed edge is neither matched nor missing when there are no static
    // edges to judge it by.
    ModelComparison expected;
    expected.node = "m";
    expected.agreement = Agreement::OpaqueObserved;
    EXPECT_EQ(model, expected);
  }
}

TEST(CompareObserved, OutsideTargetsCountOnceAndSeedsAreInside) {
  const ObservedLineage observed = observed_edges({
      {col("m.a", "x"), col("m.elsewhere", "p")},
      {col("m.a", "y"), col("m.elsewhere", "q")},
      {col("m.a", "x"), col("M.OUT", "a")},       // another letter case: outside, and m stays unobserved
      {col("m.a", "x"), col("db.m.out", "a")},    // another number of parts: outside
      {col("m.out", "a"), col("m.a", "x")},       // into the seed: neither listed nor outside
  });
  const ObservedComparison comparison = project().compare_observed(observed);
  EXPECT_EQ(model_m(comparison).agreement, Agreement::NotObserved);
  // Targets are counted by relation, not by edge: m.elsewhere receives two edges but counts once,
  // and M.OUT and db.m.out add one each.
  EXPECT_EQ(comparison.outside_project, 3u);
}

TEST(CompareObserved, WrittenForm) {
  // The edge from x is matched and the one from q is missing, while y and z go unobserved. That
  // gives a precision of 1 / 3 and a recall of 1 / 2 in the text below.
  const ObservedComparison comparison = project().compare_observed(
      observed_edges({{col("m.a", "x"), col("m.out", "a")}, {col("m.a", "q"), col("m.out", "a")}}));
  nuv_core::json::Writer out;
  write_json(out, comparison);
  EXPECT_EQ(out.text(),
            R"({"models":[{"node":"m","agreement":"misses","matched":1,"matched_indirect":0,)"
            R"("missing":[{"source":{"relation":["m","a"],"column":"q"},"output":"a"}],)"
            R"("unobserved":[{"source":{"relation":["m","a"],"column":"y"},"output":"b"},)"
            R"({"source":{"relation":["m","a"],"column":"z"},"output":"b"}],"precision":0.3333333333333333,"recall":0.5}],)"
            R"("matched":1,"matched_indirect":0,"missing":1,"unobserved":2,"outside_project":0})");
  // Absent ratios are written as null and empty lists as [], so a reader finds the same keys for
  // an unobserved model.
  nuv_core::json::Writer empty;
  write_json(empty, project().compare_observed({}));
  EXPECT_EQ(empty.text(),
            R"({"models":[{"node":"m","agreement":"not_observed","matched":0,"matched_indirect":0,"missing":[],)"
            R"("unobserved":[],"precision":null,"recall":null}],"matched":0,"matched_indirect":0,"missing":0,)"
            R"("unobserved":0,"outside_project":0})");
}

}  // namespace
}  // namespace nuv_lineage::observed
