/*
 * Tests a record of observed data flow that holds column edges, row inputs and the relation pairs
 * that follow from them. Adding either kind of entry also records its source and target relation,
 * and the list of targets is drawn from those pairs. Normalizing produces a new record with
 * rewritten names, in which entries that become equal collapse into one.
 */
#include <nuv_sdk/contracts/observed_lineage.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace nuv_sdk::contracts::observed_lineage {
namespace {

RelationName relation(std::string name) { return RelationName::make({std::move(name)}).value(); }
ColumnRef column(std::string table, std::string name) { return ColumnRef{relation(std::move(table)), std::move(name)}; }

// Copies the relations behind the pointers so that tests compare names, not addresses.
std::vector<RelationName> names_of(const std::vector<const RelationName*>& targets) {
  std::vector<RelationName> names;
  for (const RelationName* target : targets) names.push_back(*target);
  return names;
}

TEST(ObservedLineage, AddingKeepsEachPairOnceWithItsRelationPair) {
  ObservedLineage lineage;
  lineage.add_column_edge(column("s", "a"), column("t", "a"));
  lineage.add_column_edge(column("s", "a"), column("t", "a"));
  // A row input has a column as its source but a whole relation as its target. It implies the same
  // s to t pair as the column edge, so the relation edges stay at one.
  lineage.add_row_input(column("s", "k"), relation("t"));
  EXPECT_EQ(lineage.column_edges.size(), 1u);
  EXPECT_EQ(lineage.row_inputs.size(), 1u);
  EXPECT_EQ(lineage.relation_edges, (std::set<std::pair<RelationName, RelationName>>{{relation("s"), relation("t")}}));
}

TEST(ObservedLineage, TargetsAreDistinctAndOrdered) {
  ObservedLineage lineage;
  EXPECT_TRUE(lineage.targets().empty());
  lineage.add_column_edge(column("s2", "a"), column("t2", "a"));
  lineage.add_column_edge(column("s1", "a"), column("t1", "a"));
  // Makes t1 a target for the second time, from another source; it must still be listed once. The
  // t2 edge went in first, so the expected order comes from sorting, not from insertion.
  lineage.add_row_input(column("s3", "a"), relation("t1"));
  // The pointers refer to names held inside lineage, so they are usable only while it lives.
  const std::vector<const RelationName*> targets = lineage.targets();
  EXPECT_EQ(names_of(targets), (std::vector<RelationName>{relation("t1"), relation("t2")}));
  // References into the record, not copies.
  EXPECT_TRUE(std::any_of(lineage.relation_edges.begin(), lineage.relation_edges.end(),
                          [&](const auto& edge) { return &edge.second == targets[0]; }));
}

TEST(ObservedLineage, NormalizedMergesNamesThatBecomeEqual) {
  ObservedLineage lineage;
  // Differs from the next edge only in letter case, so the record holds two column edges until
  // both fold to s.id and t.id.
  lineage.add_column_edge(column("S", "Id"), column("t", "ID"));
  lineage.add_column_edge(column("S", "id"), column("t", "id"));
  lineage.add_row_input(column("unparsable", "k"), relation("t"));
  lineage.records = 5;
  lineage.skipped = 2;
  lineage.observed_between = std::pair<std::string, std::string>{"2025-01-01", "2025-02-01"};
  auto lower = [](std::string_view text) {
    std::string folded(text);
    // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
    // char may hold.
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return folded;
  };
  // A relation the function cannot parse stays as it was.
  auto relation_rule = [&](const RelationName& name) {
    if (name.parts().front() == "unparsable") return name;
    return RelationName::make({lower(name.parts().front())}).value();
  };
  // The first function rewrites relation names and the second column names, so each can follow its
  // own rule.
  const ObservedLineage normal = lineage.normalized(relation_rule, lower);
  EXPECT_EQ(normal.column_edges, (std::set<std::pair<ColumnRef, ColumnRef>>{{column("s", "id"), column("t", "id")}}));
  EXPECT_EQ(normal.row_inputs, (std::set<std::pair<ColumnRef, RelationName>>{{column("unparsable", "k"), relation("t")}}));
  EXPECT_EQ(normal.relation_edges, (std::set<std::pair<RelationName, RelationName>>{
                                       {relation("s"), relation("t")}, {relation("unparsable"), relation("t")}}));
  // The counters are carried over as they were; merging two edges into one does not lower the 5
  // records.
  EXPECT_EQ(normal.records, 5u);
  EXPECT_EQ(normal.skipped, 2u);
  EXPECT_EQ(normal.observed_between, lineage.observed_between);
  EXPECT_EQ(lineage.column_edges.size(), 2u);  // the record itself is unchanged
}

}  // namespace
}  // namespace nuv_sdk::contracts::observed_lineage
