/*
 * Supplies the inputs and the one decoder that the server tests share. small_snapshot builds its
 * nodes with lineage_node and relation, derives the graph document from the column graph, and puts
 * both into a Snapshot. Tests combine that with loopback_options to make a state and a router,
 * send it requests from get, and unpack gzip bodies with gunzipped. The default host of get fits
 * the loopback options, so a plain request passes the host check.
 */
#pragma once
// A small served project for the server's tests: four nodes, two of them named "orders", and a
// router over it.

#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>

#include <nuv_lineage/exports/graph_document.hpp>
#include <nuv_lineage/graph/column_graph.hpp>

#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

namespace server_support {

// The parts must form a valid relation name, since the result of make is dereferenced directly.
inline nuv_core::lineage::RelationName relation(std::vector<std::string> parts) {
  return *nuv_core::lineage::RelationName::make(std::move(parts));
}

inline nuv_lineage::graph::NodeLineage lineage_node(std::string id, std::vector<std::string> parts,
                                                    std::vector<std::string> columns,
                                                    nuv_lineage::graph::NodeKind kind) {
  nuv_lineage::graph::NodeLineage node{std::move(id), relation(std::move(parts)), {}, {}, nullptr, std::nullopt,
                                       kind};
  node.columns = std::move(columns);
  node.kind = kind;
  return node;
}

// model.shop.orders reads source.shop.raw.raw_orders; model.shop.customers and model.other.orders
// have no analysed SQL; model.other.orders's columns are unknown.
inline nuv_web::server::Snapshot small_snapshot() {
  using nuv_lineage::graph::NodeKind;
  nuv_lineage::graph::ColumnGraph::Nodes nodes;
  auto orders = lineage_node("model.shop.orders", {"db", "shop", "orders"}, {"ORDER_ID", "amount", "Amount"}, NodeKind::Model);
  nuv_sdk::contracts::sql_lineage::QueryLineage query;
  // The link to the source goes by relation name, not by id: db.raw.orders is the name of the node
  // source.shop.raw.raw_orders below. The same relation is given as the parent.
  query.relations_read.insert(relation({"db", "raw", "orders"}));
  orders.lineage = std::make_shared<const nuv_sdk::contracts::sql_lineage::QueryLineage>(std::move(query));
  orders.parent_relations = {relation({"db", "raw", "orders"})};
  // Nodes are keyed by relation name, so the two called "orders" stay apart as db.shop.orders and
  // db.other.orders.
  nodes.emplace(orders.name, orders);
  auto customers = lineage_node("model.shop.customers", {"db", "shop", "customers"}, {"id"}, NodeKind::Model);
  nodes.emplace(customers.name, customers);
  auto other = lineage_node("model.other.orders", {"db", "other", "orders"}, {}, NodeKind::Model);
  nodes.emplace(other.name, other);
  auto raw = lineage_node("source.shop.raw.raw_orders", {"db", "raw", "orders"}, {"id"}, NodeKind::Source);
  nodes.emplace(raw.name, raw);
  nuv_lineage::graph::ColumnGraph graph = nuv_lineage::graph::ColumnGraph::from_nodes(std::move(nodes));
  // The lambda makes the display name from what follows the last dot: "model.other.orders" gives
  // "orders". An id without a dot is kept whole, as npos + 1 wraps to 0. The document must be made
  // before the graph is moved into the snapshot.
  nuv_lineage::exports::GraphDocument document = graph.document(
      [](std::string_view id) { return std::string(id.substr(id.rfind('.') + 1)); }, {});
  // A node of the document the column graph has no entry for.
  nuv_lineage::exports::GraphNode extra;
  extra.id = "seed.shop.extra";
  extra.name = "extra";
  extra.kind = NodeKind::Seed;
  document.nodes.push_back(extra);
  return nuv_web::server::Snapshot(std::move(document), "target", std::move(graph));
}

inline nuv_web::server::ServeOptions loopback_options() {
  return nuv_web::server::ServeOptions(nuv_web::server::SocketAddress{*nuv_web::server::parse_ip("127.0.0.1"), 8765});
}

// Pass std::nullopt for a request with no Host at all. Fields not named here, such as
// accept_encoding, keep their defaults.
inline nuv_web::server::Request get(std::string target, std::optional<std::string> host = std::string("localhost:8765"),
                                    std::string method = "GET") {
  return nuv_web::server::Request{std::move(method), std::move(target), std::move(host)};
}

// The whole gzip stream read back with zlib (one member, checked against its CRC and length).
inline std::string gunzipped(const std::string& packed) {
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib accept a gzip wrapper and no other.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out;
  std::string buffer(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int result = Z_OK;
  // Z_OK means there is more to do. A complete stream ends the loop with Z_STREAM_END; a truncated
  // one ends it with an error once no progress is possible, which the check below reports.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    result = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the room left, so the difference is what this round produced: 65,536 - 60,000
    // would be 5,536 bytes.
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the member";
  inflateEnd(&stream);
  return out;
}

}  // namespace server_support
