/*
 * Fixes the JSON text of lineage changes and of impact results, together with the sort order of
 * the variants they are built from. Values are made by hand, without a graph, and written through
 * write_json into a Writer. Short results are compared with literal strings, and the full impact
 * with a golden file.
 */
#include <nuv_lineage/diff/change.hpp>
#include <nuv_lineage/graph/impact.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using nuv_core::json::Writer;
namespace diff = nuv_lineage::diff;
namespace graph = nuv_lineage::graph;
namespace lineage = nuv_core::lineage;

// Takes the write as a callback so that changes, reasons and whole impacts can share one helper,
// whichever write_json overload they need. The Writer is made with false here, and with true for
// the golden file.
std::string compact(const std::function<void(Writer&)>& write) {
  Writer out(false);
  write(out);
  return out.take();
}

// The result of make is dereferenced without a check, so the parts must form a valid relation
// name.
lineage::RelationName relation(std::vector<std::string> parts) { return *lineage::RelationName::make(std::move(parts)); }

lineage::ColumnRef column(std::vector<std::string> parts, std::string name) {
  return {relation(std::move(parts)), std::move(name)};
}

TEST(LineageChangeJson, TaggedByChange) {
  const diff::Change added = diff::ColumnChange{column({"analytics", "orders"}, "id"), diff::ColumnChangeKind::Added};
  EXPECT_EQ(compact([&](Writer& out) { diff::write_json(out, added); }),
            R"({"change":"column","column":{"relation":["analytics","orders"],"column":"id"},"kind":"added"})");
  const diff::Change rows = diff::RowsChange{relation({"analytics", "orders"})};
  EXPECT_EQ(compact([&](Writer& out) { diff::write_json(out, rows); }),
            R"({"change":"rows","relation":["analytics","orders"]})");
}

TEST(LineageChangeJson, ColumnChangesSortBeforeRowsChanges) {
  const diff::Change rows = diff::RowsChange{relation({"a"})};
  const diff::Change column_change = diff::ColumnChange{column({"z"}, "c"), diff::ColumnChangeKind::Modified};
  // The kind of change decides before any name does: the column change on z sorts ahead of the
  // rows change on a.
  EXPECT_LT(column_change, rows);
  const diff::Change same_column_added = diff::ColumnChange{column({"z"}, "c"), diff::ColumnChangeKind::Added};
  // For the same column the kind breaks the tie, with Added before Modified.
  EXPECT_LT(same_column_added, column_change);
}

TEST(ImpactReasonOrder, AlternativeFirstThenFieldsWithAbsentOutputFirst) {
  const graph::ImpactReason feeds_total = graph::ColumnReason{column({"a"}, "x"), diff::ColumnChangeKind::Modified,
                                                              "total", lineage::DirectKind::Identity};
  const graph::ImpactReason row_input = graph::ColumnReason{column({"a"}, "x"), diff::ColumnChangeKind::Modified,
                                                            std::nullopt, lineage::IndirectKind::Filter};
  const graph::ImpactReason rows = graph::RowsReason{relation({"a"})};
  // Both reasons agree on column and change, so the output decides: an absent std::optional sorts
  // before a present one, here "total".
  EXPECT_LT(row_input, feeds_total);
  EXPECT_LT(feeds_total, rows);
}

TEST(ImpactJson, EmptyImpact) {
  // Both keys are written even when there is nothing to list, so a reader need not test for their
  // presence.
  EXPECT_EQ(compact([](Writer& out) { graph::write_json(out, graph::Impact{}); }), R"({"nodes":{},"pruned":[]})");
}

TEST(ImpactJson, EveryReasonKindWithNodesAndPrunedInOrder) {
  graph::Impact impact;
  graph::NodeImpact& revenue = impact.nodes["model.shop.revenue"];
  // The reasons mix their alternatives, the node revenue is filled before a_report, and customers
  // is pruned before audit. The input order thus differs from a sorted one, which lets the golden
  // file show the order of the written text.
  revenue.reasons = {
      graph::OpaqueReason{relation({"analytics", "orders"})},
      graph::ColumnReason{column({"analytics", "orders"}, "amount"), diff::ColumnChangeKind::Modified, "total",
                          lineage::DirectKind::Aggregation},
      graph::ColumnReason{column({"analytics", "orders"}, "status"), diff::ColumnChangeKind::Removed, std::nullopt,
                          lineage::IndirectKind::Filter},
      graph::WildcardReason{column({"analytics", "orders"}, "coupon")},
  };
  revenue.changed_columns = {"total", "avg_total"};
  graph::NodeImpact& report = impact.nodes["model.shop.a_report"];
  report.reasons = {graph::RowsReason{relation({"analytics", "revenue"})},
                    graph::NameCaptureReason{column({"analytics", "revenue"}, "id")}};
  report.rows_changed = true;
  // The second entry has no columns, which covers an empty column list in the written form.
  impact.pruned = {{"model.shop.customers", relation({"analytics", "orders"}), {"status", "amount"}},
                   {"model.shop.audit", relation({"analytics", "orders"}), {}}};
  Writer out(true);
  graph::write_json(out, impact);
  // The newline is added here because the writer's text is compared with a whole file.
  nuv_testing::expect_golden("impact/impact.json", out.take() + "\n");
}

TEST(ImpactJson, ColumnReasonWithoutOutputWritesNull) {
  // A join affects rows and not a particular output. The output is therefore written as an
  // explicit null, and the edge is tagged indirect with its subtype.
  const graph::ImpactReason reason = graph::ColumnReason{column({"raw", "orders"}, "status"),
                                                         diff::ColumnChangeKind::Removed, std::nullopt,
                                                         lineage::IndirectKind::Join};
  EXPECT_EQ(compact([&](Writer& out) { graph::write_json(out, reason); }),
            R"({"reason":"column","upstream":{"relation":["raw","orders"],"column":"status"},)"
            R"("change":"removed","output":null,"edge":{"type":"indirect","subtype":"join"}})");
}

}  // namespace
