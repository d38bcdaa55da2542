/*
 * Checks how catalog JSON becomes two maps keyed by node id: the column names in order and the
 * types of typed columns. Small texts share a metadata prefix and go through `Catalog::parse`.
 * Further tests feed the two type helpers directly, to show which of several columns with the same
 * name wins.
 */
#include <nuv_provider_dbt/artifacts/catalog.hpp>

#include <nuv_provider_dbt/artifacts/helpers.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuv_provider_dbt::artifacts {
namespace {

constexpr std::string_view k_v1 =
    R"("metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/catalog/v1.json","generated_at":"2026-01-01"})";

// `rest` follows the metadata inside the same braces, so it is empty or starts with a comma.
std::expected<Catalog, DbtError> parse_catalog(std::string_view rest) {
  return Catalog::parse("c.json", fmt::format("{{{}{}}}", k_v1, rest));
}

TEST(Catalog, OnlyMetadata) {
  auto catalog = parse_catalog("");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_TRUE(catalog->column_order.empty());
  EXPECT_TRUE(catalog->data_types.empty());
  EXPECT_EQ(catalog->generated_at, "2026-01-01");
}

TEST(Catalog, ColumnOrderAndTypes) {
  auto catalog = parse_catalog(R"(,
      "nodes":{
        "model.p.b":{"columns":{"x":{"name":"c3","index":3,"type":"int"},"y":{"name":"c1","index":1,"type":"text"},
                                "z":{"name":"c2","index":2}}},
        "model.p.a":{"columns":{"b":{"name":"second"},"a":{"name":"first","type":null},"k":{"name":"dup","index":3,"type":"late"},
                                "j":{"name":"dup","index":1,"type":"early"}},"stats":{"x":1}},
        "model.p.c":{"columns":{"q":{"name":"untyped"}}},
        "model.p.d":{},
        "model.p.e":{"columns":{"a":{"name":"old"}}},
        "model.p.e":{"columns":{"a":{"name":"new","type":"t"}}}},
      "sources":{"model.p.c":{"columns":{"s":{"name":"from_source","type":"s"}}}})");
  ASSERT_TRUE(catalog.has_value()) << to_string(catalog.error());
  using Names = std::vector<std::string>;
  // The indexes 3, 1, 2 decide the order, not the keys x, y, z.
  EXPECT_EQ(*catalog->column_order.find("model.p.b"), (Names{"c1", "c2", "c3"}));
  // Unindexed columns count as 0 and keep key order (a, b) before the indexed ones.
  EXPECT_EQ(*catalog->column_order.find("model.p.a"), (Names{"first", "second", "dup", "dup"}));
  EXPECT_EQ(*catalog->column_order.find("model.p.d"), Names{});
  // The id is written twice under "nodes"; the later entry replaces the earlier one whole.
  EXPECT_EQ(*catalog->column_order.find("model.p.e"), Names{"new"});
  // An id under both "nodes" and "sources" takes its columns from "sources".
  EXPECT_EQ(*catalog->column_order.find("model.p.c"), Names{"from_source"});
  ASSERT_NE(catalog->data_types.find("model.p.a"), nullptr);
  const SortedMap<std::string>& types_a = *catalog->data_types.find("model.p.a");
  // A null type and a missing one both leave the column out. Of the two named "dup", index 3 comes
  // after index 1, so its type stays although the text has it first.
  EXPECT_EQ(types_a.size(), 1u);
  EXPECT_EQ(*types_a.find("dup"), "late");
  // Without a typed column a node gets no entry here, though `column_order` holds an empty list
  // for it.
  EXPECT_EQ(catalog->data_types.find("model.p.d"), nullptr);
  EXPECT_EQ(*catalog->data_types.find("model.p.c")->find("from_source"), "s");
  EXPECT_EQ(catalog->data_types.find("model.p.b")->size(), 2u);
}

TEST(Catalog, Failures) {
  struct FailCase {
    std::string_view name;
    std::string text;
    std::string want;
  };
  // The reported columns depend on the length of `k_v1`, 110 characters: with the opening brace
  // and `,"nodes":` that fills 120, so the `[` stands at 121. The number 1.0 spans 162 to 164 and
  // is reported at its end, null at its start, 137.
  const FailCase cases[] = {
      {"version 2", R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/catalog/v2.json"}})",
       "`c.json` is dbt catalog schema v2; supported versions: v1"},
      {"no metadata", "{}", "`c.json` is not a valid dbt catalog: missing field `metadata` at line 1 column 2"},
      {"nodes as an array", fmt::format(R"({{{},"nodes":[]}})", k_v1),
       "`c.json` is not a valid dbt catalog: invalid type: sequence, expected a map at line 1 column 121"},
      {"index 1.0", fmt::format(R"({{{},"nodes":{{"n":{{"columns":{{"a":{{"name":"a","index":1.0}}}}}}}}}})", k_v1),
       "`c.json` is not a valid dbt catalog: invalid type: floating point, expected i64 at line 1 column 164"},
      {"type a number", fmt::format(R"({{{},"nodes":{{"n":{{"columns":{{"a":{{"name":"a","type":1}}}}}}}}}})", k_v1),
       "`c.json` is not a valid dbt catalog: invalid type: integer, expected a string at line 1 column 161"},
      {"column without name", fmt::format(R"({{{},"nodes":{{"n":{{"columns":{{"a":{{}}}}}}}}}})", k_v1),
       "`c.json` is not a valid dbt catalog: missing field `name` at line 1 column 143"},
      {"columns null", fmt::format(R"({{{},"nodes":{{"n":{{"columns":null}}}}}})", k_v1),
       "`c.json` is not a valid dbt catalog: invalid type: null, expected a map at line 1 column 137"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = Catalog::parse("c.json", c.text);
    // ASSERT leaves the test here, since `error()` may not be called on a result that holds a
    // value.
    ASSERT_FALSE(catalog.has_value());
    EXPECT_EQ(to_string(catalog.error()), c.want);
  }
}

TEST(CatalogColumnTypes, UntypedLeftOutLaterWins) {
  const std::vector<RawCatalogColumn> ordered = {
      {"a", 1, "int"}, {"b", 2, std::nullopt}, {"a", 3, "text"}, {"c", 4, "date"}};
  SortedMap<std::string> types = catalog_column_types(ordered);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(*types.find("a"), "text");
  EXPECT_EQ(*types.find("c"), "date");
}

TEST(ColumnTypes, SortedRowsLastWins) {
  // The rows come unsorted: by index, "early" at 1 is overwritten by "late" at 2.
  SortedMap<std::string> types = column_types({{2, "a", "late"}, {1, "a", "early"}, {1, "b", "x"}});
  EXPECT_EQ(*types.find("a"), "late");
  EXPECT_EQ(*types.find("b"), "x");
}

}  // namespace
}  // namespace nuv_provider_dbt::artifacts
