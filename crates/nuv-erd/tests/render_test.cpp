/*
 * Fixes the exact text of the Mermaid and DOT renderers on small hand-built diagrams. The helpers
 * build entities, columns and relationships with everything else left at its default, and the
 * tables of cases pair each input with the output wanted in both formats. Identifiers come first,
 * because entity and edge lines both rely on them; column lines, relationship lines, dropped
 * relationships and control characters follow. Most checks compare the whole document, so a change
 * in spacing, order or the shared DOT head shows up in many tests at once.
 */
#include <nuv_erd/erd.hpp>

#include "render/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nuv_erd::Basis;
using nuv_erd::Cardinality;
using nuv_erd::Column;
using nuv_erd::Entity;
using nuv_erd::Erd;
using nuv_erd::Key;
using nuv_erd::Relationship;
namespace render = nuv_erd::render;

// The start of each DOT document, up to the first entity. Graphviz draws an arrowtail only when
// dir allows it, hence dir=both. The arrow shapes here are just defaults: the edge lines expected
// below set both ends themselves.
constexpr std::string_view k_dot_head =
    "digraph erd {\n"
    "  graph [rankdir=LR];\n"
    "  node [shape=plain, fontname=\"Helvetica\"];\n"
    "  edge [fontname=\"Helvetica\", fontsize=10, arrowhead=crow, arrowtail=tee, dir=both];\n";

constexpr std::string_view k_table_head = R"~(<table border="0" cellborder="1" cellspacing="0">)~";

Entity entity(std::string id, std::string name, std::vector<Column> columns = {}) {
  return Entity{.id = std::move(id), .name = std::move(name), .columns = std::move(columns)};
}

// The key flags belong to the column and are separate from the entity's primary_key, which carries
// the basis. A test of key marks therefore has to set both.
Column column(std::string name, std::optional<std::string> type = std::nullopt, bool primary = false,
              bool foreign = false) {
  return Column{.name = std::move(name), .data_type = std::move(type), .primary_key = primary, .foreign_key = foreign};
}

// The column lists come last so that most cases can use the defaults, customer_id pointing at id.
// The evidence stays empty.
Relationship link(std::string from, std::string to, Cardinality cardinality, bool optional, Basis basis,
                  std::vector<std::string> from_columns = {"customer_id"}, std::vector<std::string> to_columns = {"id"}) {
  return Relationship{std::move(from), std::move(from_columns), std::move(to), std::move(to_columns), cardinality,
                      optional, basis, {}};
}

// Inserts the name as it is, so callers pass text already escaped for an HTML-like label, such as
// "a&#65533;[2Jb". The table is left open for column rows, and the caller adds the closing tag.
std::string header_row(std::string_view name) {
  return std::string(k_table_head) + R"~(<tr><td bgcolor="#e8eef7"><b>)~" + std::string(name) + "</b></td></tr>";
}

TEST(ErdIdentifier, PlainIdentifierRule) {
  // One underscore replaces each character, not each byte: the two bytes of é and the three of the
  // arrow give one each, while the invalid bytes FF and FE count separately, giving "a__". A
  // leading digit is kept behind an added underscore, and empty text becomes "_" so that an
  // identifier is never empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"stg orders", "stg_orders"}, {"varchar(255)", "varchar_255_"}, {"2023_sales", "_2023_sales"}, {"", "_"},
      {"caf\xC3\xA9", "caf_"},       {"\xE2\x86\x92x", "_x"},          {"a\xFF\xFE", "a__"},        {"Ab9", "Ab9"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(render::identifier(text), want) << text;
}

TEST(ErdIdentifier, TableOfIdentifiers) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> entities;  // id, name
    std::vector<std::string> mermaid;
    std::vector<std::string> dot;
  };
  // Entities are served in order and the first to claim an identifier keeps it. In the third case
  // "stg-orders" finds both stg_orders and stg_orders_2 taken and becomes stg_orders_3. In the
  // fourth it takes stg_orders_2 first, so the entity really named that becomes stg_orders_2_2.
  // Exactly equal names are different: both entities use their ids, the first one included. The
  // keyword underscore is added before the clash is checked, so in DOT "node" after "node_"
  // becomes "node__2".
  const Case cases[] = {
      {"a shared name falls back to the ids",
       {{"model.a.orders", "orders"}, {"model.b.orders", "orders"}},
       {"model_a_orders", "model_b_orders"},
       {"model_a_orders", "model_b_orders"}},
      {"repeats are numbered",
       {{"m.1", "stg orders"}, {"m.2", "stg-orders"}, {"m.3", "stg.orders"}},
       {"stg_orders", "stg_orders_2", "stg_orders_3"},
       {"stg_orders", "stg_orders_2", "stg_orders_3"}},
      {"a numbered repeat skips an identifier another entity has",
       {{"m.1", "stg orders"}, {"m.2", "stg_orders_2"}, {"m.3", "stg-orders"}, {"m.4", "stg_orders"}},
       {"stg_orders", "stg_orders_2", "stg_orders_3", "stg_orders_4"},
       {"stg_orders", "stg_orders_2", "stg_orders_3", "stg_orders_4"}},
      {"a repeat whose number another entity holds by name",
       {{"m.1", "stg orders"}, {"m.2", "stg-orders"}, {"m.3", "stg_orders_2"}},
       {"stg_orders", "stg_orders_2", "stg_orders_2_2"},
       {"stg_orders", "stg_orders_2", "stg_orders_2_2"}},
      {"DOT keywords in any case get an underscore in DOT only",
       {{"m.1", "node"}, {"m.2", "Graph"}, {"m.3", "EDGE"}, {"m.4", "digraph"}, {"m.5", "SubGraph"}, {"m.6", "strict"},
        {"m.7", "nodes"}},
       {"node", "Graph", "EDGE", "digraph", "SubGraph", "strict", "nodes"},
       {"node_", "Graph_", "EDGE_", "digraph_", "SubGraph_", "strict_", "nodes"}},
      {"Mermaid keywords in any case get an underscore in Mermaid only",
       {{"m.1", "class"}, {"m.2", "Style"}, {"m.3", "TO"}, {"m.4", "u"}, {"m.5", "one"}, {"m.6", "many"},
        {"m.7", "erdiagram"}, {"m.8", "classDef"}, {"m.9", "accTitle"}, {"m.10", "accDescr"}, {"m.11", "to_x"}},
       {"class_", "Style_", "TO_", "u_", "one_", "many_", "erdiagram_", "classDef_", "accTitle_", "accDescr_", "to_x"},
       {"class", "Style", "TO", "u", "one", "many", "erdiagram", "classDef", "accTitle", "accDescr", "to_x"}},
      {"a keyword with an underscore meets the same name",
       {{"m.1", "node_"}, {"m.2", "node"}},
       {"node_", "node"},
       {"node_", "node__2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Erd erd;
    for (const auto& [id, name] : c.entities) erd.entities.push_back(entity(id, name));
    // Both dialects are computed from the same diagram, because their keyword lists differ: "node"
    // changes only in DOT and "class" only in Mermaid.
    const auto mermaid = render::identifiers(erd, render::Dialect::Mermaid);
    const auto dot = render::identifiers(erd, render::Dialect::Dot);
    std::vector<std::string> got_mermaid, got_dot;
    // The result is looked up by entity id, so it is read back in diagram order to line up with
    // the expected lists. A missing id makes at() throw, which fails the test.
    for (const Entity& kept : erd.entities) {
      got_mermaid.push_back(mermaid.at(kept.id));
      got_dot.push_back(dot.at(kept.id));
    }
    EXPECT_EQ(got_mermaid, c.mermaid);
    EXPECT_EQ(got_dot, c.dot);
  }
}

// The Mermaid and DOT texts end with a newline and the JSON text does not.
TEST(ErdRender, EmptyDiagram) {
  EXPECT_EQ(Erd{}.to_mermaid(), "erDiagram\n");
  EXPECT_EQ(Erd{}.to_dot(), std::string(k_dot_head) + "}\n");
  EXPECT_EQ(Erd{}.to_json(), "{\n  \"schema_version\": 1,\n  \"entities\": [],\n  \"relationships\": [],\n"
                             "  \"diagnostics\": []\n}");
}

// An entity with no columns still gets its braces in Mermaid and a table holding only the header
// row in DOT, so it stays visible.
TEST(ErdRender, EntityWithoutColumns) {
  Erd erd;
  erd.entities = {entity("model.p.bare", "bare")};
  EXPECT_EQ(erd.to_mermaid(), "erDiagram\n    bare {\n    }\n");
  EXPECT_EQ(erd.to_dot(), std::string(k_dot_head) + "  bare [label=<" + header_row("bare") + "</table>>];\n}\n");
}

TEST(ErdRender, ColumnLinesAndKeyMarks) {
  struct Case {
    std::string_view name;
    // Empty means the entity has no primary key at all.
    std::optional<Basis> key_basis;  // of the entity's primary key
    Column column;
    std::string_view mermaid;  // the column's line
    std::string_view dot;      // the column's cell
  };
  // Mermaid names the basis of a key in a quoted note unless it is declared, while DOT marks only
  // an inferred key, with "PK?". A missing type and an empty one look the same: Mermaid needs a
  // type word and gets "unknown", DOT shows nothing. For the name a<b&"c' Mermaid turns each of
  // the four marks into an underscore, giving a_b__c_, whereas DOT escapes all but the single
  // quote. The words pk and Uk gain an underscore in Mermaid, where they would read as key marks.
  const Case cases[] = {
      {"no type", std::nullopt, column("note"), "        unknown note", "note"},
      {"empty type", std::nullopt, column("note", ""), "        unknown note", "note"},
      {"empty type in a key", Basis::Declared, column("id", "", true), "        unknown id PK",
       R"~(<u>id</u> <font color="#666666">PK</font>)~"},
      {"typed", std::nullopt, column("name", "varchar(255)"), "        varchar_255_ name",
       R"~(name <font color="#666666">varchar(255)</font>)~"},
      {"declared key", Basis::Declared, column("id", "int", true), "        int id PK",
       R"~(<u>id</u> <font color="#666666">int PK</font>)~"},
      {"tested key", Basis::Tested, column("id", "int", true), R"~(        int id PK "tested key")~",
       R"~(<u>id</u> <font color="#666666">int PK</font>)~"},
      {"joined key", Basis::Joined, column("id", std::nullopt, true), R"~(        unknown id PK "joined key")~",
       R"~(<u>id</u> <font color="#666666">PK</font>)~"},
      {"inferred key", Basis::Inferred, column("id", std::nullopt, true), R"~(        unknown id PK "inferred key")~",
       R"~(<u>id</u> <font color="#666666">PK?</font>)~"},
      {"key and reference", Basis::Declared, column("id", "int", true, true), "        int id PK, FK",
       R"~(<u>id</u> <font color="#666666">int PK FK</font>)~"},
      {"reference only", Basis::Tested, column("customer_id", "int", false, true), "        int customer_id FK",
       R"~(customer_id <font color="#666666">int FK</font>)~"},
      {"key marks as a type or a name", std::nullopt, column("pk", "Uk"), "        Uk_ pk_",
       R"~(pk <font color="#666666">Uk</font>)~"},
      {"markup in names", std::nullopt, column("a<b&\"c'", "x>y"), "        x_y a_b__c_",
       R"~(a&lt;b&amp;&quot;c' <font color="#666666">x&gt;y</font>)~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Erd erd;
    Entity table = entity("model.p.t", "t", {c.column});
    // The key names "id" in each case that has one, so in "reference only" the customer_id column
    // is outside the key and must show FK alone, whatever the key's basis.
    if (c.key_basis) table.primary_key = Key{{"id"}, *c.key_basis, {}};
    erd.entities = {table};
    EXPECT_EQ(erd.to_mermaid(), "erDiagram\n    t {\n" + std::string(c.mermaid) + "\n    }\n");
    // The cell text is wrapped here, so each case states only what differs from one column to the
    // next.
    EXPECT_EQ(erd.to_dot(), std::string(k_dot_head) + "  t [label=<" + header_row("t") + R"~(<tr><td align="left">)~" +
                                std::string(c.dot) + "</td></tr></table>>];\n}\n");
  }
}

TEST(ErdRender, RelationshipLines) {
  struct Case {
    std::string_view name;
    Relationship relationship;
    std::string_view mermaid;
    std::string_view dot;
  };
  // In Mermaid the left end shows the referring side, "}o" for many and "|o" for one, and the
  // right end is "o|" when optional and "||" when required. Unknown cardinality gives "}o--o{"
  // whatever the optional flag says, and an inferred link is dotted. DOT draws optional and
  // required alike, but states the basis in each label and both column lists, where Mermaid gives
  // only the referring columns and notes just joined and inferred. In labels a double quote
  // becomes a single one and a backslash is doubled, so c\d is written c\\d.
  const Case cases[] = {
      {"many to one, optional, joined", link("model.p.orders", "model.p.customers", Cardinality::ManyToOne, true, Basis::Joined),
       R"~(    orders }o--o| customers : "customer_id (joined)")~",
       R"~(  orders -> customers [label="customer_id → id (joined)", arrowhead=tee, arrowtail=crow];)~"},
      {"many to one, required, tested", link("model.p.orders", "model.p.customers", Cardinality::ManyToOne, false, Basis::Tested),
       R"~(    orders }o--|| customers : "customer_id")~",
       R"~(  orders -> customers [label="customer_id → id (tested)", arrowhead=tee, arrowtail=crow];)~"},
      {"one to one, declared", link("model.p.orders", "model.p.customers", Cardinality::OneToOne, false, Basis::Declared),
       R"~(    orders |o--|| customers : "customer_id")~",
       R"~(  orders -> customers [label="customer_id → id (declared)", arrowhead=tee, arrowtail=tee];)~"},
      {"unknown ignores optional", link("model.p.orders", "model.p.customers", Cardinality::Unknown, false, Basis::Tested),
       R"~(    orders }o--o{ customers : "customer_id")~",
       R"~(  orders -> customers [label="customer_id → id (tested, cardinality unknown)", arrowhead=tee, arrowtail=crow];)~"},
      {"inferred and unknown", link("model.p.orders", "model.p.customers", Cardinality::Unknown, true, Basis::Inferred),
       R"~(    orders }o..o{ customers : "customer_id (inferred)")~",
       R"~(  orders -> customers [label="customer_id → id (inferred, cardinality unknown)", arrowhead=tee, arrowtail=crow, style=dashed];)~"},
      {"inferred one to one", link("model.p.orders", "model.p.customers", Cardinality::OneToOne, true, Basis::Inferred),
       R"~(    orders |o..o| customers : "customer_id (inferred)")~",
       R"~(  orders -> customers [label="customer_id → id (inferred)", arrowhead=tee, arrowtail=tee, style=dashed];)~"},
      {"several columns, quotes and backslashes",
       link("model.p.orders", "model.p.customers", Cardinality::ManyToOne, true, Basis::Tested, {"a\"b", "c\\d"}, {"x", "y"}),
       R"~(    orders }o--o| customers : "a'b, c\\d")~",
       R"~(  orders -> customers [label="a'b, c\\d → x, y (tested)", arrowhead=tee, arrowtail=crow];)~"},
      {"a reference to itself", link("model.p.orders", "model.p.orders", Cardinality::ManyToOne, true, Basis::Tested),
       R"~(    orders }o--o| orders : "customer_id")~",
       R"~(  orders -> orders [label="customer_id → id (tested)", arrowhead=tee, arrowtail=crow];)~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Erd erd;
    // Both entities are present in each case, so no relationship is dropped for a missing end; in
    // the self-reference case customers simply has no edge.
    erd.entities = {entity("model.p.orders", "orders"), entity("model.p.customers", "customers")};
    erd.relationships = {c.relationship};
    EXPECT_EQ(erd.to_mermaid(),
              "erDiagram\n    orders {\n    }\n    customers {\n    }\n" + std::string(c.mermaid) + "\n");
    EXPECT_EQ(erd.to_dot(), std::string(k_dot_head) + "  orders [label=<" + header_row("orders") + "</table>>];\n" +
                                "  customers [label=<" + header_row("customers") + "</table>>];\n" +
                                std::string(c.dot) + "\n}\n");
  }
}

// Graphviz creates a node for any name it first meets in an edge, so writing this line would draw
// an entity the diagram does not hold. Both renderers drop the relationship and keep the entity
// that is present.
TEST(ErdRender, RelationshipToAnEntityOutsideTheDiagramIsLeftOut) {
  Erd erd;
  erd.entities = {entity("model.p.orders", "orders")};
  erd.relationships = {link("model.p.orders", "model.p.gone", Cardinality::ManyToOne, true, Basis::Tested)};
  EXPECT_EQ(erd.to_mermaid(), "erDiagram\n    orders {\n    }\n");
  EXPECT_EQ(erd.to_dot(), std::string(k_dot_head) + "  orders [label=<" + header_row("orders") + "</table>>];\n}\n");
}

TEST(ErdRender, ControlCharactersNeverReachTheText) {
  Erd erd;
  // The inputs cover an escape sequence, a newline, a bell, DEL, the two-byte C1 control C2 9B
  // and, in the relationship, a byte that is not valid UTF-8.
  erd.entities = {entity("model.p.a", "a\x1b[2Jb", {column("c\x1b\n", "t\x07", false, true), column("ok\xC2\x9B")}),
                  entity("model.p.b", "b\x7f")};
  erd.relationships = {link("model.p.a", "model.p.b", Cardinality::ManyToOne, true, Basis::Tested, {"c\x1b\n"}, {"i\xFF"})};
  // In identifiers the escape byte and the bracket each become an underscore, so the first name
  // reads a__2Jb. The quoted label instead shows one U+FFFD per control character, giving two
  // after the c.
  EXPECT_EQ(erd.to_mermaid(),
            "erDiagram\n"
            "    a__2Jb {\n"
            "        t_ c__ FK\n"
            "        unknown ok_\n"
            "    }\n"
            "    b_ {\n"
            "    }\n"
            "    a__2Jb }o--o| b_ : \"c\uFFFD\uFFFD\"\n");
  // HTML-like labels carry the replacement as the numeric reference &#65533;, which is U+FFFD in
  // decimal, while the quoted edge label holds the character itself. The C1 control and the
  // invalid byte each yield a single replacement.
  EXPECT_EQ(erd.to_dot(),
            std::string(k_dot_head) + "  a__2Jb [label=<" + header_row("a&#65533;[2Jb") +
                R"~(<tr><td align="left">c&#65533;&#65533; <font color="#666666">t&#65533; FK</font></td></tr>)~"
                R"~(<tr><td align="left">ok&#65533;</td></tr></table>>];)~"
                "\n  b_ [label=<" +
                header_row("b&#65533;") + "</table>>];\n" +
                "  a__2Jb -> b_ [label=\"c\uFFFD\uFFFD \u2192 i\uFFFD (tested)\", arrowhead=tee, arrowtail=crow];\n}\n");
  // JSON keeps the names, escaped.
  EXPECT_NE(erd.to_json().find(R"~("name": "a\u001b[2Jb")~"), std::string::npos);
  // The two bytes C2 9B are escaped as the one code point they encode, U+009B.
  EXPECT_NE(erd.to_json().find(R"~("name": "ok\u009b")~"), std::string::npos);
}

// The rewritten identifier has to appear both where the entity is defined and at the edge ends, or
// the edge would not refer to it. The header row keeps the name as given, so a reader still sees
// "node" and not "node_".
TEST(ErdRender, DotKeywordsInEntityAndEdgeLines) {
  Erd erd;
  erd.entities = {entity("model.p.node", "node"), entity("model.p.graph", "Graph")};
  erd.relationships = {link("model.p.node", "model.p.graph", Cardinality::ManyToOne, true, Basis::Tested)};
  EXPECT_EQ(erd.to_dot(), std::string(k_dot_head) + "  node_ [label=<" + header_row("node") + "</table>>];\n" +
                              "  Graph_ [label=<" + header_row("Graph") + "</table>>];\n" +
                              "  node_ -> Graph_ [label=\"customer_id \u2192 id (tested)\", arrowhead=tee, arrowtail=crow];\n}\n");
  EXPECT_EQ(erd.to_mermaid(), "erDiagram\n    node {\n    }\n    Graph {\n    }\n    node }o--o| Graph : \"customer_id\"\n");
}

}  // namespace
