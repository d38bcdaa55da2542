/*
 * Checks the names and edge kinds of lineage records: which names are refused, how they print, how
 * they sort and how they look as JSON. Names are built through a checked factory, and the printed
 * text is for reading only, since two different names can print alike. Sorting compares parts, not
 * that text.
 */
#include <nuv_core/lineage/edge_kind.hpp>
#include <nuv_core/lineage/relation_name.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nuv_core::lineage {
namespace {

// For parts known to be valid; the test of refused names calls make itself to get at the error.
RelationName relation(std::vector<std::string> parts) {
  return RelationName::make(std::move(parts)).value();
}

// Works for each record type that has a write_json overload, and returns the compact text.
template <typename Record>
std::string json_of(const Record& record) {
  json::Writer out;
  write_json(out, record);
  return out.take();
}

TEST(RelationName, RefusesEmptyNamesAndParts) {
  EXPECT_EQ(to_string(RelationName::make({}).error()), "a relation name needs at least one part");
  EXPECT_EQ(to_string(RelationName::make({"analytics", "", "orders"}).error()),
            "relation name parts must not be empty");
}

TEST(RelationName, TextJoinsPartsWithoutQuoting) {
  const RelationName orders = relation({"analytics", "orders"});
  EXPECT_EQ(to_string(orders), "analytics.orders");
  EXPECT_EQ(to_string(ColumnRef{orders, "id"}), "analytics.orders.id");
  // One part holding a full stop prints like two parts but is another name.
  EXPECT_EQ(to_string(relation({"a.b"})), to_string(relation({"a", "b"})));
  EXPECT_NE(relation({"a.b"}), relation({"a", "b"}));
}

TEST(RelationName, OrdersPartByPartWithPrefixesFirst) {
  EXPECT_LT(relation({"a"}), relation({"a", "b"}));
  EXPECT_LT(relation({"a", "b"}), relation({"b"}));
  // The relation decides before the column does: `a` sorts before `a.b`, although column `z` would
  // come after `a`.
  EXPECT_LT((ColumnRef{relation({"a"}), "z"}), (ColumnRef{relation({"a", "b"}), "a"}));
  EXPECT_LT((ColumnRef{relation({"a"}), "x"}), (ColumnRef{relation({"a"}), "y"}));
}

TEST(LineageJson, WritesArraysAndTaggedKinds) {
  EXPECT_EQ(json_of(relation({"db", "sch", "t"})), R"(["db","sch","t"])");
  // The relation stays an array inside the column record, so a full stop within a part cannot be
  // mistaken for a separator.
  EXPECT_EQ(json_of(ColumnRef{relation({"t"}), "id"}), R"({"relation":["t"],"column":"id"})");
  EXPECT_EQ(json_of(EdgeKind{DirectKind::Identity}), R"({"type":"direct","subtype":"identity"})");
  EXPECT_EQ(json_of(EdgeKind{IndirectKind::GroupBy}), R"({"type":"indirect","subtype":"group_by"})");
}

TEST(EdgeKind, DirectKindsComeBeforeIndirectOnes) {
  // The input is the exact reverse of the expected order, so each kind has to move except the
  // middle one.
  std::vector<EdgeKind> kinds = {IndirectKind::Conditional, IndirectKind::Join, DirectKind::Aggregation,
                                 DirectKind::Transformation, DirectKind::Identity};
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<EdgeKind>{DirectKind::Identity, DirectKind::Transformation, DirectKind::Aggregation,
                                          IndirectKind::Join, IndirectKind::Conditional}));
}

}  // namespace
}  // namespace nuv_core::lineage
