/*
 * Checks that join keys come out in one canonical form and that query lineage is written as exact
 * JSON text. JoinKey::make takes column pairs and returns either a normalised key or nothing, so
 * two spellings of the same join compare equal. The JSON tests build a lineage, write it through a
 * shared helper and compare the whole string, so key order counts as much as the values.
 */
#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <gtest/gtest.h>

namespace nuv_sdk::contracts::sql_lineage {
namespace {

using nuv_core::lineage::DirectKind;
using nuv_core::lineage::IndirectKind;

RelationName relation(std::string name) { return RelationName::make({std::move(name)}).value(); }
ColumnRef column(std::string table, std::string name) { return ColumnRef{relation(std::move(table)), std::move(name)}; }

std::string written(const auto& record) {
  nuv_core::json::Writer out;
  write_json(out, record);
  return out.take();
}

TEST(JoinKeyMake, NormalisesOrientationAndOrder) {
  // The relation that sorts first goes left, and the pairs are ordered by column: x.a with y.a
  // comes before x.k with y.k, whichever way they were given.
  const JoinKey want{{column("x", "a"), column("x", "k")}, {column("y", "a"), column("y", "k")}};
  EXPECT_EQ(JoinKey::make({{column("x", "k"), column("y", "k")}, {column("x", "a"), column("y", "a")}}), want);
  EXPECT_EQ(JoinKey::make({{column("y", "k"), column("x", "k")}, {column("y", "a"), column("x", "a")}}), want);
  // A repeated pair is dropped, so the key holds one column on each side.
  EXPECT_EQ(JoinKey::make({{column("x", "k"), column("y", "k")}, {column("x", "k"), column("y", "k")}}),
            (JoinKey{{column("x", "k")}, {column("y", "k")}}));
  // Pairs written in mixed orientation are oriented one by one: one key of two pairs.
  EXPECT_EQ(JoinKey::make({{column("x", "k"), column("y", "k")}, {column("y", "a"), column("x", "a")}}), want);
  // A prefix sorts first: [a] before [a, b].
  const ColumnRef nested{RelationName::make({"a", "b"}).value(), "id"};
  EXPECT_EQ(JoinKey::make({{nested, column("a", "id")}}), (JoinKey{{column("a", "id")}, {nested}}));
}

TEST(JoinKeyMake, RefusesKeysThatDoNotJoinTwoRelations) {
  EXPECT_EQ(JoinKey::make({}), std::nullopt);
  // Both columns belong to x, so there is no second relation to join.
  EXPECT_EQ(JoinKey::make({{column("x", "a"), column("x", "b")}}), std::nullopt);
  // One pair within b is enough to refuse the whole key; the valid a-b pair before it is not kept
  // on its own.
  EXPECT_EQ(JoinKey::make({{column("a", "k"), column("b", "k")}, {column("b", "m"), column("b", "n")}}), std::nullopt);
  // Pairs written either way round still join the same two relations: one key.
  EXPECT_EQ(JoinKey::make({{column("a", "k"), column("b", "k")}, {column("b", "m"), column("a", "m")}}),
            (JoinKey{{column("a", "k"), column("a", "m")}, {column("b", "k"), column("b", "m")}}));
  EXPECT_EQ(JoinKey::make({{column("a", "k"), column("b", "k")}, {column("a", "m"), column("a", "n")}}), std::nullopt);
  // The first pair joins a to b and the second a to c; a key spans exactly two relations, so this
  // is no key.
  EXPECT_EQ(JoinKey::make({{column("a", "k"), column("b", "k")}, {column("a", "m"), column("c", "m")}}), std::nullopt);
}

TEST(QueryLineageJson, WritesTheFixedKeysAndLeavesEmptyOptionalSetsOut) {
  // Empty outputs, inputs and digest are still written; only join_keys and unresolved vanish when
  // they are empty.
  const QueryLineage opaque = QueryLineage::opaque_result({relation("raw")}, "more than one statement");
  EXPECT_EQ(written(opaque),
            R"({"outputs":[],"row_inputs":[],"relations_read":[["raw"]],"wildcard_relations":[],"row_digest":"",)"
            R"("confidence":"unknown","opaque":true,"diagnostics":["more than one statement"]})");

  OutputColumn id;
  id.name = "id";
  id.inputs = {{column("o", "id"), EdgeKind{DirectKind::Identity}}};
  id.expression_digest = "d1";
  id.confidence = Confidence::Exact;
  QueryLineage lineage;
  lineage.outputs = {id};
  // Given with o before c, yet the expected text lists c first: the order used here does not reach
  // the output.
  lineage.row_inputs = {{column("o", "id"), EdgeKind{IndirectKind::Join}}, {column("c", "id"), EdgeKind{IndirectKind::Join}}};
  lineage.confidence = Confidence::Inferred;
  // The lineage is moved through the chain and assigned back, so the fields set above survive. The
  // pair o.cid, c.id is normalised on the way, which is why c appears under "left" below.
  lineage = std::move(lineage)
                .with_join_keys({*JoinKey::make({{column("o", "cid"), column("c", "id")}})})
                .with_wildcards({relation("c")})
                .with_unresolved({column("o", "ghost")});
  // relations_read stays empty although o and c are named elsewhere, because it is not filled in
  // from the inputs.
  EXPECT_EQ(written(lineage),
            R"({"outputs":[{"name":"id","inputs":[[{"relation":["o"],"column":"id"},{"type":"direct","subtype":"identity"}]],)"
            R"("expression_digest":"d1","confidence":"exact"}],)"
            R"("row_inputs":[[{"relation":["c"],"column":"id"},{"type":"indirect","subtype":"join"}],)"
            R"([{"relation":["o"],"column":"id"},{"type":"indirect","subtype":"join"}]],)"
            R"("relations_read":[],"wildcard_relations":[["c"]],"row_digest":"","confidence":"inferred","opaque":false,)"
            R"("diagnostics":[],"join_keys":[{"left":[{"relation":["c"],"column":"id"}],"right":[{"relation":["o"],"column":"cid"}]}],)"
            R"("unresolved":[{"relation":["o"],"column":"ghost"}]})");
}

TEST(ConfidenceText, NamesEveryValue) {
  EXPECT_EQ(to_string(Confidence::Unknown), "unknown");
  EXPECT_EQ(to_string(Confidence::Observed), "observed");
  EXPECT_EQ(to_string(Confidence::Inferred), "inferred");
  EXPECT_EQ(to_string(Confidence::Exact), "exact");
}

}  // namespace
}  // namespace nuv_sdk::contracts::sql_lineage
