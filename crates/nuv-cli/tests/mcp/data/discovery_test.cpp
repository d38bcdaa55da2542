/*
 * Covers the word matching behind data search and the JSON views that describe an entity's grain
 * and its joins. Text is first split into terms; text_score weighs those terms against one name
 * and description, and entity_match adds up the scores of a table and its columns. The grain and
 * relationship tests build small entities by hand and compare the compact JSON, so key order and
 * wording are part of what is checked.
 */
#include "commands/mcp/data/discovery.hpp"

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

namespace mcp_data = nuv_cli::commands::mcp_data;

TEST(DataTerms, LowerCasesSplitsAndDropsOneBytePieces) {
  struct TermsCase {
    std::string text;
    // A set, so repeated words collapse: the two `ab` pieces of `ab--ab` count once.
    std::set<std::string> want;
  };
  const TermsCase cases[] = {
      {"customer_id", {"customer", "id"}},
      {"Customer Lifetime VALUE", {"customer", "lifetime", "value"}},
      {"a b", {}},
      {"  x_1 ab--ab  ", {"ab"}},
      {"ÄRGER é straße", {"ärger", "é", "straße"}},  // a single non-ASCII letter is two bytes
      {"orders2024·total", {"orders2024", "total"}},
      {"", {}},
  };
  for (const TermsCase& c : cases) EXPECT_EQ(mcp_data::terms(c.text), c.want) << c.text;
}

TEST(DataTextScore, NamePrefixesCountThreeDescriptionWordsOne) {
  // Of the three terms, customer alone hits the table, so its score is (3 + 1) * 2 = 8.
  const std::set<std::string> query = mcp_data::terms("customer lifetime value");
  // The table at weight 2: customer starts customers (3) and the description's customer (1).
  EXPECT_EQ(mcp_data::text_score(query, "customers", "One row per customer", 2), 8u);
  // The column: lifetime and value each start a word of its name.
  EXPECT_EQ(mcp_data::text_score(query, "lifetime_value", std::nullopt, 1), 6u);
  // The query word has to be a prefix of the name's word, not the reverse: `cust` starts
  // `customers`, but `customers` is longer than `customer` and scores 0.
  EXPECT_EQ(mcp_data::text_score(mcp_data::terms("cust"), "customers", std::nullopt, 1), 3u);
  EXPECT_EQ(mcp_data::text_score(mcp_data::terms("customers"), "customer", std::nullopt, 1), 0u);
  // Both words are dropped as one-byte pieces, so no term is left to score, whatever the weight.
  EXPECT_EQ(mcp_data::text_score(mcp_data::terms("a b"), "a_b", "a b", 5), 0u);
}

TEST(DataMatch, EntityScoresItsOwnWordsAndItsColumns) {
  nuv_erd::Entity customers{.id = "model.shop.customers", .name = "customers", .description = "One row per customer"};
  customers.columns = {{.name = "customer_id"}, {.name = "lifetime_value", .data_type = "numeric"}};
  const auto matched = mcp_data::entity_match(mcp_data::terms("customer lifetime value"), customers);
  ASSERT_TRUE(matched.has_value());
  // 8 for the table, 6 for lifetime_value, 3 for customer_id.
  EXPECT_EQ(matched->first, 17u);
  // Columns are listed by score, not in declared order: lifetime_value (6) comes before
  // customer_id (3).
  const nuv_core::json::Array* columns = matched->second.find("matching_columns")->as_array();
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ(nuv_core::json::to_compact((*columns)[0]), R"({"name":"lifetime_value","type":"numeric","description":null})");
  // No hit gives no value at all, rather than a match with score 0.
  EXPECT_EQ(mcp_data::entity_match(mcp_data::terms("revenue"), customers), std::nullopt);
}

TEST(DataGrain, KeyColumnsWithBasisOrUnknown) {
  nuv_erd::Entity keyed{.id = "model.p.order_items", .name = "order_items"};
  keyed.primary_key = nuv_erd::Key{.columns = {"order_id", "line"}, .basis = nuv_erd::Basis::Tested, .evidence = {}};
  EXPECT_EQ(nuv_core::json::to_compact(mcp_data::grain(keyed)),
            R"({"columns":["order_id","line"],"basis":"tested","statement":"one row per order_id + line"})");
  // The inferred basis is spelled out in words, so a reader of the JSON sees that the key is a
  // guess.
  keyed.primary_key->basis = nuv_erd::Basis::Inferred;
  EXPECT_EQ(mcp_data::grain(keyed).find("basis")->as_string()->view(), "inferred from naming");
  const nuv_erd::Entity bare{.id = "model.p.events", .name = "events"};
  EXPECT_EQ(nuv_core::json::to_compact(mcp_data::grain(bare)),
            R"({"columns":[],"statement":"unknown: no tested or declared key; don't assume rows are unique"})");
}

TEST(DataRelationshipView, OwnColumnsStayUnqualified) {
  nuv_erd::Erd erd;
  erd.entities = {{.id = "model.p.orders", .name = "orders"}, {.id = "model.p.customers", .name = "customers"}};
  const nuv_erd::Relationship link{.from = "model.p.orders", .from_columns = {"customer_id"}, .to = "model.p.customers",
                                   .to_columns = {"id"}, .cardinality = nuv_erd::Cardinality::ManyToOne,
                                   .basis = nuv_erd::Basis::Tested, .evidence = {"relationships test"}};
  // Seen from orders, the other end is customers, so its `id` carries the table name and
  // customer_id stands bare.
  EXPECT_EQ(nuv_core::json::to_compact(mcp_data::relationship_view(erd, link, mcp_data::Side::References)),
            R"({"entity":"customers","join_on":["customer_id = customers.id"],"cardinality":"many-to-one",)"
            R"("basis":"tested","evidence":["relationships test"]})");
  // The same link seen from customers: now the orders column is the foreign one and gets the
  // qualifier.
  EXPECT_EQ(mcp_data::join_on(link, mcp_data::Side::ReferencedBy, "orders"),
            std::vector<std::string>{"orders.customer_id = id"});
}

}  // namespace
