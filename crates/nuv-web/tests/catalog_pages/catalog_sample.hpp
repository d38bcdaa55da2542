/*
 * Builds fixed catalog data for the page tests, so a page rendered from it gives the same text at
 * each run. Small helpers fill single columns, nodes, graph nodes and edges; the larger functions
 * join them into a catalog input, which is attached to a sample dashboard, with or without a
 * store. The served graph is built apart from the catalog and wraps a dashboard passed in. The
 * parts are tied together by node ids written out by hand, so an id changed in one list has to
 * change in the others too.
 */
#pragma once
// A small catalog over the dashboard sample's project: three models, a seed and a snapshot, with
// their columns, tests, relation links and last builds, and the served graph that grades their
// lineage. Some texts hold markup, so the pages' escaping shows in the golden files.

#include "dashboard/sample.hpp"

#include <nuv_web/catalog/catalog.hpp>
#include <nuv_web/server/server.hpp>

#include <string>
#include <utility>
#include <vector>

namespace nuv_web::catalog::page_sample {

namespace db = dashboard;
namespace ex = nuv_lineage::exports;
using Confidence = nuv_sdk::contracts::sql_lineage::Confidence;

// The declared flag speaks of the type alone, not of the sources: order_id in stg_orders has both
// a declared and a warehouse source, yet its type is marked as not declared.
inline CatalogColumn column(std::string name, std::vector<ColumnSource> sources, std::optional<std::string> type,
                            bool declared, std::optional<std::string> description = std::nullopt) {
  CatalogColumn out;
  out.name = std::move(name);
  out.sources = std::move(sources);
  out.data_type = std::move(type);
  out.type_declared = declared;
  out.description = std::move(description);
  return out;
}

// Sets what the nodes here have in common; what a caller leaves alone keeps its default, which is
// how the sparse nodes below come to lack a layer, links or columns.
inline CatalogNode node(std::string id, std::string name, std::string type) {
  CatalogNode out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.resource_type = std::move(type);
  return out;
}

inline std::vector<CatalogNode> nodes() {
  using S = ColumnSource;
  CatalogNode stg = node("model.shop.stg_orders", "stg_orders", "model");
  stg.tags = {"core"};
  stg.parents = {"source.shop.raw.orders"};
  stg.language = "sql";
  stg.layer = "staging";
  stg.materialization = "view";
  stg.description = "Orders, cleaned:\n  <b>one row</b> per order & \"typed\"";
  stg.relation = "main.stg_orders";
  stg.file = "models/staging/stg_orders.sql";
  // The script tag is left open on purpose of the check: written raw into a page, it would make a
  // browser read the markup after it as script.
  stg.code = "select id as order_id, amount\nfrom {{ source('raw', 'orders') }} -- <script>";
  stg.columns = {column("order_id", {S::Declared, S::Warehouse}, "INTEGER", false, "The order's id"),
                 column("amount", {S::Warehouse}, "DECIMAL(10,2)", false),
                 column("legacy_flag", {S::Warehouse}, "BOOLEAN", false)};
  // Index 0 is order_id, so that column has to stay first in the list above.
  stg.columns[0].constraints = {"not_null", "primary_key"};
  stg.tests = {{"test.shop.not_null_stg_orders_order_id.1", "not_null", "order_id", false, true},
               {"test.shop.unique_stg_orders_order_id.2", "unique", "order_id", false, true}};
  // Holds an ampersand and double quotes, which would end a quoted attribute early if the link
  // were written without escaping.
  stg.links.relation_url = "https://warehouse.example/explore/main/stg_orders?o=1&x=\"2\"";
  stg.links.relation_url_label = "Open in Catalog Explorer";

  CatalogNode orders = node("model.shop.orders", "orders", "model");
  orders.tags = {"core", "finance"};
  orders.parents = {"model.shop.stg_orders", "seed.shop.raw_customers"};
  orders.language = "sql";
  orders.layer = "marts";
  orders.materialization = "table";
  // Blank but not absent: a description of spaces and a line break, beside nodes that have none at
  // all.
  orders.description = "   \n ";
  orders.relation = "main.orders";
  orders.code = "select * from {{ ref('stg_orders') }}";
  // The three columns differ in where they come from: declared with a declared type, known to both
  // sides but without a type, and seen in the warehouse alone.
  orders.columns = {column("order_id", {S::Declared}, "int", true, "Primary key"),
                    column("amount", {S::Declared, S::Warehouse}, std::nullopt, false),
                    column("customer_id", {S::Warehouse}, "INTEGER", false)};
  // The second entry is the sample's one unit test; it has its first flag set and names no column.
  orders.tests = {{"test.shop.relationships_orders_customer_id.3", "relationships", "customer_id", false, true},
                  {"unit_test.shop.orders.orders_add_up", "orders_add_up", std::nullopt, true, true}};
  // Gives the reason for a missing link in place of a link, while stg_orders has a link with a
  // label and customers a link without one.
  orders.links.relation_url_unavailable = "the project doesn't name its warehouses: set `providers.*.settings.host`";

  CatalogNode customers = node("model.shop.customers", "customers", "model");
  customers.parents = {"seed.shop.raw_customers"};
  customers.language = "python";
  customers.layer = "marts";
  customers.materialization = "table";
  customers.relation = "main.customers";
  customers.links.relation_url = "http://warehouse.example/customers";

  CatalogNode seed = node("seed.shop.raw_customers", "raw_customers", "seed");
  seed.materialization = "seed";
  seed.relation = "main.raw_customers";
  seed.columns = {column("id", {S::Warehouse}, "INTEGER", false)};

  CatalogNode snapshot = node("snapshot.shop.orders_snapshot", "orders_snapshot", "snapshot");
  snapshot.parents = {"model.shop.stg_orders"};
  snapshot.materialization = "snapshot";
  // The moves fill the initializer list; the vector then copies from it, so the node type has to
  // stay copyable.
  return {std::move(stg), std::move(orders), std::move(customers), std::move(seed), std::move(snapshot)};
}

// Keyed by node id. The snapshot node has no entry, so the catalog also holds a node without a
// last build.
inline LastBuilds last_builds() {
  LastBuilds out;
  out.emplace("model.shop.stg_orders", LastBuild{7, std::string(db::sample::k_run), db::sample::at(1'699'990'000), {}});
  out.emplace("model.shop.customers", LastBuild{6, std::string(db::sample::k_older_run), db::sample::at(1'699'900'000), {}});
  // A build whose run has no snapshot number, followed by a test in another run, stamped 50 later
  // than the build (1'699'990'050 against 1'699'990'000).
  out.emplace("seed.shop.raw_customers",
              LastBuild{std::nullopt, "run-not-listed-0001", db::sample::at(1'699'990'000),
                        LastTest{std::string(db::sample::k_run), db::sample::at(1'699'990'050), "digest", true}});
  out.emplace("model.shop.orders",
              LastBuild{7, std::string(db::sample::k_run), db::sample::at(1'699'990'000),
                        LastTest{std::string(db::sample::k_run), db::sample::at(1'699'990'050), "digest", true}});
  return out;
}

// The source is a parent of stg_orders but has no catalog node of its own, so its display name is
// passed in separately. The warehouse time is a fixed text, which keeps the output independent of
// the clock.
inline CatalogInput input() {
  return CatalogInput::make(nodes())
      .with_names({{"source.shop.raw.orders", "raw.orders"}})
      .with_last_builds(last_builds())
      .with_warehouse_as_of("2024-05-01T12:00:00Z")
      .with_layer_note("Inferred from each model's first folder under the model paths (its dbt fqn), not declared. "
                       "Seeds have none.");
}

inline ex::GraphNode graph_node(std::string id, std::string name, std::optional<Confidence> confidence, bool opaque) {
  ex::GraphNode out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.confidence = confidence;
  out.opaque = opaque;
  return out;
}

// The braces value-initialise the edge, so members not set here don't start with indeterminate
// values.
inline ex::ColumnEdge edge(std::string from_node, std::string from_column, std::string to_node, std::string to_column) {
  ex::ColumnEdge out{};
  out.from = {std::move(from_node), std::move(from_column)};
  out.to = {std::move(to_node), std::move(to_column)};
  return out;
}

// Nodes are listed in byte order of their ids, and edges by their source end. The catalog's
// snapshot node is left out, so the graph has no grade for it.
inline server::Snapshot snapshot(db::Dashboard dashboard) {
  ex::GraphDocument document;
  document.nodes = {graph_node("model.shop.customers", "customers", std::nullopt, true),
                    graph_node("model.shop.orders", "orders", Confidence::Inferred, false),
                    graph_node("model.shop.stg_orders", "stg_orders", Confidence::Exact, false),
                    graph_node("seed.shop.raw_customers", "raw_customers", std::nullopt, false),
                    graph_node("source.shop.raw.orders", "orders", std::nullopt, false)};
  // Index 1 is model.shop.orders, the node graded as inferred; a node put before it would shift
  // the diagnostic to another one.
  document.nodes[1].diagnostics = {"one column's lineage <inferred> from `select *`"};
  document.column_edges = {edge("model.shop.stg_orders", "amount", "model.shop.orders", "amount"),
                           edge("seed.shop.raw_customers", "id", "model.shop.orders", "customer_id"),
                           edge("source.shop.raw.orders", "amount", "model.shop.stg_orders", "amount"),
                           edge("source.shop.raw.orders", "id", "model.shop.stg_orders", "order_id")};
  return server::Snapshot(std::move(document), "target", nuv_lineage::graph::ColumnGraph::from_nodes({}))
      .with_dashboard(std::move(dashboard));
}

inline db::Dashboard recorded() { return db::sample::recorded_dashboard().with_catalog(input()); }
inline db::Dashboard no_store() { return db::sample::dashboard(db::NoStore{}).with_catalog(input()); }

}  // namespace nuv_web::catalog::page_sample
