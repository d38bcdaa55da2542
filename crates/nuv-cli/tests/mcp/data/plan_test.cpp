/*
 * Checks the query planner from its parts up to the finished SQL. The first tests cover table
 * aliases and the choice of the cheapest join path; the later ones build a small Erd by hand and
 * run plan_over through the plan_of helper. A plan comes back as JSON with the SQL, tables, joins
 * and warnings, while a refused request comes back as a plain string, and the tests tell the two
 * apart by that type.
 */
#include "commands/mcp/data/plan.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace mcp_data = nuv_cli::commands::mcp_data;
using nuv_core::json::Value;
using nuv_erd::Basis;
using nuv_erd::Cardinality;

// The id is the name behind `model.p.`, the same prefix plan_link adds, so links and entities
// built from equal names meet. With no key given, primary_key stays unset, which is what brings
// out the planner's `no known key` warning.
nuv_erd::Entity plan_entity(std::string name, std::vector<std::string> columns, std::vector<std::string> key = {}) {
  nuv_erd::Entity entity{.id = "model.p." + name, .name = name};
  for (std::string& column : columns) entity.columns.push_back({.name = std::move(column)});
  if (!key.empty()) entity.primary_key = nuv_erd::Key{.columns = std::move(key), .basis = Basis::Tested, .evidence = {}};
  return entity;
}

// Takes bare table names and prefixes both ends. The column lists pair up by position: the first
// of from_columns joins the first of to_columns.
nuv_erd::Relationship plan_link(std::string from, std::string to, Basis basis, Cardinality cardinality,
                                std::vector<std::string> from_columns = {"id"}, std::vector<std::string> to_columns = {"id"}) {
  return {.from = "model.p." + from, .from_columns = std::move(from_columns), .to = "model.p." + to,
          .to_columns = std::move(to_columns), .cardinality = cardinality, .basis = basis};
}

Value plan_of(const nuv_erd::Erd& erd, std::vector<std::string> names, const std::string& columns = "null",
              bool infer = false) {
  // `columns` is JSON text. The default `null` is passed on as a null pointer, meaning the
  // argument was not given, which differs from an empty list `[]`. The parsed value has to outlive
  // the plan_over call, since a pointer to it is handed over.
  const Value parsed = nuv_core::json::parse(columns).value();
  nuv_mcp::ToolOutput output = mcp_data::plan_over(erd, names, parsed.is_null() ? nullptr : &parsed, infer);
  // An error is folded into a string Value, so callers read as_string() for a refusal and
  // find("sql") for a plan. If the output held neither an error nor Json, std::get below would
  // throw and fail the test.
  if (auto* error = std::get_if<nuv_mcp::ToolOutput::Error>(&output.value)) return Value(error->text);
  return std::get<nuv_mcp::ToolOutput::Json>(output.value).value;
}

TEST(PlanAliases, InitialsNumberedOnRepeat) {
  struct AliasCase {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  // An alias is the first letter of each underscore-separated word, lower-cased, after dropping
  // what stands before the dot: `jaffle.Stg_Orders` gives `so`. A repeat gets a number from 2 on,
  // and a name whose words start with digits falls back to `t`.
  const AliasCase cases[] = {
      {{"fct_orders", "fact_order_items", "orders"}, {"fo", "foi", "o"}},
      {{"orders", "other", "o_x"}, {"o", "o2", "ox"}},
      {{"2024_01", "_9"}, {"t", "t2"}},
      {{"jaffle.Stg_Orders", "raw.customers"}, {"so", "c"}},
  };
  for (const AliasCase& c : cases) EXPECT_EQ(mcp_data::aliases(c.names), c.want) << c.names.front();
}

TEST(PlanPaths, CheapestByCostThenEarliestStart) {
  // a - b joined (2) against a - b inferred (4); c reached through two declared links of unknown
  // cardinality (3 + 3) or one inferred link (4).
  const std::vector<nuv_erd::Relationship> links = {
      plan_link("a", "b", Basis::Inferred, Cardinality::ManyToOne),
      plan_link("a", "b", Basis::Joined, Cardinality::ManyToOne),
      plan_link("a", "x", Basis::Declared, Cardinality::Unknown),
      plan_link("x", "c", Basis::Declared, Cardinality::Unknown),
      plan_link("a", "c", Basis::Inferred, Cardinality::ManyToOne),
      plan_link("d", "b", Basis::Tested, Cardinality::ManyToOne),
      plan_link("d", "c", Basis::Tested, Cardinality::ManyToOne),
  };
  const mcp_data::Joins joins = mcp_data::Joins::of(links);
  // The result holds positions in `links`: the joined link 1 costs 2, the inferred link 0 costs 4.
  EXPECT_EQ(mcp_data::join_path(joins, links, "model.p.a", "model.p.b"), std::vector<std::size_t>{1});
  // Going through x costs 3 + 3 = 6. Going through b and d costs 2 + 1 + 1 = 4, the same as the
  // direct inferred link, and the direct link is still expected.
  EXPECT_EQ(mcp_data::join_path(joins, links, "model.p.a", "model.p.c"), std::vector<std::size_t>{4});
  // An id that appears in no link gives nothing, rather than an empty path.
  EXPECT_EQ(mcp_data::join_path(joins, links, "model.p.a", "model.p.none"), std::nullopt);
  // b and c are both one tested link from d: the earlier included table is the start.
  const std::vector<std::string> included = {"model.p.b", "model.p.c"};
  // Link 5 joins d to b, the first table included.
  EXPECT_EQ(mcp_data::cheapest_join_path(joins, links, included, "model.p.d"),
            (mcp_data::ChosenPath{1, {5}}));
  // Swapping the order moves the start to c, so link 6 is chosen at the same cost.
  const std::vector<std::string> reversed = {"model.p.c", "model.p.b"};
  EXPECT_EQ(mcp_data::cheapest_join_path(joins, links, reversed, "model.p.d"), (mcp_data::ChosenPath{1, {6}}));
}

TEST(PlanQuery, JoinsConditionsAndRepeatedRows) {
  nuv_erd::Erd erd;
  // orders and customers have tested keys; order_lines and loose have none, and no relationship
  // mentions loose.
  erd.entities = {plan_entity("orders", {"order_id", "customer_id", "amount"}, {"order_id"}),
                  plan_entity("customers", {"customer_id", "region", "since"}, {"customer_id"}),
                  plan_entity("order_lines", {"order_id", "line", "sku", "qty"}),
                  plan_entity("loose", {"x"})};
  erd.relationships = {
      plan_link("orders", "customers", Basis::Tested, Cardinality::ManyToOne, {"customer_id"}, {"customer_id"}),
      plan_link("order_lines", "orders", Basis::Inferred, Cardinality::Unknown, {"order_id", "line"},
                {"order_id", "line"}),
  };
  // Without a column list, a table with a key contributes its key columns, here order_id and
  // customer_id.
  const Value forward = plan_of(erd, {"orders", "customers"});
  EXPECT_EQ(forward.find("sql")->as_string()->view(),
            "select\n    o.order_id,\n    c.customer_id\nfrom orders as o\nleft join customers as c\n    on o.customer_id = "
            "c.customer_id");
  EXPECT_EQ(nuv_core::json::to_compact(*forward.find("warnings")), "[]");
  EXPECT_EQ((*forward.find("joins")->as_array())[0].find("repeats_rows")->as_bool(), false);

  // The repeated customers is dropped, leaving two tables. Starting from customers, the
  // many-to-one link is walked backwards, so one customer can match many orders and its rows
  // repeat.
  const Value backward = plan_of(erd, {"customers", "orders", "customers"});
  EXPECT_EQ(backward.find("tables")->as_array()->size(), 2u);
  EXPECT_EQ((*backward.find("joins")->as_array())[0].find("repeats_rows")->as_bool(), true);
  EXPECT_EQ(nuv_core::json::to_compact(*backward.find("warnings")),
            R"(["`orders` has many rows per `customers` row: the result repeats `customers` rows. Aggregate `orders` in a subquery first if you need one row per `customers`"])");

  // Two column pairs give two conditions, the second on its own `and` line, with the newly joined
  // table on the left of each.
  const Value composite = plan_of(erd, {"orders", "order_lines"});
  EXPECT_NE(composite.find("sql")->as_string()->view().find(
                "left join order_lines as ol\n    on ol.order_id = o.order_id\n   and ol.line = o.line"),
            std::string_view::npos)
      << composite.find("sql")->as_string()->view();
  EXPECT_EQ(composite.find("warnings")->as_array()->size(), 2u);  // unknown cardinality, then the guess

  // Without a key the first three columns stand in, so qty, the fourth, is left out.
  const Value alone = plan_of(erd, {"order_lines"});
  EXPECT_EQ(alone.find("sql")->as_string()->view(),
            "select\n    ol.order_id,\n    ol.line,\n    ol.sku\nfrom order_lines as ol");
  EXPECT_EQ(nuv_core::json::to_compact(*alone.find("warnings")),
            R"(["`order_lines` has no known key: don't assume one row per anything"])");

  EXPECT_EQ(plan_of(erd, {"orders", "loose"}).as_string()->view(),
            "no known relationship connects `loose` to the other tables; retry with `infer: true` to also use naming "
            "conventions (labelled as guesses)");
  // With infer already on, the advice to retry with it is dropped from the message.
  EXPECT_EQ(plan_of(erd, {"orders", "loose"}, "null", true).as_string()->view(),
            "no known relationship connects `loose` to the other tables");
}

TEST(PlanQuery, ColumnsAreCheckedInOrder) {
  nuv_erd::Erd erd;
  erd.entities = {plan_entity("orders", {"order_id", "amount"}, {"order_id"}), plan_entity("customers", {"id"}, {"id"})};
  erd.relationships = {plan_link("orders", "customers", Basis::Tested, Cardinality::ManyToOne, {"customer_id"}, {"id"})};
  struct ColumnsCase {
    std::string columns;
    std::string want;  // the SQL's first lines, or the error
  };
  // Column names match without regard to case and are printed as declared. A table may be given by
  // its full id, the non-string 7 is skipped, and a value that isn't an array acts like an empty
  // list. In the last row the missing column is reported before `nope`, because entries are taken
  // in order.
  const ColumnsCase cases[] = {
      {R"(["orders.AMOUNT"])", "select\n    o.amount\nfrom orders as o"},
      {R"(["model.p.orders.order_id", 7, "customers.ID"])", "select\n    o.order_id,\n    c.id\nfrom orders as o"},
      {"[]", "select\n    o.order_id,\n    c.id\nfrom orders as o"},
      {R"("orders.amount")", "select\n    o.order_id,\n    c.id\nfrom orders as o"},
      {R"(["amount"])", "`amount` is not table.column"},
      {R"(["payments.amount"])", "`payments` is not in the query; add it to `entities`"},
      {R"(["orders.total", "nope"])", "`orders` has no column `total`; its columns are: order_id, amount"},
  };
  for (const ColumnsCase& c : cases) {
    const Value plan = plan_of(erd, {"orders", "customers"}, c.columns);
    const std::string_view text = plan.is_string() ? plan.as_string()->view() : plan.find("sql")->as_string()->view();
    // The join to customers follows these lines in each query, so the beginning alone is compared.
    EXPECT_TRUE(text.starts_with(c.want)) << c.columns << ": " << text;
  }
}

}  // namespace
