// GraphML, Mermaid and DOT texts of a graph document. Each writes into one growing buffer, walks
// every list of the document once and builds its lookups once per call.

#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_core/text/label.hpp>

#include <algorithm>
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

// An `EdgeKind` holds either a direct or an indirect kind, so the callers write false here as
// "indirect" or as a dashed line.
bool is_direct(const EdgeKind& kind) { return std::holds_alternative<DirectKind>(kind); }

// The visit picks the `to_string` overload of whichever kind the variant holds, so direct and
// indirect edges share this one path to their text.
std::string_view subtype(const EdgeKind& kind) {
  return std::visit([](auto sub) { return nuv_core::lineage::to_string(sub); }, kind);
}

// True for the bytes 0x20 to 0x7E alone: a tab, a newline, 0x7F or any byte of a multi-byte UTF-8
// letter makes it false. Empty text passes.
bool is_plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char letter) {
    const auto byte = static_cast<unsigned char>(letter);
    return byte >= 0x20 && byte < 0x7F;
  });
}

// Outside text under the one label rule (`nuv_core::text::label_text`), in `buffer` when it changes.
std::string_view label_safe(std::string_view text, std::string& buffer) {
  // Plain text comes back as the caller's own view and `buffer` stays untouched, so the result is
  // good only while both `text` and `buffer` live and `buffer` isn't written again.
  if (is_plain_ascii(text)) return text;
  buffer = nuv_core::text::label_text(text);
  return buffer;
}

// The label rule runs before the escaping, and each letter is looked at once, so the `&` of an
// added entity isn't escaped again: `a<b&c` becomes `a&lt;b&amp;c`. An apostrophe passes as it is,
// which fits because the attributes written here are double-quoted.
void append_escaped_xml(std::string& out, std::string_view text) {
  std::string buffer;
  for (const char letter : label_safe(text, buffer)) {
    switch (letter) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += letter;
    }
  }
}

// The node ids the label rule changes, each with its form kept apart from every other id; most
// documents have none.
class SafeIds {
 public:
  // The ids are kept as views into the document's nodes, so the document must outlive this object
  // and its nodes must not change meanwhile.
  explicit SafeIds(const GraphDocument& document) {
    std::vector<std::string_view> ids;
    ids.reserve(document.nodes.size());
    bool any = false;
    for (const GraphNode& node : document.nodes) {
      ids.push_back(node.id);
      any = any || !is_plain_ascii(node.id);
    }
    // With plain ids alone the map stays empty, and `of` then skips the hash lookup.
    if (!any) return;
    // All ids go in, the plain ones too, because a changed form must also differ from an id that
    // stays as it is. The results are matched to `ids` by position.
    std::vector<std::string> forms = nuv_core::text::distinct_label_ids(ids);
    for (std::size_t position = 0; position < ids.size(); ++position) {
      if (forms[position] != ids[position]) changed_.emplace(ids[position], std::move(forms[position]));
    }
  }

  // The id as the writers print it; one no node has (in a hand-made document) under the rule alone.
  [[nodiscard]] std::string_view of(std::string_view id, std::string& buffer) const {
    if (!changed_.empty()) {
      if (auto found = changed_.find(id); found != changed_.end()) return found->second;
    }
    return label_safe(id, buffer);
  }

 private:
  // Holds just the ids whose printed form differs; an id missing here goes through `label_safe` in
  // `of`.
  std::unordered_map<std::string_view, std::string> changed_;
};

// Inside a double-quoted DOT id, so that no name can end the id early or add attributes.
void append_dot_id(std::string& out, const SafeIds& ids, std::string_view id) {
  std::string buffer;
  out += '"';
  for (const char letter : ids.of(id, buffer)) {
    // Without the backslash before a backslash, an id ending in one would escape the closing
    // quote. The id `a"b\` is written as `"a\"b\\"`.
    if (letter == '\\' || letter == '"') out += '\\';
    out += letter;
  }
  out += '"';
}

// A node id in GraphML.
void append_xml_id(std::string& out, const SafeIds& ids, std::string_view id) {
  std::string buffer;
  append_escaped_xml(out, ids.of(id, buffer));
}

using Pairs = std::set<std::pair<std::string_view, std::string_view>>;

// The (from node, to node) pairs that column edges join.
Pairs column_pairs(const GraphDocument& document) {
  // Being a set, it holds one pair however many column edges join the same two nodes. The views
  // point into the document's edges.
  Pairs pairs;
  for (const ColumnEdge& edge : document.column_edges) pairs.emplace(edge.from.node, edge.to.node);
  return pairs;
}

// A declared edge is left out once a column edge joins the same nodes in the same direction, since
// that edge already shows the link. With a column edge from `a` to `b`, a declared edge `a` to `b`
// gives false and a declared edge `b` to `a` gives true.
bool declared_only(const NodeEdge& edge, const Pairs& pairs) {
  return edge.via == EdgeSource::Declared && !pairs.contains({edge.from, edge.to});
}

// GraphML's id of a node's column: the node, "#" and the column.
void append_column_id(std::string& out, const SafeIds& ids, std::string_view node, std::string_view column) {
  append_xml_id(out, ids, node);
  out += '#';
  append_escaped_xml(out, column);
}

// GraphML's endpoint id: the node, or the id of its column.
void append_endpoint_id(std::string& out, const SafeIds& ids, const Endpoint& endpoint) {
  if (endpoint.column) {
    append_column_id(out, ids, endpoint.node, *endpoint.column);
  } else {
    append_xml_id(out, ids, endpoint.node);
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
    // The lookup makes an entry even for a node without columns, and `to_graphml` relies on that
    // when it calls `at` for every node.
    std::vector<std::string_view>& columns = declared[node.id];
    for (const std::string& column : node.columns) {
      // `seen` is keyed by node and column together, so two nodes may each have an `id` while a
      // second `id` in one node's list is dropped.
      if (seen.emplace(node.id, column).second) columns.push_back(column);
    }
  }
  auto use = [&](const Endpoint& endpoint) {
    if (!endpoint.column) return;
    auto node = declared.find(endpoint.node);
    // The node is checked first, so an endpoint on a node the document doesn't hold adds nothing.
    // For a node listing `id`, edges that use `id` and then `total` leave the columns `id`,
    // `total`.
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
  // The `id` of each key is what the `data key="..."` attributes below refer to, so the two must
  // change together; `attr.name` is just the name shown to readers, as with key `edge` named
  // `kind`.
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\">\n"
      "  <key id=\"label\" for=\"node\" attr.name=\"label\" attr.type=\"string\"/>\n"
      "  <key id=\"type\" for=\"node\" attr.name=\"type\" attr.type=\"string\"/>\n"
      "  <key id=\"relation\" for=\"node\" attr.name=\"relation\" attr.type=\"string\"/>\n"
      "  <key id=\"edge\" for=\"edge\" attr.name=\"kind\" attr.type=\"string\"/>\n"
      "  <key id=\"subtype\" for=\"edge\" attr.name=\"subtype\" attr.type=\"string\"/>\n"
      "  <graph id=\"lineage\" edgedefault=\"directed\">\n";
  // One counter serves the "contains", column and declared edges, so their ids e0, e1, e2 and so
  // on never repeat within the text.
  std::uint64_t counter = 0;
  // Stops inside the open `source` attribute: the caller must write the source id next and then
  // close the quote.
  auto edge_start = [&]() {
    out += "    <edge id=\"e";
    out += std::to_string(counter++);
    out += "\" source=\"";
  };
  const auto declared = declared_columns(*this);
  const SafeIds ids(*this);
  for (const GraphNode& node : nodes) {
    out += "    <node id=\"";
    append_xml_id(out, ids, node.id);
    out += "\"><data key=\"label\">";
    append_escaped_xml(out, node.name);
    out += "</data><data key=\"type\">";
    out += graph::to_string(node.kind);
    out += "</data><data key=\"relation\">";
    append_escaped_xml(out, node.relation);
    out += "</data></node>\n";
    // Each column becomes a node of its own, tied to its owner by a "contains" edge. Both ids come
    // from `append_column_id`, as do those of the column edges below, so they match letter for
    // letter.
    for (const std::string_view column : declared.at(node.id)) {
      out += "    <node id=\"";
      append_column_id(out, ids, node.id, column);
      out += "\"><data key=\"label\">";
      append_escaped_xml(out, column);
      out += "</data><data key=\"type\">column</data></node>\n";
      edge_start();
      append_xml_id(out, ids, node.id);
      out += "\" target=\"";
      append_column_id(out, ids, node.id, column);
      out += "\"><data key=\"edge\">contains</data></edge>\n";
    }
  }
  for (const ColumnEdge& edge : column_edges) {
    edge_start();
    append_endpoint_id(out, ids, edge.from);
    out += "\" target=\"";
    append_endpoint_id(out, ids, edge.to);
    out += "\"><data key=\"edge\">";
    out += is_direct(edge.kind) ? "direct" : "indirect";
    out += "</data><data key=\"subtype\">";
    out += subtype(edge.kind);
    out += "</data></edge>\n";
  }
  // Column edges are already written by now, so this last loop adds just the declared links they
  // don't cover.
  const Pairs pairs = column_pairs(*this);
  for (const NodeEdge& edge : node_edges) {
    if (!declared_only(edge, pairs)) continue;
    edge_start();
    append_xml_id(out, ids, edge.from);
    out += "\" target=\"";
    append_xml_id(out, ids, edge.to);
    out += "\"><data key=\"edge\">declared</data><data key=\"subtype\">declared only: how it is used is unknown</data></edge>\n";
  }
  out += "  </graph>\n</graphml>\n";
  return out;
}

// Nodes are written under short ids such as n0 and n1 instead of their own ids, so only the names
// need escaping. The edges then find the short ids through the map.
std::string GraphDocument::to_mermaid() const {
  std::string out = "flowchart LR\n";
  out.reserve(64 + nodes.size() * 48 + node_edges.size() * 24);
  std::unordered_map<std::string_view, std::string> short_ids;
  short_ids.reserve(nodes.size());
  std::string opaque;
  for (const GraphNode& node : nodes) {
    // The number is the count of ids mapped so far, so the first node is n0 and the next n1.
    std::string short_id = "n" + std::to_string(short_ids.size());
    // Seeds and sources are drawn as cylinders, `[("name")]`, and other kinds as boxes,
    // `["name"]`; the closing part below must use the same choice.
    const bool cylinder = node.kind == graph::NodeKind::Seed || node.kind == graph::NodeKind::Source;
    out += "  ";
    out += short_id;
    out += cylinder ? "[(\"" : "[\"";
    // Quotes would end the label; `%` is an entity, so that no `%%` opens a directive or comment.
    std::string buffer;
    // The name `50% "net"` comes out as `50#37; 'net'`.
    for (const char letter : label_safe(node.name, buffer)) {
      if (letter == '"') out += '\'';
      else if (letter == '%') out += "#37;";
      else out += letter;
    }
    out += cylinder ? "\")]\n" : "\"]\n";
    if (node.opaque) {
      if (!opaque.empty()) opaque += ',';
      opaque += short_id;
    }
    // The move must stay last, as the lines above still read `short_id`.
    short_ids.emplace(node.id, std::move(short_id));
  }
  for (const NodeEdge& edge : node_edges) {
    auto from = short_ids.find(edge.from);
    auto to = short_ids.find(edge.to);
    // A hand-made document may name a node it doesn't hold; such an edge has nothing to join.
    if (from == short_ids.end() || to == short_ids.end()) continue;
    out += "  ";
    out += from->second;
    // SQL edges are solid arrows, edges from any other source dotted ones.
    out += edge.via == EdgeSource::Sql ? " --> " : " -.-> ";
    out += to->second;
    out += '\n';
  }
  // Skipped when no node is opaque, as a `class` line needs at least one id. With n1 and n4 opaque
  // it reads `class n1,n4 opaque`.
  if (!opaque.empty()) {
    out += "  classDef opaque fill:#f6d7a7,stroke:#b07a2a\n  class ";
    out += opaque;
    out += " opaque\n";
  }
  return out;
}

// With columns, each node is a table with a row per column and the lines run between rows; without
// them, each node is its header alone and every node edge gives one line.
std::string GraphDocument::to_dot(bool with_columns) const {
  std::string out =
      "digraph lineage {\n"
      "  rankdir=LR;\n"
      "  node [shape=plaintext, fontname=\"Helvetica\"];\n"
      "  edge [color=\"#607080\"];\n";
  out.reserve(out.size() + nodes.size() * 180 + (with_columns ? column_edges.size() * 80 : node_edges.size() * 40));
  // (node, column) -> the last position of the column in the node's list.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> ports;
  const SafeIds ids(*this);
  for (const GraphNode& node : nodes) {
    out += "  ";
    append_dot_id(out, ids, node.id);
    out += " [label=<<table border=\"0\" cellborder=\"1\" cellspacing=\"0\"><tr><td bgcolor=\"";
    out += node.opaque ? "#f6d7a7" : "#dbe7f3";
    out += "\"><b>";
    append_escaped_xml(out, node.name);
    out += "</b></td></tr>";
    if (with_columns) {
      for (std::size_t position = 0; position < node.columns.size(); ++position) {
        // Ports are named by position, c0, c1 and so on, so a column name is never part of a port
        // and needs escaping only as text.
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
  // Shared by both modes, so a declared edge looks the same in each.
  auto declared_line = [&out, &ids](const NodeEdge& edge) {
    out += "  ";
    append_dot_id(out, ids, edge.from);
    out += " -> ";
    append_dot_id(out, ids, edge.to);
    out += " [style=dashed, tooltip=\"declared: how it is used is unknown\"];\n";
  };
  if (!with_columns) {
    for (const NodeEdge& edge : node_edges) {
      if (edge.via == EdgeSource::Declared) {
        declared_line(edge);
        continue;
      }
      out += "  ";
      append_dot_id(out, ids, edge.from);
      out += " -> ";
      append_dot_id(out, ids, edge.to);
      out += ";\n";
    }
  } else {
    auto port = [&](const Endpoint& endpoint) {
      // An endpoint without a column, or whose column the node doesn't list, gets no port, and the
      // line then meets the node as a whole. A column at position 2 adds `:c2` right after the
      // quoted id.
      if (!endpoint.column) return;
      auto found = ports.find({endpoint.node, *endpoint.column});
      if (found == ports.end()) return;
      out += ":c";
      out += std::to_string(found->second);
    };
    for (const ColumnEdge& edge : column_edges) {
      out += "  ";
      append_dot_id(out, ids, edge.from.node);
      port(edge.from);
      out += " -> ";
      append_dot_id(out, ids, edge.to.node);
      port(edge.to);
      out += is_direct(edge.kind) ? " [style=solid, tooltip=\"" : " [style=dashed, tooltip=\"";
      out += subtype(edge.kind);
      out += "\"];\n";
    }
    const Pairs pairs = column_pairs(*this);
    for (const NodeEdge& edge : node_edges) {
      // SQL node edges aren't drawn in this mode; the column edges above stand for them.
      if (declared_only(edge, pairs)) declared_line(edge);
    }
  }
  out += "}\n";
  return out;
}

}  // namespace nuv_lineage::exports
