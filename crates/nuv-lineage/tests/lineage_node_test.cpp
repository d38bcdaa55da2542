/*
 * Checks how a LineageNode takes its columns and parents. Both setters return the node, so calls
 * chain, and a later call replaces what an earlier one set. Columns go through the analyzer's
 * column_name and keep their order and repeats, while parents are sorted and lose their repeats. A
 * stub analyzer supplies the name folding, so no SQL is parsed.
 */
#include <nuv_lineage/project/lineage_node.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace nuv_lineage::project {
namespace {

namespace sql_lineage = nuv_sdk::contracts::sql_lineage;

// An analyzer whose only rule that matters here folds unquoted column names to lower case.
class LowerCaseAnalyzer : public sql_lineage::SqlLineageAnalyzer {
 public:
  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override { return {}; }
  [[nodiscard]] std::string analyzer_version() const override { return "test"; }
  [[nodiscard]] std::expected<nuv_core::lineage::RelationName, nuv_sdk::error::ProviderError> relation_name(
      std::string_view text) const override {
    // The whole text becomes a single part; dots are not split.
    return *nuv_core::lineage::RelationName::make({std::string(text)});
  }
  [[nodiscard]] std::string column_name(std::string_view name) const override {
    std::string folded(name);
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    return folded;
  }
  [[nodiscard]] std::expected<sql_lineage::QueryLineage, nuv_sdk::error::ProviderError> analyze(
      std::string_view, const sql_lineage::SchemaLookup&) const override {
    return sql_lineage::QueryLineage{};
  }
};

LineageNode node() {
  return LineageNode{"model.shop.orders", *nuv_core::lineage::RelationName::make({"main", "orders"}), {}, std::nullopt,
                     std::nullopt, graph::NodeKind::Model};
}

TEST(LineageNode, ColumnsTakeTheAnalyzersNormalFormAndReplaceEarlierOnes) {
  const LowerCaseAnalyzer analyzer;
  LineageNode built = node();
  built.with_columns(analyzer, {"OLD"}).with_columns(analyzer, {"Order_ID", "AMOUNT", "Order_ID"});
  EXPECT_EQ(built.columns, (std::vector<std::string>{"order_id", "amount", "order_id"}));
  // An empty list is stored as a present, empty list; the node does not fall back to nullopt.
  built.with_columns(analyzer, {});
  EXPECT_EQ(built.columns, std::vector<std::string>{});
}

TEST(LineageNode, ParentsAreSortedWithoutRepeatsAndReplaceEarlierOnes) {
  LineageNode built = node();
  // Sorting goes by character code, so "B" comes before the lower-case names.
  built.with_parents({"seed.shop.x"}).with_parents({"model.shop.b", "model.shop.a", "model.shop.b", "B"});
  EXPECT_EQ(built.parents, (std::vector<std::string>{"B", "model.shop.a", "model.shop.b"}));
}

}  // namespace
}  // namespace nuv_lineage::project
