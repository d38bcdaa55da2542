#include <nuv_web/query/query.hpp>
#include <nuv_web/server/api.hpp>

#include <gtest/gtest.h>

namespace {

using nuv_web::query::form_pairs;
using nuv_web::query::Pairs;
using nuv_web::server::ImpactQuery;
using nuv_web::server::NodeQuery;
using nuv_web::server::SearchQuery;

TEST(WebQueryPairs, DecodeAsFormData) {
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"", {}},
      {"q=a+b&limit=5", {{"q", "a b"}, {"limit", "5"}}},
      {"q=%2B1", {{"q", "+1"}}},
      {"k", {{"k", ""}}},
      {"k=&=v&&", {{"k", ""}, {"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"q=%C3%A9t%C3%A9", {{"q", "\xc3\xa9t\xc3\xa9"}}},
      {"q=100%&r=%zz%4", {{"q", "100%"}, {"r", "%zz%4"}}},
      {"q=%ff", {{"q", "\xef\xbf\xbd"}}},
      {"Q=x", {{"Q", "x"}}},
  };
  for (const auto& [query, pairs] : cases) EXPECT_EQ(form_pairs(query), pairs) << query;
}

TEST(WebQueryRecords, ReadKeysOnceWithDefaults) {
  struct Case {
    std::optional<std::string> query;
    std::string error;  // empty: readable
    std::string q;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "missing field `q`", "", 0},
      {"limit=3", "missing field `q`", "", 0},
      {"q=", "", "", 20},
      {"q=orders&limit=%2B7", "", "orders", 7},
      {"q=orders&limit=+7", "invalid digit found in string", "", 0},  // "+" in a form is a blank
      {"q=x&limit=", "cannot parse integer from empty string", "", 0},
      {"q=x&limit=-1", "invalid digit found in string", "", 0},
      {"q=x&limit=ten", "invalid digit found in string", "", 0},
      {"q=x&limit=18446744073709551615", "", "x", 18446744073709551615ull},
      {"q=x&limit=18446744073709551616", "number too large to fit in target type", "", 0},
      {"q=x&q=y", "duplicate field `q`", "", 0},
      {"limit=abc&limit=1", "invalid digit found in string", "", 0},
      {"q=x&other=1&other=2&Q=3", "", "x", 20},
  };
  for (const Case& item : cases) {
    const auto record = SearchQuery::read(item.query);
    const std::string label = item.query.value_or("(none)");
    if (!item.error.empty()) {
      ASSERT_FALSE(record.has_value()) << label;
      EXPECT_EQ(record.error(), item.error) << label;
      continue;
    }
    ASSERT_TRUE(record.has_value()) << label << ": " << record.error();
    EXPECT_EQ(record->q, item.q) << label;
    EXPECT_EQ(record->limit, item.limit) << label;
  }
  EXPECT_EQ(NodeQuery::read("id=a&id=b").error(), "duplicate field `id`");
  EXPECT_EQ(NodeQuery::read("id=a+b")->id, "a b");
  const auto impact = ImpactQuery::read("node=orders&extra=1");
  ASSERT_TRUE(impact.has_value());
  EXPECT_FALSE(impact->column.has_value());
  EXPECT_FALSE(impact->kind.has_value());
  EXPECT_EQ(ImpactQuery::read("node=o&column=")->column, std::optional<std::string>(""));
  EXPECT_EQ(ImpactQuery::read("column=c").error(), "missing field `node`");
  EXPECT_EQ(nuv_web::query::rejection_text("missing field `q`"), "Failed to deserialize query string: missing field `q`");
}

}  // namespace
