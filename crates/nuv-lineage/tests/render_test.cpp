/*
 * Checks the texts a GraphDocument can be written as: JSON in pretty, compact and page form,
 * GraphML, Mermaid, and DOT with or without columns. Three hand-built documents run through a
 * table of renderers and are compared with golden files. The remaining tests pin down what the
 * goldens would show less plainly: the exact empty texts, agreement between the JSON forms,
 * escaping in each format, and column endpoints that no node lists.
 */
#include <nuv_lineage/exports/graph_document.hpp>

#include "lineage_fixtures.hpp"

#include <nuv_testing/golden_file.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

namespace nuv_lineage::exports {
namespace {

using namespace lineage_test;

// Layer, confidence, diagnostics and links keep their defaults; tests that need them set them on
// the finished document.
GraphNode graph_node(std::string id, std::string name, NodeKind kind, std::vector<std::string> columns, bool opaque = false) {
  GraphNode node;
  // The relation is built before id is moved into the node. For id "A" it is "main.A".
  node.relation = "main." + id;
  node.id = std::move(id);
  node.name = std::move(name);
  node.kind = kind;
  node.columns = std::move(columns);
  node.opaque = opaque;
  return node;
}

// Without a column the endpoint is the node itself, as for a row input, which affects whole rows
// and not one column.
Endpoint at(std::string node, std::optional<std::string> column = std::nullopt) { return {std::move(node), std::move(column)}; }

// Two nodes, A with columns x and y and B with z, and one column edge from A's x to B's z.
GraphDocument two_nodes() {
  GraphDocument document;
  document.nodes = {graph_node("A", "a", NodeKind::Model, {"x", "y"}), graph_node("B", "b", NodeKind::Model, {"z"})};
  // The node edge covers the same pair of nodes as the column edge, so renderers are tested on a
  // pair linked at both levels.
  document.node_edges = {{"A", "B", EdgeSource::Sql}};
  document.column_edges = {{at("A", "x"), at("B", "z"), k_identity}};
  return document;
}

// Every kind of node and edge: a seed and a source as cylinders, an opaque model and snapshot,
// a row input, a declared edge hidden by a column edge, a declared-only edge and an SQL edge
// without column edges.
GraphDocument every_kind() {
  GraphDocument document;
  // The nodes are listed by id, and orders comes first; the lines below that set nodes[0] depend
  // on this order.
  document.nodes = {
      graph_node("model.p.orders", "orders", NodeKind::Model, {"id", "amount"}, true),
      graph_node("seed.p.raw", "raw", NodeKind::Seed, {"id", "amount", "status"}),
      graph_node("snapshot.p.snap", "snap", NodeKind::Snapshot, {"id"}),
      graph_node("source.p.ext", "ext", NodeKind::Source, {}, true),
  };
  // A column edge also joins raw and orders, but none joins raw and snap, so the first two
  // declared edges are expected to be drawn differently.
  document.node_edges = {
      {"seed.p.raw", "model.p.orders", EdgeSource::Declared},
      {"seed.p.raw", "snapshot.p.snap", EdgeSource::Declared},
      {"source.p.ext", "model.p.orders", EdgeSource::Sql},
  };
  document.column_edges = {
      {at("seed.p.raw", "amount"), at("model.p.orders", "amount"), k_aggregation},
      {at("seed.p.raw", "id"), at("model.p.orders", "id"), k_identity},
      {at("seed.p.raw", "status"), at("model.p.orders"), k_group_by},
  };
  // One node gets the values that graph_node leaves at their defaults, so the goldens show both
  // the set and the unset form.
  document.nodes[0].layer = 1;
  document.nodes[0].confidence = nuv_sdk::contracts::sql_lineage::Confidence::Exact;
  document.nodes[0].diagnostics = {"note one"};
  return document;
}

struct Rendered {
  std::string name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; one with
  // a capture would not convert.
  std::string (*render)(const GraphDocument&);
};

// The names double as the endings of the golden files. The JSON writers end at the closing brace,
// so a newline is added here to finish the file, while the other formats bring their own.
const std::vector<Rendered> k_renderings = {
    {"json", [](const GraphDocument& document) { return document.to_pretty_json() + "\n"; }},
    {"compact.json", [](const GraphDocument& document) {
       std::string out;
       document.append_compact_json(out);
       return out + "\n";
     }},
    {"graphml", [](const GraphDocument& document) { return document.to_graphml(); }},
    {"mmd", [](const GraphDocument& document) { return document.to_mermaid(); }},
    {"dot", [](const GraphDocument& document) { return document.to_dot(false); }},
    {"columns.dot", [](const GraphDocument& document) { return document.to_dot(true); }},
};

TEST(GraphDocumentTexts, Golden) {
  const std::vector<std::pair<std::string, GraphDocument>> documents = {
      {"empty", GraphDocument{}}, {"two_nodes", two_nodes()}, {"every_kind", every_kind()}};
  for (const auto& [label, document] : documents) {
    for (const Rendered& rendering : k_renderings) {
      SCOPED_TRACE(label + "." + rendering.name);
      // Three documents and six renderings make 18 files, for example
      // exports/two_nodes.columns.dot.
      nuv_testing::expect_golden("exports/" + label + "." + rendering.name, rendering.render(document));
    }
  }
}

TEST(GraphDocumentTexts, EmptyDocumentExactly) {
  const GraphDocument empty;
  // The lists are written even when empty, so a reader of the JSON finds the same four keys in any
  // case.
  EXPECT_EQ(empty.to_pretty_json(), "{\n  \"schema_version\": 1,\n  \"nodes\": [],\n  \"node_edges\": [],\n  \"column_edges\": []\n}");
  EXPECT_EQ(empty.to_mermaid(), "flowchart LR\n");
  EXPECT_EQ(empty.to_dot(true),
            "digraph lineage {\n  rankdir=LR;\n  node [shape=plaintext, fontname=\"Helvetica\"];\n  edge [color=\"#607080\"];\n}\n");
  // The starting text must survive, which shows that the writer appends to the string and does not
  // replace it.
  std::string compact = "prefix:";
  empty.append_compact_json(compact);
  EXPECT_EQ(compact, R"(prefix:{"schema_version":1,"nodes":[],"node_edges":[],"column_edges":[]})");
}

TEST(GraphDocumentTexts, JsonFormsAgree) {
  GraphDocument document = every_kind();
  // The name mixes characters JSON must escape with a tag and a letter outside ASCII, so parsing
  // it back tests the escaping as well as the layout.
  document.nodes[1].name = "quote \" back \\ line\nfeed <script> é";
  // Both link fields are set on this one node, so that the key list further down can show where
  // they are placed.
  document.nodes[2].links.relation_url = "https://example.test/snap";
  document.nodes[2].links.relation_url_unavailable = "no link";
  std::string compact;
  document.append_compact_json(compact);
  const auto from_compact = nuv_core::json::parse(compact);
  const auto from_pretty = nuv_core::json::parse(document.to_pretty_json());
  // Both parses must succeed before either result is dereferenced.
  ASSERT_TRUE(from_compact && from_pretty);
  EXPECT_EQ(*from_compact, *from_pretty);
  const nuv_core::json::Value tree = document.to_json_value();
  // The tree and the direct writer are two routes to the same text, so key order and number format
  // must match too, not just the parsed value.
  EXPECT_EQ(nuv_core::json::to_compact(tree), compact);

  const nuv_core::json::Array& nodes = *tree.find("nodes")->as_array();
  EXPECT_EQ(*nodes[1].find("name")->as_string(), document.nodes[1].name);
  std::vector<std::string> keys;
  for (const auto& member : nodes[2].as_object()->members()) keys.push_back(member.key.str());
  // The two links come after the nine keys that a node without links has.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "relation", "columns", "confidence", "opaque",
                                            "diagnostics", "layer", "relation_url", "relation_url_unavailable"}));
  // This node has no links, and their keys are left out rather than written as null.
  EXPECT_EQ(nodes[0].as_object()->size(), 9u);
  // A missing confidence, by contrast, keeps its key and holds null.
  EXPECT_TRUE(nodes[1].find("confidence")->is_null());

  // The page form: every "<" as \u003c, the same value.
  std::string page;
  document.append_page_json(page);
  EXPECT_EQ(page.find('<'), std::string::npos);
  EXPECT_NE(page.find(R"(\u003cscript>)"), std::string::npos);
  EXPECT_EQ(*nuv_core::json::parse(page), *from_compact);
}

TEST(GraphDocumentTexts, EscapingPerFormat) {
  GraphDocument document;
  // The id ends in a backslash, which would swallow the closing quote in DOT if it were not
  // doubled. The column names bring in angle brackets and two control characters.
  document.nodes = {graph_node("model.p.\"a\\", "say \"hi\" & <b>", NodeKind::Model, {"c<1>", "bell\x07tab\t"}),
                    graph_node("model.p.b\" URL=\"javascript:x", "b", NodeKind::Source, {})};
  document.node_edges = {{"model.p.\"a\\", "model.p.b\" URL=\"javascript:x", EdgeSource::Declared}};
  const std::string mermaid = document.to_mermaid();
  // Mermaid labels get single quotes in place of double ones, and the tag stays as it is. Nodes
  // are called n0, n1 and so on, so the awkward ids need no escaping here.
  EXPECT_NE(mermaid.find("  n0[\"say 'hi' & <b>\"]\n"), std::string::npos) << mermaid;

  const std::string dot = document.to_dot(true);
  // Inside a quoted DOT name the quote and the backslash each get a backslash in front.
  EXPECT_NE(dot.find(R"(  "model.p.\"a\\" [label=<)"), std::string::npos) << dot;
  // The label is HTML-like, so its text takes entities instead of backslashes; the outer b tags
  // are the renderer's own.
  EXPECT_NE(dot.find("<b>say &quot;hi&quot; &amp; &lt;b&gt;</b>"), std::string::npos) << dot;
  EXPECT_NE(dot.find("\">c&lt;1&gt;</td>"), std::string::npos) << dot;
  // The bytes EF BF BD are U+FFFD in UTF-8. The bell and the tab are each replaced by one.
  EXPECT_NE(dot.find("\">bell\xEF\xBF\xBDtab\xEF\xBF\xBD</td>"), std::string::npos) << dot;
  // With its quote escaped, the URL text stays part of the node name and does not become an
  // attribute.
  EXPECT_NE(dot.find(R"(  "model.p.\"a\\" -> "model.p.b\" URL=\"javascript:x" [style=dashed)"), std::string::npos) << dot;

  const std::string graphml = document.to_graphml();
  // A column's GraphML id is the node id, "#" and the column name. The expected text changes from
  // a raw to an ordinary literal because \x escapes are not read in raw ones.
  EXPECT_NE(graphml.find(R"(<node id="model.p.&quot;a\#bell)"
                         "\xEF\xBF\xBD"
                         "tab\xEF\xBF\xBD\">"),
            std::string::npos)
      << graphml;
  // The input is taken as plain text, so "&amp;" is escaped once more to "&amp;amp;". The single
  // quote and the non-ASCII letter pass through, while the three control characters are replaced.
  EXPECT_EQ(escape_xml("&amp; <> \" ' \x01\x1f\x7f é"),
            "&amp;amp; &lt;&gt; &quot; ' \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD é");
}

TEST(GraphDocumentTexts, GraphmlDeclaresEveryColumnEndpointOnce) {
  GraphDocument document;
  // A lists x twice; the edges use A.w and B.v, which no list names, and A.x again.
  document.nodes = {graph_node("A", "a", NodeKind::Model, {"x", "x"}), graph_node("B", "b", NodeKind::Model, {"z"})};
  // The first edge uses two unlisted columns and the second two listed ones, so both kinds of
  // endpoint appear in one document.
  document.column_edges = {{at("A", "w"), at("B", "v"), k_identity}, {at("A", "x"), at("B", "z"), k_identity}};
  const std::string graphml = document.to_graphml();
  // The part before the graph element is cut off, leaving the comparison to nodes and edges.
  const std::string body = graphml.substr(graphml.find("  <graph"));
  // Listed columns come first under their node, then those known just from edges, so w follows x.
  // Edge numbers run on through both kinds of edge: e0 to e3 join nodes to their columns, and e4
  // and e5 are the lineage edges.
  EXPECT_EQ(body,
            "  <graph id=\"lineage\" edgedefault=\"directed\">\n"
            "    <node id=\"A\"><data key=\"label\">a</data><data key=\"type\">model</data><data key=\"relation\">main.A</data></node>\n"
            "    <node id=\"A#x\"><data key=\"label\">x</data><data key=\"type\">column</data></node>\n"
            "    <edge id=\"e0\" source=\"A\" target=\"A#x\"><data key=\"edge\">contains</data></edge>\n"
            "    <node id=\"A#w\"><data key=\"label\">w</data><data key=\"type\">column</data></node>\n"
            "    <edge id=\"e1\" source=\"A\" target=\"A#w\"><data key=\"edge\">contains</data></edge>\n"
            "    <node id=\"B\"><data key=\"label\">b</data><data key=\"type\">model</data><data key=\"relation\">main.B</data></node>\n"
            "    <node id=\"B#z\"><data key=\"label\">z</data><data key=\"type\">column</data></node>\n"
            "    <edge id=\"e2\" source=\"B\" target=\"B#z\"><data key=\"edge\">contains</data></edge>\n"
            "    <node id=\"B#v\"><data key=\"label\">v</data><data key=\"type\">column</data></node>\n"
            "    <edge id=\"e3\" source=\"B\" target=\"B#v\"><data key=\"edge\">contains</data></edge>\n"
            "    <edge id=\"e4\" source=\"A#w\" target=\"B#v\"><data key=\"edge\">direct</data><data key=\"subtype\">identity</data></edge>\n"
            "    <edge id=\"e5\" source=\"A#x\" target=\"B#z\"><data key=\"edge\">direct</data><data key=\"subtype\">identity</data></edge>\n"
            "  </graph>\n"
            "</graphml>\n");
  // DOT keeps every listed row and, for a name listed twice, ports the last one; an unlisted
  // column has no port.
  const std::string dot = document.to_dot(true);
  // Neither w nor v has a row to attach to, so this edge runs between the nodes themselves.
  EXPECT_NE(dot.find("  \"A\" -> \"B\" [style=solid"), std::string::npos) << dot;
  // Rows are numbered from 0. A lists x in rows 0 and 1, so the port is c1, and z is the single
  // row of B, so its port is c0.
  EXPECT_NE(dot.find("  \"A\":c1 -> \"B\":c0 [style=solid, tooltip=\"identity\"];\n"), std::string::npos) << dot;
}

}  // namespace
}  // namespace nuv_lineage::exports
