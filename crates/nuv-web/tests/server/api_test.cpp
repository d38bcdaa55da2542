/*
 * Checks how the text of a request is settled into a node or a column, and what the router then
 * answers. The lookups `find_node` and `known_column` are first called directly; the route test
 * then sends targets through a router built over `new_state`, where a failed lookup comes back as
 * its status and a JSON error. Apart from the column lookup, the tests stand on the same small
 * sample snapshot, so a change to its ids, columns or names shows up here as failures. The last
 * test covers the dashboard a snapshot carries.
 */
#include "server/server_support.hpp"

#include <nuv_web/server/api.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

namespace {

using namespace nuv_web::server;
using server_support::get;

// A full id is found as it stands, and a bare name is enough when one node has it. `orders` names
// two nodes, so it is a 400 that lists both ids rather than a silent pick. Case counts:
// `Customers` doesn't find `customers`. Empty text gets no special treatment and is a plain 404.
TEST(ServeApiLookups, FindNodeByIdThenByUniqueName) {
  const Snapshot snapshot = server_support::small_snapshot();
  struct Case {
    std::string text;
    std::string id;  // empty: an error
    // 0 in the rows that succeed, where it isn't read.
    unsigned status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"model.shop.orders", "model.shop.orders", 0, ""},
      {"customers", "model.shop.customers", 0, ""},
      {"extra", "seed.shop.extra", 0, ""},
      {"orders", "", 400, "`orders` is ambiguous: model.other.orders, model.shop.orders; use the id"},
      {"Customers", "", 404, "no node `Customers`"},
      {"", "", 404, "no node ``"},
  };
  for (const Case& item : cases) {
    const auto found = find_node(snapshot.document, item.text);
    if (item.id.empty()) {
      // Stops the test here, so that `error()` is not read from a result that holds a node.
      ASSERT_FALSE(found.has_value()) << item.text;
      EXPECT_EQ(found.error().status, item.status) << item.text;
      EXPECT_EQ(found.error().message, item.message) << item.text;
    } else {
      ASSERT_TRUE(found.has_value()) << item.text;
      EXPECT_EQ((*found)->id, item.id);
    }
  }
}

// An exact spelling wins; without one, a match that ignores case must be the only one, and the
// answer is the node's own spelling. So `order_id` gives `ORDER_ID`, and `amount` is found
// although `Amount` exists too.
TEST(ServeApiLookups, KnownColumnSettlesTheSpelling) {
  // `amount` and `Amount` differ in case alone, to make the ambiguous case. `ß` is there to show
  // that it equals itself but is not expanded: `STRAßE` matches, `STRASSE` doesn't.
  const std::vector<std::string> columns = {"ORDER_ID", "amount", "Amount", "Straße"};
  struct Case {
    std::vector<std::string> known;
    std::string column;
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {columns, "ORDER_ID", "ORDER_ID", ""},
      {columns, "order_id", "ORDER_ID", ""},
      {columns, "amount", "amount", ""},
      {columns, "AMOUNT", "", "`AMOUNT` is ambiguous: amount, Amount; use the id"},  // neither exactly
      {{"Id", "ID"}, "id", "", "`id` is ambiguous: Id, ID; use the id"},
      {columns, "STRAßE", "Straße", ""},
      {columns, "STRASSE", "", "no column `STRASSE`"},
      {columns, "nope", "", "no column `nope`"},
      {{}, "id", "",
       "the columns of this node are unknown, so `id` can't be checked; omit `column` to analyze a change to its rows"},
  };
  for (const Case& item : cases) {
    const auto known = known_column(item.known, item.column);
    if (item.error.empty()) {
      ASSERT_TRUE(known.has_value()) << item.column;
      EXPECT_EQ(*known, item.answer);
    } else {
      ASSERT_FALSE(known.has_value()) << item.column;
      EXPECT_EQ(known.error(), item.error);
    }
  }
}

// The kind is `modified` unless given, and matters just with a column: `kind=whatever` without one
// is still a change to the rows. It is checked before the column, so `column=nope&kind=Added`
// complains about the kind. An added column has to be a known one as well.
TEST(ServeApiRoutes, NodeAndImpactAnswers) {
  const ServeOptions options = server_support::loopback_options();
  const auto router = router_with_state(new_state(server_support::small_snapshot(), options), options);
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // a prefix of it
  };
  const std::vector<Case> cases = {
      {"/api/node?id=customers", 200, R"({"node":{"id":"model.shop.customers","name":"customers","kind":"model")"},
      {"/api/node?id=seed.shop.extra", 200, R"({"node":{"id":"seed.shop.extra")"},
      {"/api/node?id=nothing", 404, R"({"error":"no node `nothing`"})"},
      {"/api/node", 400, "Failed to deserialize query string: missing field `id`"},
      {"/api/node?id=a&id=b", 400, "Failed to deserialize query string: duplicate field `id`"},
      {"/api/impact?node=model.shop.orders&kind=whatever",
       200, R"({"change":{"change":"rows","relation":["db","shop","orders"]},"impact":{"nodes":{},"pruned":[]}})"},
      {"/api/impact?node=model.shop.orders&column=order_id",
       200, R"({"change":{"change":"column","column":{"relation":["db","shop","orders"],"column":"ORDER_ID"},"kind":"modified"})"},
      {"/api/impact?node=model.shop.orders&column=order_id&kind=added",
       200, R"({"change":{"change":"column","column":{"relation":["db","shop","orders"],"column":"ORDER_ID"},"kind":"added"})"},
      {"/api/impact?node=model.shop.orders&column=new_one&kind=added", 400, R"({"error":"no column `new_one`"})"},
      {"/api/impact?node=model.shop.orders&column=AMOUNT", 400,
       R"({"error":"`AMOUNT` is ambiguous: amount, Amount; use the id"})"},
      {"/api/impact?node=model.other.orders&column=x&kind=added", 400,
       R"({"error":"the columns of this node are unknown, so `x` can't be checked; omit `column` to analyze a change to its rows"})"},
      {"/api/impact?node=model.shop.orders&column=order_id&kind=removed",
       200, R"({"change":{"change":"column","column":{"relation":["db","shop","orders"],"column":"ORDER_ID"},"kind":"removed"})"},
      {"/api/impact?node=model.shop.orders&column=nope&kind=Added", 400, R"({"error":"unknown kind `Added`"})"},
      {"/api/impact?node=model.shop.orders&column=nope", 400, R"({"error":"no column `nope`"})"},
      {"/api/impact?node=model.other.orders&column=x", 400,
       R"({"error":"the columns of this node are unknown, so `x` can't be checked; omit `column` to analyze a change to its rows"})"},
      {"/api/impact?node=extra", 404, R"({"error":"no node `extra`"})"},
      {"/api/impact?node=orders", 400, R"({"error":"`orders` is ambiguous)"},
  };
  for (const Case& item : cases) {
    const Response response = router->answer(get(item.target));
    EXPECT_EQ(response.status, item.status) << item.target;
    EXPECT_TRUE(response.body.starts_with(item.body)) << item.target << "\n" << response.body;
    // A query string that can't be read is answered in plain text; errors from the lookups are
    // JSON like the answers.
    EXPECT_EQ(response.header("Content-Type"),
              response.body.starts_with("Failed") ? "text/plain; charset=utf-8" : "application/json")
        << item.target;
  }
  // The node document: the node as the graph document writes it, then its query lineage.
  const auto node = nuv_core::json::parse(router->answer(get("/api/node?id=model.shop.orders")).body);
  ASSERT_TRUE(node.has_value());
  // Must hold before the next line, which looks inside what was found.
  ASSERT_NE(node->find("lineage"), nullptr);
  EXPECT_NE(node->find("lineage")->find("relations_read"), nullptr);
  EXPECT_EQ(node->find("node")->find("columns")->as_array()->size(), 3u);
  const auto sourced = nuv_core::json::parse(router->answer(get("/api/node?id=customers")).body);
  // A node without query lineage keeps the key, with null as its value.
  EXPECT_TRUE(sourced->find("lineage")->is_null());
}

}  // namespace

// A snapshot with no dashboard attached still gives one, under the project `project` and the scope
// `project/default`.
TEST(ServeSnapshot, GivesItsDashboardOrAnEmptyOneOfItsOwn) {
  const nuv_web::server::Snapshot bare = server_support::small_snapshot();
  const nuv_web::dashboard::Dashboard empty = bare.dashboard();
  EXPECT_EQ(empty.project, "project");
  EXPECT_EQ(empty.scope, "project/default");

  const nuv_web::server::Snapshot attached =
      server_support::small_snapshot().with_dashboard(nuv_web::dashboard::Dashboard("shop", "dev"));
  // The scope joins the two constructor arguments with a slash: `shop` and `dev` give `shop/dev`.
  EXPECT_EQ(attached.dashboard().scope, "shop/dev");
  // Attaching a dashboard leaves the graph document with as many nodes as before.
  EXPECT_EQ(attached.document.nodes.size(), bare.document.nodes.size());
}
