/*
 * Checks how query strings become pairs and then typed records. The first tests decode raw text as
 * form data; later ones read records and compare their fields, or the exact error text, for
 * missing, repeated and malformed values. Because records see decoded values, a plus sign typed as
 * it is has already become a blank when a number is parsed. The error strings are compared in
 * full, so changing their wording breaks these tests.
 */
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
  // Each piece splits at its first equals sign, so a=b=c keeps "b=c" as the value. Empty pieces
  // between ampersands vanish, but "=v" stays as a pair with an empty key. A percent sign without
  // two hex digits is kept as written, and a byte that is not valid UTF-8 becomes the replacement
  // character U+FFFD.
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
    // No query string at all is a separate case from an empty one, hence the optional.
    std::optional<std::string> query;
    std::string error;  // empty: readable
    std::string q;
    std::uint64_t limit;
  };
  // The limit defaults to 20 and takes values up to 18446744073709551615, the largest 64-bit
  // unsigned number; one more is an overflow error. Errors follow the order of the text: in
  // limit=abc&limit=1 the bad number is reported before the repeat is reached. Unknown keys may
  // repeat, and Q counts as unknown because keys are case-sensitive.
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
      // A row that expects an error has no record, so the field checks below must be skipped.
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
  // An absent optional key gives no value, while "column=" below gives an empty string, so callers
  // can tell the two apart.
  EXPECT_FALSE(impact->column.has_value());
  EXPECT_FALSE(impact->kind.has_value());
  EXPECT_EQ(ImpactQuery::read("node=o&column=")->column, std::optional<std::string>(""));
  EXPECT_EQ(ImpactQuery::read("column=c").error(), "missing field `node`");
  EXPECT_EQ(nuv_web::query::rejection_text("missing field `q`"), "Failed to deserialize query string: missing field `q`");
}

TEST(WebQueryRecords, DashboardRecords) {
  using namespace nuv_web::query;
  const auto plan = PlanQuery::read("node=orders&action=build&view=json&q=1");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->node, std::optional<std::string>("orders"));
  EXPECT_EQ(plan->action, std::optional<std::string>("build"));
  EXPECT_TRUE(plan->json_view());
  // The view must be exactly "json": another letter case does not count, and neither does "json+",
  // which decodes to "json" with a trailing blank.
  EXPECT_FALSE(PlanQuery::read("view=JSON")->json_view());
  EXPECT_FALSE(PlanQuery::read("view=json+")->json_view());
  EXPECT_FALSE(PlanQuery::read(std::nullopt)->node.has_value());
  EXPECT_EQ(PlanQuery::read("action=")->action, std::optional<std::string>(""));
  EXPECT_EQ(PlanQuery::read("node=a&node=a").error(), "duplicate field `node`");

  EXPECT_EQ(RunPageQuery::read("tab=nodes")->tab, std::optional<std::string>("nodes"));
  EXPECT_EQ(RunPageQuery::read("tab=a&tab=b").error(), "duplicate field `tab`");

  const auto runs = RunsQuery::read("outcome=failed&date=2026-12-01&run=r1");
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(runs->outcome, std::optional<std::string>("failed"));
  EXPECT_FALSE(runs->target.has_value());
  EXPECT_EQ(runs->date, std::optional<std::string>("2026-12-01"));
  EXPECT_EQ(runs->run, std::optional<std::string>("r1"));
  // The repeat is an error even though the second value is empty.
  EXPECT_EQ(RunsQuery::read("target=a&target=").error(), "duplicate field `target`");

  EXPECT_EQ(RunCardQuery::read("node=model.shop.orders")->node, "model.shop.orders");
  EXPECT_EQ(RunCardQuery::read("tab=x").error(), "missing field `node`");
  EXPECT_EQ(RunCardQuery::read(std::nullopt).error(), "missing field `node`");

  // The number rules match those of the search limit. A plain plus becomes a blank and is
  // rejected, and an encoded plus with no digits after it is rejected too.
  const std::vector<std::pair<std::string, std::string>> since_errors = {
      {"since=", "cannot parse integer from empty string"},
      {"since=+5", "invalid digit found in string"},
      {"since=-1", "invalid digit found in string"},
      {"since=%2B", "invalid digit found in string"},
      {"since=18446744073709551616", "number too large to fit in target type"},
      {"since=1&since=2", "duplicate field `since`"},
  };
  for (const auto& [query, error] : since_errors) EXPECT_EQ(EventsQuery::read(query).error(), error) << query;
  // The encoded plus reaches the number parser as a real sign, which it accepts before digits.
  EXPECT_EQ(EventsQuery::read("since=%2B12")->since, std::optional<std::uint64_t>(12));
  EXPECT_FALSE(EventsQuery::read("other=x")->since.has_value());

  EXPECT_EQ(LineagePageQuery::read("node=a+b")->node, std::optional<std::string>("a b"));
  EXPECT_FALSE(LineagePageQuery::read("")->node.has_value());
}

TEST(WebQueryPairs, CatalogPairsKeepEveryPairInOrder) {
  // Unlike the records, the raw pairs neither reject nor merge repeated keys. The last piece has
  // no equals sign and still gives a pair with an empty value.
  const Pairs expected = {{"tag", "a"}, {"kind", "model"}, {"tag", "b"}, {"tag", ""}};
  EXPECT_EQ(form_pairs("tag=a&kind=model&tag=b&tag"), expected);
}

}  // namespace
