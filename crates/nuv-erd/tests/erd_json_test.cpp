/*
 * Pins the compact JSON of the diagram records, the behaviour of the with_ setters on the input
 * types, and the Mermaid, DOT and JSON output of one shared sample. The record checks compare
 * whole strings, so key order, nulls and empty lists are all part of the contract, while the
 * sample is compared with stored golden files.
 */
#include <nuv_erd/erd.hpp>
#include <nuv_erd/input.hpp>

#include "sample_erd.hpp"

#include <nuv_core/json/writer.hpp>
#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace {

using nuv_core::json::Writer;
using nuv_erd::Basis;
using nuv_erd::Entity;
using nuv_erd::EntityKind;

template <typename Record>
std::string compact(const Record& record) {
  // With false the writer puts no line breaks or spaces between tokens, as the expected strings
  // show; the record's type picks the write_json overload.
  Writer out(false);
  nuv_erd::write_json(out, record);
  return out.take();
}

TEST(ErdJson, EveryKeyAlwaysWritten) {
  // Optional members are left unset, so the nulls, false flags and empty lists expected below come
  // from the defaults.
  const Entity bare{.id = "source.p.raw.orders", .name = "raw.orders", .kind = EntityKind::Source,
                    .columns = {nuv_erd::Column{.name = "id"}}};
  EXPECT_EQ(compact(bare),
            R"({"id":"source.p.raw.orders","name":"raw.orders","kind":"source","description":null,"relation":null,)"
            R"("columns":[{"name":"id","data_type":null,"description":null,"primary_key":false,"foreign_key":false,)"
            R"("not_null":false}],"primary_key":null,"unique_keys":[]})");
  EXPECT_EQ(compact(nuv_erd::Key{{"a", "b"}, Basis::Joined, {}}), R"({"columns":["a","b"],"basis":"joined","evidence":[]})");
  EXPECT_EQ(compact(nuv_erd::Relationship{"a", {"x"}, "b", {"y"}, nuv_erd::Cardinality::Unknown, true,
                                          Basis::Inferred, {"e"}}),
            R"({"from":"a","from_columns":["x"],"to":"b","to_columns":["y"],"cardinality":"unknown",)"
            R"("optional":true,"basis":"inferred","evidence":["e"]})");
  EXPECT_EQ(compact(nuv_erd::Erd{}), R"({"schema_version":1,"entities":[],"relationships":[],"diagnostics":[]})");
}

TEST(ErdInput, WithersReplaceOneFieldAndAbsentClears) {
  const nuv_erd::EntityInput described =
      nuv_erd::EntityInput("model.p.a", "a", EntityKind::Table, {}).with_description("about a").with_relation("db.a");
  EXPECT_EQ(described.description, "about a");
  EXPECT_EQ(described.relation, "db.a");
  // Starts from a copy that has both fields set, so the relation shows whether clearing the
  // description disturbs its neighbour.
  const nuv_erd::EntityInput cleared = nuv_erd::EntityInput(described).with_description(std::nullopt);
  EXPECT_EQ(cleared.description, std::nullopt);
  EXPECT_EQ(cleared.relation, "db.a");
  // A field set and then cleared must compare equal to one never set.
  const nuv_erd::ColumnInput column = nuv_erd::ColumnInput("c", "int").with_description("x").with_description(std::nullopt);
  EXPECT_EQ(column, nuv_erd::ColumnInput("c", "int"));
}

TEST(ErdGolden, SampleShopInEveryFormat) {
  const nuv_erd::Erd erd = nuv_erd::testing::sample_erd();
  nuv_testing::expect_golden("sample.mmd", erd.to_mermaid());
  nuv_testing::expect_golden("sample.dot", erd.to_dot());
  nuv_testing::expect_golden("sample.json", erd.to_json());
}

}  // namespace
