// The JSON documents of the catalog and of the lineage routes, as the router answers them.

#include "catalog/catalog_sample.hpp"
#include "server/server_support.hpp"

#include <nuv_web/server/api.hpp>
#include <nuv_web/server/catalog_routes.hpp>

#include <nuv_testing/golden_file.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

namespace {

using namespace nuv_web::server;
using server_support::get;

// The catalog answer repeats the query as it was understood. In the second case the doubled
// `type=seed` is kept once, ` raw ` is trimmed to `raw`, the empty `tag` is dropped, and
// `sort=size` falls back to `name` instead of failing.
TEST(ServeCatalogRoutes, CatalogAndNodeDocuments) {
  const ServeOptions options = server_support::loopback_options();
  const auto router =
      router_with_state(new_state(nuv_web::catalog::sample::recorded_snapshot(), options), options);
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // a prefix of it
  };
  // Ids in the path are percent-decoded first, so `%2E` is a dot and finds the node, then compared
  // with case. `%FF` is not valid UTF-8 and gets the same 404 as an unknown id.
  const std::vector<Case> cases = {
      {"/api/catalog", 200, R"({"schema_version":2,"query":{"filters":{},"search":null,"sort":"name")"},
      {"/api/catalog?type=seed&type=seed&q=%20raw+&sort=size&desc=1&tag=",
       200, R"({"schema_version":2,"query":{"filters":{"type":["seed"]},"search":"raw","sort":"name","descending":true})"},
      {"/api/catalog/model.shop.orders", 200, R"({"schema_version":2,"id":"model.shop.orders","name":"orders")"},
      {"/api/catalog/model.shop.ORDERS", 404, R"({"error":"no such node"})"},
      {"/api/catalog/source.shop.raw.payments", 404, R"({"error":"no such node"})"},
      {"/api/catalog/%FF", 404, R"({"error":"no such node"})"},
      {"/api/catalog/model.shop%2Eorders", 200, R"({"schema_version":2,"id":"model.shop.orders")"},
  };
  for (const Case& item : cases) {
    const Response response = router->answer(get(item.target));
    EXPECT_EQ(response.status, item.status) << item.target;
    EXPECT_TRUE(response.body.starts_with(item.body)) << item.target << "\n" << response.body.substr(0, 300);
    EXPECT_EQ(response.header("Content-Type"), "application/json") << item.target;
    // Holds for the 404 answers too.
    EXPECT_EQ(response.header("Cache-Control"), "no-store") << item.target;
  }
  // The type facet's counts stay whole while the filter keeps only the seed.
  const auto seeds = nuv_core::json::parse(router->answer(get("/api/catalog?type=seed")).body);
  ASSERT_TRUE(seeds.has_value());
  // One row passes the filter, while `total` still counts the 5 nodes there are without it.
  EXPECT_EQ(seeds->find("rows")->as_array()->size(), 1u);
  EXPECT_EQ(seeds->find("total")->as_uint(), 5u);
  // Reads the first facet and its first value by position, so the order of both matters here. The
  // reference points into `seeds`, which has to outlive it.
  const auto& type_values = *seeds->find("facets")->as_array()->data()[0].find("values")->as_array();
  EXPECT_EQ(type_values.data()[0].find("count")->as_uint(), 3u);
}

// Compares whole bodies with stored files, where the other route tests look at the start of a
// body.
TEST(ServeCatalogRoutes, GoldenLineageDocuments) {
  const ServeOptions options = server_support::loopback_options();
  const auto router = router_with_state(new_state(server_support::small_snapshot(), options), options);
  nuv_testing::expect_golden("server/search_orders.json", router->answer(get("/api/search?q=ORDERS")).body);
  nuv_testing::expect_golden("server/node.json", router->answer(get("/api/node?id=seed.shop.extra")).body);
  nuv_testing::expect_golden("server/node_lineage.json", router->answer(get("/api/node?id=model.shop.orders")).body);
  nuv_testing::expect_golden("server/impact_column.json",
                             router->answer(get("/api/impact?node=model.shop.orders&column=amount")).body);
  nuv_testing::expect_golden("server/impact_rows.json",
                             router->answer(get("/api/impact?node=source.shop.raw.raw_orders")).body);
  // A search of blanks alone finds nothing, rather than everything.
  EXPECT_EQ(router->answer(get("/api/search?q=%20%20")).body, "[]");
  // A limit of 0 is valid and gives an empty list; one that isn't a number, below, is a 400.
  EXPECT_EQ(router->answer(get("/api/search?q=orders&limit=0")).body, "[]");
  EXPECT_EQ(router->answer(get("/api/search?q=orders&limit=x")).status, 400u);
}

TEST(ServeCatalogRoutes, SearchAnswersAtMost200Hits) {
  nuv_lineage::exports::GraphDocument document;
  // 250 nodes that all match `n`, more than the cap of 200, so that the cap and not the data
  // decides the first count.
  for (int index = 0; index < 250; ++index) {
    nuv_lineage::exports::GraphNode node;
    node.id = "model.p.n" + std::to_string(index);
    node.name = "n" + std::to_string(index);
    document.nodes.push_back(std::move(node));
  }
  // The column graph is empty: search finds its hits without it.
  const Snapshot snapshot(std::move(document), "target", nuv_lineage::graph::ColumnGraph::from_nodes({}));
  const auto count = [&](std::string_view query) {
    const auto hits = nuv_core::json::parse(search_answer(snapshot, query).body);
    // An answer that can't be parsed counts as 0, which fails the expectations below since none of
    // them expects 0.
    return hits ? hits->as_array()->size() : 0u;
  };
  EXPECT_EQ(count("q=n&limit=1000"), 200u);
  // Without a limit, 20 hits.
  EXPECT_EQ(count("q=n"), 20u);
  // `%2B7` decodes to `+7`, and the sign is accepted.
  EXPECT_EQ(count("q=n&limit=%2B7"), 7u);
}

}  // namespace
