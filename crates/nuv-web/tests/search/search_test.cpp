// Node search: which nodes and columns a query finds and in which order, and the hits' JSON form.

#include <nuv_web/search/search.hpp>

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using nuv_lineage::exports::GraphDocument;
using nuv_lineage::exports::GraphNode;
using nuv_lineage::graph::NodeKind;
using nuv_web::search::search;
using nuv_web::search::SearchHit;

GraphNode search_node(std::string id, std::string name, NodeKind kind, std::vector<std::string> columns) {
  GraphNode node;
  node.id = std::move(id);
  node.name = std::move(name);
  node.kind = kind;
  node.columns = std::move(columns);
  return node;
}

GraphDocument shop_document() {
  GraphDocument document;
  document.nodes = {
      search_node("model.shop.dim_customers", "dim_customers", NodeKind::Model, {"customer_id", "Lifetime_Value"}),
      search_node("model.shop.orders_daily", "orders_daily", NodeKind::Model, {"day"}),
      search_node("model.shop.stg_orders", "stg_orders", NodeKind::Model, {"order_id"}),
      search_node("model.shop.orders", "orders", NodeKind::Model, {"customer_id", "amount"}),
      search_node("seed.shop.raw_ledger", "ledger", NodeKind::Seed, {"entry"}),
      search_node("source.shop.raw.payments", "payments", NodeKind::Source, {}),
  };
  return document;
}

std::vector<std::string> labels(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& hit : hits) out.push_back(hit.label);
  return out;
}

TEST(NodeSearch, FindsAndRanksByTheTable) {
  struct Case {
    std::string query;
    std::size_t limit;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      // Whole-query prefixes first, shorter labels first, then byte order; the document's
      // order breaks the rest ("stg_orders" and "stg_orders.order_id" hold no prefix).
      {"orders", 50,
       {"orders", "orders_daily", "orders.amount", "orders_daily.day", "orders.customer_id", "stg_orders",
        "stg_orders.order_id"}},
      {"  Orders  ", 50,
       {"orders", "orders_daily", "orders.amount", "orders_daily.day", "orders.customer_id", "stg_orders",
        "stg_orders.order_id"}},
      {"cust id", 50, {"orders.customer_id", "dim_customers.customer_id"}},
      // The id matches the node, but a column is only found through the node's name.
      {"raw_ledger", 50, {"ledger"}},
      {"LIFETIME", 50, {"dim_customers.Lifetime_Value"}},
      {"orders", 0, {}},
      {"orders", 2, {"orders", "orders_daily"}},
      {"", 50, {}},
      {" \t\u3000", 50, {}},
      {"nothing_like_it", 50, {}},
  };
  const GraphDocument document = shop_document();
  for (const Case& test_case : cases) {
    EXPECT_EQ(labels(search(document, test_case.query, test_case.limit)), test_case.labels)
        << "query \"" << test_case.query << "\" limit " << test_case.limit;
  }
}

TEST(NodeSearch, HitsCarryTheNodeTheKindAndTheColumn) {
  const GraphDocument document = shop_document();
  const std::vector<SearchHit> hits = search(document, "ledger", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (SearchHit{"seed.shop.raw_ledger", "ledger", "seed", std::nullopt}));
  EXPECT_EQ(hits[1], (SearchHit{"seed.shop.raw_ledger", "ledger.entry", "column", "entry"}));
  EXPECT_EQ(search(document, "payments", 10).at(0).kind, "source");
}

TEST(NodeSearch, ManyHitsKeepTheDocumentOrderOnTies) {
  // Past the small-sort size, equal keys still come in the order the nodes were scanned.
  GraphDocument document;
  for (int index = 0; index < 40; ++index) {
    document.nodes.push_back(search_node("model.p.n" + std::to_string(100 + index), "same", NodeKind::Model, {}));
  }
  const std::vector<SearchHit> hits = search(document, "same", 100);
  ASSERT_EQ(hits.size(), 40u);
  for (int index = 0; index < 40; ++index) EXPECT_EQ(hits[index].node, "model.p.n" + std::to_string(100 + index));
}

TEST(NodeSearch, EveryLimitKeepsAPrefixOfTheWholeRanking) {
  // Many ties on every key: the hits cut to a limit are the first ones of the unlimited ranking.
  GraphDocument document;
  for (int index = 0; index < 120; ++index) {
    const std::string name = (index % 3 == 0 ? "ab" : index % 3 == 1 ? "xab" : "abab") + std::to_string(index % 7);
    document.nodes.push_back(search_node("model.p.n" + std::to_string(index), name, NodeKind::Model,
                                         {"ab", "c_ab", "AB" + std::to_string(index % 5)}));
  }
  const std::vector<SearchHit> all = search(document, "AB", 10'000);
  ASSERT_EQ(all.size(), 480u);
  for (const std::size_t limit : {1u, 5u, 19u, 20u, 21u, 64u, 200u, 479u}) {
    const std::vector<SearchHit> cut = search(document, "ab", limit);
    ASSERT_EQ(cut.size(), limit);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), all.begin())) << "limit " << limit;
  }
}

TEST(NodeSearch, TheIndexFindsWhatTheScanFinds) {
  // One document of awkward names (non-ASCII letters whose lower case depends on their place, a
  // line end inside a name, names that are prefixes of each other, a node without columns) and
  // many queries: the index's hits are the scan's, in the same order, for every limit.
  GraphDocument document = shop_document();
  document.nodes.push_back(search_node("model.p.\u039f\u03a3", "\u039f\u03a3", NodeKind::Model, {"\u03a3\u039f", "x"}));
  document.nodes.push_back(search_node("model.p.two\nlines", "two\nlines", NodeKind::Model, {"a b", "lines"}));
  document.nodes.push_back(search_node("model.p.\u00c9t\u00e9", "\u00c9T\u00c9", NodeKind::Snapshot, {"\u00c9", "ord"}));
  document.nodes.push_back(search_node("source.p.empty", "", NodeKind::Source, {}));
  for (int index = 0; index < 60; ++index) {
    const std::string name = (index % 2 == 0 ? "orders_" : "Ord_") + std::to_string(index % 9);
    document.nodes.push_back(search_node("model.p.m" + std::to_string(index), name, NodeKind::Model,
                                         {"id", "order_id", "ORDERS" + std::to_string(index % 4)}));
  }
  const nuv_web::search::SearchIndex index(document);
  const std::vector<std::string> queries = {
      "orders", "ORD", "ord id", "id ord", "  Orders  ", ".", " ", "", "\u03c3", "\u03bf\u03c2", "\u03c3\u03bf",
      "\u00e9", "\u00c9t", "two", "lines", "two\nlines", "o.x", "a b", "model.p", "m1", "s_1.order", "zzz",
      "orders_3 orders3", "ledger entry", "p.e", "dim customers lifetime"};
  for (const std::string& query : queries) {
    for (const std::size_t limit : {0u, 1u, 3u, 20u, 200u, 10'000u}) {
      EXPECT_EQ(index.search(document, query, limit), search(document, query, limit))
          << "query \"" << query << "\" limit " << limit;
    }
  }
}

TEST(NodeSearch, JsonFormLeavesTheColumnOutOfNodeHits) {
  const std::vector<SearchHit> hits = {{"model.p.a", "a", "model", std::nullopt},
                                       {"model.p.a", "a.x", "column", "x"}};
  std::string out;
  nuv_core::json::append_value(out, nuv_web::search::to_json(hits), false);
  EXPECT_EQ(out,
            R"([{"node":"model.p.a","label":"a","kind":"model"},)"
            R"({"node":"model.p.a","column":"x","label":"a.x","kind":"column"}])");
}

}  // namespace
