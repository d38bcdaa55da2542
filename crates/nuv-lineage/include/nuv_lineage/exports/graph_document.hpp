#pragma once
// The graph document: the one lineage record every consumer reads, made by `ColumnGraph::document`.
// It owns copies of everything it shows and renders itself as JSON (pretty, compact, the page form
// and a value tree), GraphML, a Mermaid flowchart and Graphviz DOT. Every rendering is a pure
// function of the document. (The namespace is `exports`: `export` is a C++ keyword.)

#include <nuv_lineage/graph/node_kind.hpp>

#include <nuv_sdk/contracts/relation_link.hpp>
#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <nuv_core/json/value.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/lineage/edge_kind.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_lineage::exports {

// How two nodes are linked: the downstream node's SQL reads the upstream's relation, or only its
// declared dependencies name it.
enum class EdgeSource : std::uint8_t { Sql, Declared };

// "sql", "declared".
[[nodiscard]] std::string_view to_string(EdgeSource source);

// A node, or one column of it. An absent column sorts first.
struct Endpoint {
  std::string node;
  std::optional<std::string> column;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend std::strong_ordering operator<=>(const Endpoint&, const Endpoint&) = default;
};

struct NodeEdge {
  std::string from;
  std::string to;
  EdgeSource via = EdgeSource::Sql;
  friend bool operator==(const NodeEdge&, const NodeEdge&) = default;
  friend std::strong_ordering operator<=>(const NodeEdge&, const NodeEdge&) = default;
};

// `from.column` is always present; `to.column` is absent for a row input.
struct ColumnEdge {
  Endpoint from;
  Endpoint to;
  nuv_core::lineage::EdgeKind kind;
  friend bool operator==(const ColumnEdge&, const ColumnEdge&) = default;
  friend std::strong_ordering operator<=>(const ColumnEdge&, const ColumnEdge&) = default;
};

struct GraphNode {
  std::string id;
  std::string name;  // the display name the caller gave
  graph::NodeKind kind = graph::NodeKind::Model;
  std::string relation;  // parts joined with "."
  std::vector<std::string> columns;
  std::optional<nuv_sdk::contracts::sql_lineage::Confidence> confidence;  // none without lineage
  bool opaque = false;
  std::vector<std::string> diagnostics;
  std::uint64_t layer = 0;  // longest chain of node edges reaching it within the document
  nuv_sdk::contracts::relation_link::RelationLinkFields links;  // left empty by `document`
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

// What a document shows: everything (no focus), or what the walks from the focus reach, each walk
// with an optional hop limit.
struct GraphFocus {
  std::optional<std::uint64_t> upstream;
  std::optional<std::uint64_t> downstream;
  std::vector<Endpoint> focus;
};

struct GraphDocument {
  std::uint32_t schema_version = 1;
  std::vector<GraphNode> nodes;         // in id order
  std::vector<NodeEdge> node_edges;     // in NodeEdge order
  std::vector<ColumnEdge> column_edges; // in ColumnEdge order

  // JSON: pretty (no final line feed); compact appended to `out`; the page form, which is the
  // compact one with every "<" written as \u003c; and the same as a value tree.
  [[nodiscard]] std::string to_pretty_json() const;
  void append_compact_json(std::string& out) const;
  // The compact JSON handed to `sink` in pieces as it is written, each of at least `piece` bytes
  // but the last (and of about that many), so the whole text is never held at once.
  void write_compact_json(std::size_t piece, const std::function<void(std::string_view)>& sink) const;
  void append_page_json(std::string& out) const;
  [[nodiscard]] nuv_core::json::Value to_json_value() const;

  // GraphML with a node per column and typed edges.
  [[nodiscard]] std::string to_graphml() const;
  // A node-level Mermaid flowchart.
  [[nodiscard]] std::string to_mermaid() const;
  // Graphviz DOT with HTML-like tables; `with_columns` adds a row per column and the column edges.
  [[nodiscard]] std::string to_dot(bool with_columns) const;

  friend bool operator==(const GraphDocument&, const GraphDocument&) = default;
};

// Writes the document object with the writer's layout.
void write_json(nuv_core::json::Writer& out, const GraphDocument& document);
// Writes one node as the document does: {id, name, kind, relation, columns, confidence, opaque,
// diagnostics, layer} and the link fields that are set.
void write_json(nuv_core::json::Writer& out, const GraphNode& node);

// Markup text: "&", "<", ">" and the double quote as entities; every control character (tab and
// line ends too, DEL and C1) as U+FFFD, the one rule of `nuv_core::text::label_text`.
[[nodiscard]] std::string escape_xml(std::string_view text);

}  // namespace nuv_lineage::exports
