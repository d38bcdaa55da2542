/*
 * Builds fixed input for the catalog tests. Small builders fill single columns, nodes and edges;
 * input() assembles them into the project's catalog with its last builds, graph() into a lineage
 * document, and snapshot() joins both on the dashboard it is given. The two sides meet only
 * through node ids and column names, and they differ on purpose-built points such as letter case,
 * a node the graph lacks and a source with two display names. Tests and golden files spell out the
 * resulting values, so a change to a name, flag or edge here changes what they expect.
 */
#pragma once
// A small catalog over the dashboard sample's recorded shop: two marts models, a python staging
// model, a seed and a snapshot, with the served lineage graph of their columns.

#include "dashboard/sample.hpp"

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/server/server.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include <string>
#include <utility>
#include <vector>

namespace nuv_web::catalog::sample {

namespace cs = nuv_core::state;
namespace dbs = nuv_web::dashboard::sample;
using nuv_lineage::exports::ColumnEdge;
using nuv_lineage::exports::GraphDocument;
using nuv_lineage::exports::GraphNode;
using nuv_lineage::graph::NodeKind;
using nuv_sdk::contracts::sql_lineage::Confidence;

// Sources and type are set independently: declared marks the type itself as coming from the
// declaration, which a column with a Declared source need not have.
inline CatalogColumn column(std::string name, std::vector<ColumnSource> sources, std::optional<std::string> type,
                            bool declared = false, std::optional<std::string> description = std::nullopt) {
  CatalogColumn out;
  out.name = std::move(name);
  out.sources = std::move(sources);
  out.data_type = std::move(type);
  out.type_declared = declared;
  out.description = std::move(description);
  return out;
}

inline CatalogNode node(std::string id, std::string name, std::string type, std::optional<std::string> layer,
                        std::optional<std::string> materialized, std::vector<std::string> parents) {
  CatalogNode out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.resource_type = std::move(type);
  out.layer = std::move(layer);
  out.materialization = std::move(materialized);
  out.parents = std::move(parents);
  return out;
}

inline CatalogInput input() {
  using enum ColumnSource;
  // One parent of each sort, a model, a seed and a source, so the upstream links include one that
  // has no catalog page.
  auto orders = node("model.shop.orders", "orders", "model", "marts", "table",
                     {"model.shop.stg_orders", "seed.shop.raw_customers", "source.shop.raw.payments"});
  orders.tags = {"core", "finance"};
  orders.language = "sql";
  orders.description = "One row per order.";
  orders.relation = "\"shop\".\"main\".\"orders\"";
  orders.file = "models/marts/orders.sql";
  orders.code = "select * from {{ ref('stg_orders') }}";
  orders.links.relation_url = "https://warehouse.example/shop/main/orders";
  orders.links.relation_url_label = "Open in the warehouse";
  // Each column is a separate case: order_id is only declared, AMOUNT differs in case from the
  // graph's amount, total is fed by several edges, and note has both sources but no edge.
  orders.columns = {column("order_id", {Declared}, "int", true, "The order's key"),
                    column("AMOUNT", {Warehouse}, "DOUBLE"),
                    column("total", {Warehouse}, "DOUBLE"),
                    column("note", {Declared, Warehouse}, "VARCHAR")};
  orders.columns[0].constraints = {"not_null", "primary_key"};
  // ORDER_ID must find the column order_id in spite of its case. The first flag marks a unit test;
  // the second, false only on the relationships test, goes with showing a last outcome.
  orders.tests = {{"test.shop.not_null_orders_order_id", "not_null", "ORDER_ID", false, true},
                  {"unit_test.shop.orders.orders_total", "orders_total", std::nullopt, true, true},
                  {"test.shop.relationships_orders", "relationships", std::nullopt, false, false}};

  auto customers = node("model.shop.customers", "customers", "model", "marts", "table", {"seed.shop.raw_customers"});
  customers.tags = {"core"};
  customers.columns = {column("customer_id", {Declared, Warehouse}, "INTEGER"),
                       column("lifetime", {Warehouse}, "DOUBLE")};

  auto staging = node("model.shop.stg_orders", "stg_orders", "model", "staging", "view", {"source.shop.raw.orders"});
  staging.language = "python";
  // Empty rather than unset: the model view is expected to report no code for it.
  staging.code = "";

  auto seed = node("seed.shop.raw_customers", "raw_customers", "seed", std::nullopt, "seed", {});
  seed.tests = {{"test.shop.unique_raw_customers_id", "unique", "id", false, true}};
  auto snapshot = node("snapshot.shop.orders_snapshot", "orders_snapshot", "snapshot", std::nullopt, "snapshot",
                       {"model.shop.orders"});

  LastBuilds builds;
  builds.emplace("model.shop.stg_orders", LastBuild{7, std::string(dbs::k_run), dbs::at(1'699'990'000), std::nullopt});
  builds.emplace("model.shop.customers",
                 LastBuild{6, std::string(dbs::k_older_run), dbs::at(1'699'900'000), std::nullopt});
  // No snapshot number and a run id outside the recorded runs, so wording about this build can't
  // lean on a run listing.
  builds.emplace("model.shop.orders",
                 LastBuild{std::nullopt, "r-unlisted-run", dbs::at(1'699'995'000),
                           LastTest{std::string(dbs::k_run), dbs::at(1'699'995'100), std::string("digest"), true}});
  // Unlike the digest of orders, this one comes with false, and the model view then reports that
  // the checks changed since the tested run.
  builds.emplace("seed.shop.raw_customers",
                 LastBuild{7, std::string(dbs::k_run), dbs::at(1'699'990'000),
                           LastTest{std::string(dbs::k_run), dbs::at(1'699'990'050), std::string("old"), false}});

  // The nodes go in neither by name nor by layer, so an ordered result can't come from the input
  // order. The locals are moved from here and must not be read afterwards.
  return CatalogInput::make({std::move(snapshot), std::move(seed), std::move(staging), std::move(orders),
                             std::move(customers)})
      .with_names({{"source.shop.raw.orders", "raw.orders"}, {"source.shop.raw.payments", "raw.payments"}})
      .with_last_builds(std::move(builds))
      .with_warehouse_as_of("2023-11-14T22:13:20Z")
      .with_layer_note("Inferred from each model's first folder under the model paths (its dbt fqn), not declared. Seeds have none.");
}

// Without a confidence, opaque tells a model whose lineage couldn't be read from a seed or source
// that has none.
inline GraphNode graph_node(std::string id, std::string name, NodeKind kind, std::optional<Confidence> confidence,
                            bool opaque = false) {
  GraphNode out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.kind = kind;
  out.confidence = confidence;
  out.opaque = opaque;
  return out;
}

inline ColumnEdge edge(std::string from, std::string from_column, std::string to, std::string to_column) {
  return ColumnEdge{{std::move(from), std::move(from_column)}, {std::move(to), std::move(to_column)},
                    nuv_core::lineage::DirectKind::Identity};
}

inline GraphDocument graph() {
  GraphDocument document;
  auto orders = graph_node("model.shop.orders", "orders", NodeKind::Model, Confidence::Exact);
  orders.diagnostics = {"a star was expanded from the catalog"};
  // The snapshot node is left out, which gives the not-applicable case. The payments source is
  // called payments_src here but raw.payments in the catalog's names, so a test can tell which one
  // is shown.
  document.nodes = {graph_node("model.shop.customers", "customers", NodeKind::Model, Confidence::Inferred),
                    orders,
                    graph_node("model.shop.stg_orders", "stg_orders", NodeKind::Model, std::nullopt, true),
                    graph_node("seed.shop.raw_customers", "raw_customers", NodeKind::Seed, std::nullopt),
                    graph_node("source.shop.raw.payments", "payments_src", NodeKind::Source, std::nullopt)};
  // The first edge stays inside orders, and Total with a capital must land on the column total. No
  // edge ends in lifetime, a warehouse-only column, which makes it possibly stale.
  document.column_edges = {edge("model.shop.orders", "amount", "model.shop.orders", "total"),
                           edge("model.shop.stg_orders", "amount", "model.shop.orders", "amount"),
                           edge("source.shop.raw.payments", "paid", "model.shop.orders", "total"),
                           edge("model.shop.stg_orders", "amount", "model.shop.orders", "Total"),
                           edge("seed.shop.raw_customers", "id", "model.shop.customers", "customer_id")};
  return document;
}

// The column graph is empty; lineage for the catalog comes from the document alone. The dashboard
// is taken by value and moved on with the catalog attached.
inline server::Snapshot snapshot(dashboard::Dashboard dashboard) {
  return server::Snapshot(graph(), "target", nuv_lineage::graph::ColumnGraph::from_nodes({}))
      .with_dashboard(std::move(dashboard).with_catalog(input()));
}

inline server::Snapshot recorded_snapshot() { return snapshot(dbs::recorded_dashboard()); }

}  // namespace nuv_web::catalog::sample
