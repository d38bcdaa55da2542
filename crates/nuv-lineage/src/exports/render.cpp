// GraphML, Mermaid and DOT texts of a graph document. Each writes into one growing buffer, walks
// every list of the document once and builds its lookups once per call.

#include <nuv_lineage/exports/graph_document.hpp>

#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace nuv_lineage::exports {
namespace {

using nuv_core::lineage::DirectKind;
using nuv_core::lineage::EdgeKind;
using nuv_core::lineage::IndirectKind;

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_direct(const EdgeKind& kind) { return std::holds_alternative<DirectKind>(kind); }

std::string_view subtype(const EdgeKind& kind) {
  return std::visit([](auto sub) { return nuv_core::lineage::to_string(sub); }, kind);
}

void append_escaped_xml(std::string& out, std::string_view text) {
  for (const char letter : text) {
    switch (letter) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t':
      case '\n':
      case '\r': out += letter; break;
      default:
        if (static_cast<unsigned char>(letter) < 0x20) {
          out += k_replacement;
        } else {
          out += letter;
        }
    }
  }
}

// Inside a double-quoted DOT id, so that no name can end the id early or add attributes.
void append_dot_id(std::string& out, std::string_view id) {
  out += '"';
  for (const char letter : id) {
    if (letter == '\\' || letter == '"') out += '\\';
    out += letter;
  }
  out += '"';
}

using Pairs = std::set<std::pair<std::string_view, std::string_view>>;

// The (from node, to node) pairs that column edges join.
Pairs column_pairs(const GraphDocument& document) {
  Pairs pairs;
  for (const ColumnEdge& edge : document.column_edges) pairs.emplace(edge.from.node, edge.to.node);
  return pairs;
}

bool declared_only(const NodeEdge& edge, const Pairs& pairs) {
  return edge.via == EdgeSource::Declared && !pairs.contains({edge.from, edge.to});
}

// GraphML's id of a node's column: the node, "#" and the column.
void append_column_id(std::string& out, std::string_view node, std::string_view column) {
  append_escaped_xml(out, node);
  out += '#';
  append_escaped_xml(out, column);
}

// GraphML's endpoint id: the node, or the id of its column.
void append_endpoint_id(std::string& out, const Endpoint& endpoint) {
  if (endpoint.column) {
    append_column_id(out, endpoint.node, *endpoint.column);
  } else {
    append_escaped_xml(out, endpoint.node);
  }
}

// The columns each node declares in GraphML: its listed columns, each once, then the columns
// column edges name on it that the list lacks, in the order the edges first use them. Every
// column endpoint thus names exactly one declared node.
std::unordered_map<std::string_view, std::vector<std::string_view>> declared_columns(const GraphDocument& document) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> declared;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  declared.reserve(document.nodes.size());
  for (const GraphNode& node : document.nodes) {
    std::vector<std::string_view>& columns = declared[node.id];
    for (const std::string& column : node.columns) {
      if (seen.emplace(node.id, column).second) columns.push_back(column);
    }
  }
  auto use = [&](const Endpoint& endpoint) {
    if (!endpoint.column) return;
    auto node = declared.find(endpoint.node);
    if (node != declared.end() && seen.emplace(endpoint.node, *endpoint.column).second) {
      node->second.push_back(*endpoint.column);
    }
  };
  for (const ColumnEdge& edge : document.column_edges) {
    use(edge.from);
    use(edge.to);
  }
  return declared;
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_xml(out, text);
  return out;
}

std::string GraphDocument::to_graphml() const {
  std::string out;
  out.reserve(512 + nodes.size() * 200 + column_edges.size() * 160);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\">\n"
      "  <key id=\"label\" for=\"node\" attr.name=\"label\" attr.type=\"string\"/>\n"
      "  <key id=\"type\" for=\"node\" attr.name=\"type\" attr.type=\"string\"/>\n"
      "  <key id=\"relation\" for=\"node\" attr.name=\"relation\" attr.type=\"string\"/>\n"
      "  <key id=\"edge\" for=\"edge\" attr.name=\"kind\" attr.type=\"string\"/>\n"
      "  <key id=\"subtype\" for=\"edge\" attr.name=\"subtype\" attr.type=\"string\"/>\n"
      "  <graph id=\"lineage\" edgedefault=\"directed\">\n";
  std::uint64_t counter = 0;
  auto edge_start = [&]() {
    out += "    <edge id=\"e";
    out += std::to_string(counter++);
    out += "\" source=\"";
  };
  const auto declared = declared_columns(*this);
  for (const GraphNode& node : nodes) {
    out += "    <node id=\"";
    append_escaped_xml(out, node.id);
    out += "\"><data key=\"label\">";
    append_escaped_xml(out, node.name);
    out += "</data><data key=\"type\">";
    out += graph::to_string(node.kind);
    out += "</data><data key=\"relation\">";
    append_escaped_xml(out, node.relation);
    out += "</data></node>\n";
    for (const std::string_view column : declared.at(node.id)) {
      out += "    <node id=\"";
      append_column_id(out, node.id, column);
      out += "\"><data key=\"label\">";
      append_escaped_xml(out, column);
      out += "</data><data key=\"type\">column</data></node>\n";
      edge_start();
      append_escaped_xml(out, node.id);
      out += "\" target=\"";
      append_column_id(out, node.id, column);
      out += "\"><data key=\"edge\">contains</data></edge>\n";
    }
  }
  for (const ColumnEdge& edge : column_edges) {
    edge_start();
    append_endpoint_id(out, edge.from);
    out += "\" target=\"";
    append_endpoint_id(out, edge.to);
    out += "\"><data key=\"edge\">";
    out += is_direct(edge.kind) ? "direct" : "indirect";
    out += "</data><data key=\"subtype\">";
    out += subtype(edge.kind);
    out += "</data></edge>\n";
  }
  const Pairs pairs = column_pairs(*this);
  for (const NodeEdge& edge : node_edges) {
    if (!declared_only(edge, pairs)) continue;
    edge_start();
    append_escaped_xml(out, edge.from);
    out += "\" target=\"";
    append_escaped_xml(out, edge.to);
    out += "\"><data key=\"edge\">declared</data><data key=\"subtype\">declared only: how it is used is unknown</data></edge>\n";
  }
  out += "  </graph>\n</graphml>\n";
  return out;
}

std::string GraphDocument::to_mermaid() const {
  std::string out = "flowchart LR\n";
  out.reserve(64 + nodes.size() * 48 + node_edges.size() * 24);
  std::unordered_map<std::string_view, std::string> short_ids;
  short_ids.reserve(nodes.size());
  std::string opaque;
  for (const GraphNode& node : nodes) {
    std::string short_id = "n" + std::to_string(short_ids.size());
    const bool cylinder = node.kind == graph::NodeKind::Seed || node.kind == graph::NodeKind::Source;
    out += "  ";
    out += short_id;
    out += cylinder ? "[(\"" : "[\"";
    for (const char letter : node.name) out += letter == '"' ? '\'' : letter;
    out += cylinder ? "\")]\n" : "\"]\n";
    if (node.opaque) {
      if (!opaque.empty()) opaque += ',';
      opaque += short_id;
    }
    short_ids.emplace(node.id, std::move(short_id));
  }
  for (const NodeEdge& edge : node_edges) {
    auto from = short_ids.find(edge.from);
    auto to = short_ids.find(edge.to);
    // A hand-made document may name a node it doesn't hold; such an edge has nothing to join.
    if (from == short_ids.end() || to == short_ids.end()) continue;
    out += "  ";
    out += from->second;
    out += edge.via == EdgeSource::Sql ? " --> " : " -.-> ";
    out += to->second;
    out += '\n';
  }
  if (!opaque.empty()) {
    out += "  classDef opaque fill:#f6d7a7,stroke:#b07a2a\n  class ";
    out += opaque;
    out += " opaque\n";
  }
  return out;
}

std::string GraphDocument::to_dot(bool with_columns) const {
  std::string out =
      "digraph lineage {\n"
      "  rankdir=LR;\n"
      "  node [shape=plaintext, fontname=\"Helvetica\"];\n"
      "  edge [color=\"#607080\"];\n";
  out.reserve(out.size() + nodes.size() * 180 + (with_columns ? column_edges.size() * 80 : node_edges.size() * 40));
  // (node, column) -> the last position of the column in the node's list.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> ports;
  for (const GraphNode& node : nodes) {
    out += "  ";
    append_dot_id(out, node.id);
    out += " [label=<<table border=\"0\" cellborder=\"1\" cellspacing=\"0\"><tr><td bgcolor=\"";
    out += node.opaque ? "#f6d7a7" : "#dbe7f3";
    out += "\"><b>";
    append_escaped_xml(out, node.name);
    out += "</b></td></tr>";
    if (with_columns) {
      for (std::size_t position = 0; position < node.columns.size(); ++position) {
        out += "<tr><td port=\"c";
        out += std::to_string(position);
        out += "\" align=\"left\">";
        append_escaped_xml(out, node.columns[position]);
        out += "</td></tr>";
        ports[{node.id, node.columns[position]}] = position;
      }
    }
    out += "</table>>];\n";
  }
  auto declared_line = [&out](const NodeEdge& edge) {
    out += "  ";
    append_dot_id(out, edge.from);
    out += " -> ";
    append_dot_id(out, edge.to);
    out += " [style=dashed, tooltip=\"declared: how it is used is unknown\"];\n";
  };
  if (!with_columns) {
    for (const NodeEdge& edge : node_edges) {
      if (edge.via == EdgeSource::Declared) {
        declared_line(edge);
        continue;
      }
      out += "  ";
      append_dot_id(out, edge.from);
      out += " -> ";
      append_dot_id(out, edge.to);
      out += ";\n";
    }
  } else {
    auto port = [&](const Endpoint& endpoint) {
      if (!endpoint.column) return;
      auto found = ports.find({endpoint.node, *endpoint.column});
      if (found == ports.end()) return;
      out += ":c";
      out += std::to_string(found->second);
    };
    for (const ColumnEdge& edge : column_edges) {
      out += "  ";
      append_dot_id(out, edge.from.node);
      port(edge.from);
      out += " -> ";
      append_dot_id(out, edge.to.node);
      port(edge.to);
      out += is_direct(edge.kind) ? " [style=solid, tooltip=\"" : " [style=dashed, tooltip=\"";
      out += subtype(edge.kind);
      out += "\"];\n";
    }
    const Pairs pairs = column_pairs(*this);
    for (const NodeEdge& edge : node_edges) {
      if (declared_only(edge, pairs)) declared_line(edge);
    }
  }
  out += "}\n";
  return out;
}

}  // namespace nuv_lineage::exports
