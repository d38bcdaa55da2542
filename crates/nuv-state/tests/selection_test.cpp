/*
 * Runs one table of selector lists against a small fixed project, once through select for the
 * nodes and once through select_sources for the sources. The project from shop() holds a shared
 * name, a cycle, a dependency on an id that doesn't exist and a source nobody reads, so the rows
 * can reach those edge cases. Both results pass through text_of, which flattens a set or an error
 * into one string that a row can state as plain text.
 */
#include <nuv_state/selection.hpp>

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;

// raw.orders -> stg_orders -> orders -> report; raw.customers -> stg_customers -> orders;
// `twin` exists twice under the name "twin"; `loop_a` and `loop_b` read each other.
Project shop() {
  Node stg_orders = model("model.shop.stg_orders", {"source.shop.raw.orders"});
  stg_orders.name = "stg_orders";
  // Nothing in the project has the id "ghost". The rows that walk up from orders pass through this
  // model and expect neither an error nor a trace of that id.
  Node stg_customers = model("model.shop.stg_customers", {"source.shop.raw.customers", "ghost"});
  stg_customers.name = "stg_customers";
  Node orders = model("model.shop.orders", {"model.shop.stg_orders", "model.shop.stg_customers"});
  orders.name = "orders";
  Node report = model("model.shop.report", {"model.shop.orders"});
  report.name = "report";
  Node twin_one = model("model.one.twin");
  twin_one.name = "twin";
  Node twin_two = model("model.two.twin");
  twin_two.name = "twin";
  // No node reads source.shop.raw.unused, so it may show up only when there are no selectors at
  // all.
  return Project{{stg_orders, stg_customers, orders, report, twin_one, twin_two, model("loop_a", {"loop_b"}),
                  model("loop_b", {"loop_a", "source.shop.raw.orders"})},
                 {source("source.shop.raw.orders"), source("source.shop.raw.customers"), source("source.shop.raw.unused")}};
}

// Ids are joined by one space in the set's own order, so the wanted strings must list them sorted.
// An empty set gives an empty string and a failure starts with "error: ", which keeps the two
// apart.
std::string text_of(const std::expected<IdSet, selection::SelectionError>& result) {
  if (!result) return "error: " + selection::to_string(result.error());
  std::string text;
  for (const std::string& id : *result) text += (text.empty() ? "" : " ") + id;
  return text;
}

struct SelectCase {
  std::string_view name;
  // One text may hold several words: "x orders" counts as two selectors.
  std::vector<std::string> selectors;
  std::string want_nodes;
  std::string want_sources;
};

TEST(Select, NamesWithAncestorsAndDescendants) {
  const std::string all_nodes =
      "loop_a loop_b model.one.twin model.shop.orders model.shop.report model.shop.stg_customers "
      "model.shop.stg_orders model.two.twin";
  // An empty list means everything, but a list holding only white space means nothing. Sources
  // come only with a leading plus: "orders" yields none, "+orders" yields both raw tables. One
  // unmatched word fails the whole selection, even beside a match, and the error keeps order,
  // pluses and repeats, as in "x, +y, x".
  const SelectCase cases[] = {
      {"no selectors", {}, all_nodes, "source.shop.raw.customers source.shop.raw.orders source.shop.raw.unused"},
      {"only white space", {" \t\u00a0\u3000 "}, "", ""},
      {"a name", {"orders"}, "model.shop.orders", ""},
      {"an id", {"model.shop.orders"}, "model.shop.orders", ""},
      {"ancestors", {"+orders"}, "model.shop.orders model.shop.stg_customers model.shop.stg_orders",
       "source.shop.raw.customers source.shop.raw.orders"},
      {"descendants", {"orders+"}, "model.shop.orders model.shop.report", ""},
      {"both", {"+orders+"}, "model.shop.orders model.shop.report model.shop.stg_customers model.shop.stg_orders",
       "source.shop.raw.customers source.shop.raw.orders"},
      {"words across texts and Unicode white space", {"report\u2003stg_orders", "\tstg_customers\n"},
       "model.shop.report model.shop.stg_customers model.shop.stg_orders", ""},
      {"a shared name selects both", {"twin"}, "model.one.twin model.two.twin", ""},
      {"a cycle ends both walks", {"+loop_a+"}, "loop_a loop_b", "source.shop.raw.orders"},
      {"unmatched words in order", {"x orders", "+y x"}, "error: no node matches x, +y, x",
       "error: no node matches x, +y, x"},
      {"lone pluses", {"+ ++"}, "error: no node matches +, ++", "error: no node matches +, ++"},
      {"a source name is no node", {"source.shop.raw.orders"}, "error: no node matches source.shop.raw.orders",
       "error: no node matches source.shop.raw.orders"},
      {"case matters", {"Orders"}, "error: no node matches Orders", "error: no node matches Orders"},
  };
  const Project project = shop();
  for (const SelectCase& c : cases) {
    // Puts the row's name into a failure message; the checks below don't stop the loop, so later
    // rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(selection::select(project, c.selectors)), c.want_nodes);
    EXPECT_EQ(text_of(selection::select_sources(project, c.selectors)), c.want_sources);
  }
}

}  // namespace
