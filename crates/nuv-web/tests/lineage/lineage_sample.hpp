#pragma once
// The served graph of the dashboard sample: its four planned nodes, a source, an opaque model the
// opaque list names, one it doesn't (whose id holds a slash and a space), and the snapshot of it.

#include <nuv_web/server/server.hpp>

#include <nuv_lineage/exports/graph_document.hpp>
#include <nuv_lineage/graph/column_graph.hpp>

#include <string>
#include <utility>
#include <vector>

namespace nuv_web::lineage::sample {

inline nuv_lineage::exports::GraphNode graph_node(std::string id, nuv_lineage::graph::NodeKind kind,
                                                  std::vector<std::string> columns, bool opaque = false) {
  nuv_lineage::exports::GraphNode node;
  node.id = std::move(id);
  node.name = node.id.substr(node.id.rfind('.') + 1);
  node.kind = kind;
  node.relation = "main." + node.name;
  node.columns = std::move(columns);
  node.opaque = opaque;
  return node;
}

inline nuv_lineage::exports::GraphDocument document() {
  using nuv_lineage::graph::NodeKind;
  nuv_lineage::exports::GraphDocument document;
  document.nodes = {graph_node("model.shop.customers", NodeKind::Model, {"customer_id"}),
                    graph_node("model.shop.odd/one two", NodeKind::Model, {}, true),
                    graph_node("model.shop.orders", NodeKind::Model, {"order_id", "customer_id"}),
                    graph_node("model.shop.py_model", NodeKind::Model, {}, true),
                    graph_node("model.shop.stg_orders", NodeKind::Model, {"order_id"}),
                    graph_node("seed.shop.raw_customers", NodeKind::Seed, {"id"}),
                    graph_node("source.shop.raw.orders", NodeKind::Source, {"id"})};
  document.node_edges = {{"model.shop.stg_orders", "model.shop.orders", nuv_lineage::exports::EdgeSource::Sql},
                         {"source.shop.raw.orders", "model.shop.stg_orders", nuv_lineage::exports::EdgeSource::Sql}};
  return document;
}

inline server::Snapshot snapshot_of(nuv_lineage::exports::GraphDocument document) {
  return server::Snapshot(std::move(document), "target", nuv_lineage::graph::ColumnGraph::from_nodes({}));
}

}  // namespace nuv_web::lineage::sample
