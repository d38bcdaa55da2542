/*
 * Builds two fixed diagrams for tests by listing entities and facts and handing both to
 * build::build. Facts point at entities by id and at columns by name, so renaming either means
 * changing every fact that mentions it. Both functions take no input and turn inference on, so
 * links may be stated or guessed. The first covers the ordinary shapes of a shop project, the
 * second names and types that are hard to print.
 */
#pragma once
// A small shop drawn by the builder, for the golden files and the external checkers: sources,
// staging models, a snapshot and marts, with keys of every basis, a join, a guessed reference,
// names that need quoting, and a diagnostic.

#include <nuv_erd/build.hpp>

#include <string>
#include <vector>

namespace nuv_erd::testing {

// Inline because several test sources may include this header; without it each would carry its own
// definition and linking them together would fail.
inline ColumnInput typed(std::string name, std::string type) { return ColumnInput(std::move(name), std::move(type)); }
// The missing type is nullopt and not an empty string, which keeps an unknown type apart from one
// whose text is empty.
inline ColumnInput untyped(std::string name) { return ColumnInput(std::move(name), std::nullopt); }

inline Erd sample_erd() {
  // raw.orders lists no columns and country_codes lists columns without types, so a renderer meets
  // both an empty entity and missing types. No fact below mentions refunds or
  // order_items.stg_order_id, so a link from either has to be inferred.
  const std::vector<EntityInput> inputs = {
      EntityInput("model.shop.stg_orders", "stg_orders", EntityKind::View,
                  {typed("order_id", "integer"), typed("customer_id", "integer"), typed("status", "varchar(20)"),
                   typed("ordered_at", "timestamp")})
          .with_description("One row per order."),
      EntityInput("model.shop.stg_customers", "stg_customers", EntityKind::View,
                  {typed("customer_id", "integer"), typed("name", "text"), typed("country_code", "char(2)")})
          .with_relation("\"shop\".\"main\".\"stg_customers\""),
      EntityInput("model.shop.stg_payments", "stg_payments", EntityKind::View,
                  {typed("payment_id", "integer"), typed("order_id", "integer"), typed("amount", "numeric(10,2)")}),
      EntityInput("seed.shop.country_codes", "country_codes", EntityKind::Seed,
                  {untyped("code"), untyped("country \"name\"")}),
      EntityInput("model.shop.fct_orders", "fct_orders", EntityKind::Table,
                  {typed("order_id", "integer"), typed("customer_id", "integer"), typed("total", "numeric")}),
      EntityInput("model.shop.dim_customers", "dim_customers", EntityKind::Table,
                  {typed("customer_id", "integer"), typed("lifetime_value", "numeric")}),
      EntityInput("snapshot.shop.customers_snapshot", "customers_snapshot", EntityKind::Snapshot,
                  {typed("customer_id", "integer"), typed("dbt_valid_from", "timestamp")}),
      EntityInput("source.shop.raw.orders", "raw.orders", EntityKind::Source, {}),
      EntityInput("model.shop.order_items", "order_items", EntityKind::Table,
                  {typed("order_id", "integer"), typed("line", "integer"), typed("stg_order_id", "integer")}),
      EntityInput("model.shop.refunds", "refunds", EntityKind::Table,
                  {typed("refund_id", "integer"), typed("payment_id", "integer")}),
  };
  // Uniqueness and not-null are separate facts: stg_orders.order_id has one of each,
  // dim_customers.customer_id only the first. A key's columns form a list, so {order_id, line}
  // says the pair is unique, not either column alone. CODE differs from the seed's column only in
  // case, and amount_cents is not among the columns listed for stg_payments, so keep both
  // spellings as they are.
  const std::vector<Fact> facts = {
      Fact{Fact::UniqueKey{"model.shop.stg_orders", {"order_id"}, "test.shop.unique_stg_orders_order_id", Basis::Tested}},
      Fact{Fact::NotNull{"model.shop.stg_orders", "order_id", "test.shop.not_null_stg_orders_order_id"}},
      Fact{Fact::UniqueKey{"model.shop.stg_customers", {"customer_id"}, "test.shop.unique_stg_customers_customer_id",
                           Basis::Tested}},
      Fact{Fact::NotNull{"model.shop.stg_customers", "customer_id", "test.shop.not_null_stg_customers_customer_id"}},
      Fact{Fact::Relationship{"model.shop.stg_orders", {"customer_id"}, "model.shop.stg_customers", {"customer_id"},
                              "test.shop.relationships_stg_orders_customer_id", Basis::Tested}},
      Fact{Fact::NotNull{"model.shop.stg_orders", "customer_id", "test.shop.not_null_stg_orders_customer_id"}},
      Fact{Fact::Relationship{"model.shop.stg_payments", {"order_id"}, "model.shop.stg_orders", {"order_id"},
                              "test.shop.relationships_stg_payments_order_id", Basis::Tested}},
      Fact{Fact::PrimaryKey{"model.shop.fct_orders", {"order_id"}, "constraint primary_key on fct_orders",
                            Basis::Declared}},
      Fact{Fact::Relationship{"model.shop.fct_orders", {"customer_id"}, "model.shop.dim_customers", {"customer_id"},
                              "constraint foreign_key on fct_orders", Basis::Declared}},
      Fact{Fact::UniqueKey{"model.shop.dim_customers", {"customer_id"}, "test.shop.unique_dim_customers_customer_id",
                           Basis::Tested}},
      Fact{Fact::Relationship{"model.shop.stg_customers", {"country_code"}, "seed.shop.country_codes", {"CODE"},
                              "test.shop.relationships_stg_customers_country_code", Basis::Tested}},
      Fact{Fact::UniqueKey{"model.shop.order_items", {"order_id", "line"}, "test.shop.unique_combination_order_items",
                           Basis::Tested}},
      Fact{Fact::Relationship{"model.shop.order_items", {"order_id"}, "model.shop.stg_orders", {"order_id"},
                              "test.shop.relationships_order_items_order_id", Basis::Tested}},
      Fact{Fact::UniqueKey{"source.shop.raw.orders", {"id"}, "test.shop.source_unique_raw_orders_id", Basis::Tested}},
      Fact{Fact::NotNull{"model.shop.stg_payments", "amount_cents", "test.shop.not_null_stg_payments_amount_cents"}},
      Fact{Fact::Join{"model.shop.stg_payments", {"order_id"}, "model.shop.stg_orders", {"order_id"},
                      "model.shop.fct_orders"}},
      Fact{Fact::Join{"model.shop.customers_snapshot", {"customer_id"}, "model.shop.dim_customers", {"customer_id"},
                      "model.shop.dim_customers"}},
      Fact{Fact::Join{"snapshot.shop.customers_snapshot", {"customer_id"}, "model.shop.stg_customers", {"customer_id"},
                      "model.shop.dim_customers"}},
  };
  // Only infer is named, so the other options keep their defaults.
  return build::build(inputs, facts, {.infer = true});
}

}  // namespace nuv_erd::testing

namespace nuv_erd::testing {

// Names that other tools choke on: DOT and Mermaid keywords as entity names, key marks as columns, markup, quotes, a backslash and
// control characters in names and types.
inline Erd awkward_erd() {
  // The literal "\xc2\x9b" "2J" is split because a hex escape takes every hex digit that follows:
  // joined, \x9b2 would be read as one value too large for a char. The two bytes are U+009B in
  // UTF-8, a control character outside ASCII, unlike \x1b and \x07. Two entities share the name
  // strict under different ids, so output keyed on names would merge them.
  const std::vector<EntityInput> inputs = {
      EntityInput("model.shop.node", "node", EntityKind::Table, {typed("id", "integer"), typed("graph_id", "integer")}),
      EntityInput("model.shop.Graph", "Graph", EntityKind::Table,
                  {typed("id", "integer"), typed("note\x1b[31m<b>", "text\x07"), typed("say \"hi\" \\", "x")}),
      EntityInput("model.shop.edge", "EDGE", EntityKind::View, {typed("node_id", "int")}),
      EntityInput("model.shop.a", "strict", EntityKind::Table, {typed("id", "int")}),
      EntityInput("model.shop.b", "strict", EntityKind::Table, {typed("id", "int")}),
      EntityInput("model.shop.x", "subgraph <&>", EntityKind::Table, {typed("\xc2\x9b" "2J", "int")}),
      EntityInput("model.shop.class", "class", EntityKind::Table, {typed("pk", "FK"), typed("to_id", "UK")}),
      EntityInput("model.shop.to", "To", EntityKind::Table, {typed("id", "u")}),
  };
  // The facts repeat the awkward column names byte for byte, since another spelling would name
  // another column. This carries the control characters, quotes and backslash into the links as
  // well as the entities. The join runs between the two entities named strict, so its ends differ
  // by id alone.
  const std::vector<Fact> facts = {
      Fact{Fact::PrimaryKey{"model.shop.node", {"id"}, "constraint primary_key on node", Basis::Declared}},
      Fact{Fact::PrimaryKey{"model.shop.Graph", {"id"}, "constraint primary_key on Graph", Basis::Declared}},
      Fact{Fact::Relationship{"model.shop.edge", {"node_id"}, "model.shop.node", {"id"}, "t1", Basis::Tested}},
      Fact{Fact::Relationship{"model.shop.Graph", {"note\x1b[31m<b>"}, "model.shop.x", {"\xc2\x9b" "2J"}, "t2",
                              Basis::Tested}},
      Fact{Fact::Relationship{"model.shop.Graph", {"say \"hi\" \\"}, "model.shop.a", {"id"}, "t3", Basis::Tested}},
      Fact{Fact::Join{"model.shop.b", {"id"}, "model.shop.a", {"id"}, "model.shop.b"}},
      Fact{Fact::PrimaryKey{"model.shop.class", {"pk"}, "constraint primary_key on class", Basis::Declared}},
  };
  // graph_id and to_id appear in no fact, so only inference could link them to Graph and To, whose
  // names differ from the column prefixes in case.
  return build::build(inputs, facts, {.infer = true});
}

}  // namespace nuv_erd::testing
