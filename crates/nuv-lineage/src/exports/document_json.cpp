/*
 * Writes a graph document as JSON: compact, indented, in pieces, escaped for a page, or as a
 * parsed value. All forms go through write_document, so they have the same members in the same
 * order. It calls a hook after each node and edge, which the piecewise form uses to hand over text
 * and the others leave empty.
 */
#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_core/json/reader.hpp>

#include <algorithm>

namespace nuv_lineage::exports {
namespace {

using nuv_core::json::Writer;

void write_endpoint(Writer& out, const Endpoint& endpoint) {
  out.begin_object();
  out.key("node").string(endpoint.node);
  // An endpoint without a column has no "column" key at all, whereas a missing confidence is
  // written as null.
  if (endpoint.column) out.key("column").string(*endpoint.column);
  out.end_object();
}

// Roughly the compact size, so the buffer grows once or twice.
std::size_t estimated_size(const GraphDocument& document) {
  // A node with an id of 10 bytes, a relation of 20 and two columns of 5 adds 120 + 20 + 20 + 8 +
  // 8 = 176. A wrong estimate costs only memory or a regrowth, never output.
  std::size_t bytes = 80;
  for (const GraphNode& node : document.nodes) {
    bytes += 120 + 2 * node.id.size() + node.relation.size();
    for (const std::string& column : node.columns) bytes += column.size() + 3;
  }
  bytes += document.node_edges.size() * 90 + document.column_edges.size() * 160;
  return bytes;
}

}  // namespace

void write_json(Writer& out, const GraphNode& node) {
  out.begin_object();
  out.key("id").string(node.id);
  out.key("name").string(node.name);
  out.key("kind").string(graph::to_string(node.kind));
  out.key("relation").string(node.relation);
  out.key("columns").string_array(node.columns);
  out.key("confidence");
  if (node.confidence) {
    out.string(nuv_sdk::contracts::sql_lineage::to_string(*node.confidence));
  } else {
    out.null();
  }
  out.key("opaque").boolean(node.opaque);
  out.key("diagnostics").string_array(node.diagnostics);
  out.key("layer").unsigned_integer(node.layer);
  // These members go straight into the node's open object, so this must stay before end_object.
  nuv_sdk::contracts::relation_link::write_json_members(out, node.links);
  out.end_object();
}

std::string_view to_string(EdgeSource source) { return source == EdgeSource::Sql ? "sql" : "declared"; }

namespace {

// The document object, with `after_item` called after each node and edge.
template <typename AfterItem>
void write_document(Writer& out, const GraphDocument& document, AfterItem after_item) {
  out.begin_object();
  out.key("schema_version").unsigned_integer(document.schema_version);
  out.key("nodes").begin_array();
  for (const GraphNode& node : document.nodes) {
    write_json(out, node);
    after_item();
  }
  out.end_array();
  out.key("node_edges").begin_array();
  for (const NodeEdge& edge : document.node_edges) {
    out.begin_object().key("from").string(edge.from).key("to").string(edge.to).key("via").string(to_string(edge.via));
    out.end_object();
    after_item();
  }
  out.end_array();
  out.key("column_edges").begin_array();
  for (const ColumnEdge& edge : document.column_edges) {
    out.begin_object();
    out.key("from");
    write_endpoint(out, edge.from);
    out.key("to");
    write_endpoint(out, edge.to);
    out.key("kind");
    nuv_core::lineage::write_json(out, edge.kind);
    out.end_object();
    after_item();
  }
  out.end_array();
  out.end_object();
}

}  // namespace

void write_json(Writer& out, const GraphDocument& document) {
  write_document(out, document, [] {});
}

// Text is handed over only between items, so a piece may be longer than asked: with a piece of
// 1000 and 990 bytes held, an item of 300 makes one of about 1290. The sink must use or copy the
// text before it returns, as it is dropped right after.
void GraphDocument::write_compact_json(std::size_t piece, const std::function<void(std::string_view)>& sink) const {
  Writer writer;
  // The extra 64 KiB takes the item that carries the text past the piece size.
  writer.reserve(std::min(piece, estimated_size(*this)) + (std::size_t{64} << 10));
  write_document(writer, *this, [&] {
    if (writer.text().size() < piece) return;
    sink(writer.text());
    writer.drop_text();
  });
  // The closing brackets come after the last item's hook, so the rest is handed over here.
  if (!writer.text().empty()) sink(writer.text());
}

std::string GraphDocument::to_pretty_json() const {
  Writer out(true);
  // Indentation and line breaks are allowed for by doubling the compact estimate.
  out.reserve(estimated_size(*this) * 2);
  write_json(out, *this);
  return out.take();
}

void GraphDocument::append_compact_json(std::string& out) const {
  Writer writer;
  writer.reserve(estimated_size(*this));
  write_json(writer, *this);
  // An empty target takes over the writer's text; otherwise the text is added after what is there.
  if (out.empty()) {
    out = writer.take();
  } else {
    out += writer.text();
  }
}

void GraphDocument::append_page_json(std::string& out) const {
  std::string compact;
  append_compact_json(compact);
  // Each escape turns one character into six. For 1600 bytes the spare 100 hold 20 escapes before
  // the string must grow.
  out.reserve(out.size() + compact.size() + compact.size() / 16);
  // "<" only occurs inside strings, where \u003c reads back as the same character; a page that
  // embeds the text can then never meet "</script>" or "<!--" in it.
  for (const char letter : compact) {
    if (letter == '<') {
      out += "\\u003c";
    } else {
      out += letter;
    }
  }
}

// Parsing the compact text keeps the tree in step with the written form without a second list of
// members. If parsing failed, the result would be a default value, not an error.
nuv_core::json::Value GraphDocument::to_json_value() const {
  std::string compact;
  append_compact_json(compact);
  // The writer's own text always parses; the tree keeps the keys in their written order.
  auto value = nuv_core::json::parse_consuming(compact);
  return value ? std::move(*value) : nuv_core::json::Value();
}

}  // namespace nuv_lineage::exports
