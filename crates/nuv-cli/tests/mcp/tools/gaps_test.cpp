// The suggestions of the test-gap tool over a small diagram and column graph.

#include "commands/mcp/tools/handlers.hpp"

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace mcp_tools = nuv_cli::commands::mcp_tools;
using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::IndirectKind;
using nuv_core::lineage::RelationName;

// Nodes and column references both get their relation here, so the same table name gives the same
// relation on both sides.
RelationName gaps_relation(std::string table) {
  return RelationName::make({"main", std::move(table)}).value();
}

// The node carries no columns or parents; its lineage holds just the joined columns given. An
// empty list still gives it a lineage, one without row inputs.
nuv_lineage::graph::NodeLineage gaps_node(std::string id, std::string table, std::vector<ColumnRef> joins) {
  nuv_lineage::graph::NodeLineage node{.name = std::move(id), .relation = gaps_relation(std::move(table)), .columns = {}, .parent_relations = {}, .lineage = {}, .cache_key = {}};
  nuv_sdk::contracts::sql_lineage::QueryLineage lineage;
  // A row input of kind Join is what makes a column count as joined on, which the not-null
  // suggestion is built from.
  for (ColumnRef& column : joins) lineage.row_inputs.insert({std::move(column), IndirectKind::Join});
  // The node shares its lineage as const, so the row inputs have to be filled in before this
  // point.
  node.lineage = std::make_shared<const nuv_sdk::contracts::sql_lineage::QueryLineage>(std::move(lineage));
  return node;
}

struct GapsFixture {
  nuv_erd::Erd erd;
  nuv_lineage::graph::ColumnGraph graph;
};

// Each part of the diagram and graph either leads to one of the five expected suggestions or must
// lead to none. Changing an entity, key, relationship or join here shifts the indices that the
// tests use.
GapsFixture gaps_fixture() {
  nuv_erd::Erd erd;
  nuv_erd::Entity customers{.id = "model.shop.customers", .name = "customers"};
  // The not-null flag on `customer_id` keeps the join on it from being reported. `email` has no
  // such flag, which makes its tested unique key one that may hold nulls.
  customers.columns = {{.name = "customer_id", .not_null = true}, {.name = "email"}, {.name = "code"}};
  // An inferred basis means that no test backs the key, so it gives the first suggestion. Of the
  // two tested unique keys below, `email` gives the second, while the pair of `code` and `email`
  // gives none.
  customers.primary_key = nuv_erd::Key{.columns = {"customer_id"}, .basis = nuv_erd::Basis::Inferred, .evidence = {}};
  customers.unique_keys = {{.columns = {"email"}, .basis = nuv_erd::Basis::Tested, .evidence = {}},
                           {.columns = {"code", "email"}, .basis = nuv_erd::Basis::Tested, .evidence = {}}};
  nuv_erd::Entity orders{.id = "model.shop.orders", .name = "orders"};
  orders.columns = {{.name = "order_id"}, {.name = "customer_id"}, {.name = "person_id"}, {.name = "status"}};
  // The dotted name is shown as it is in the reason, `raw.people.id`, but the snippet has to split
  // it into source('raw', 'people').
  nuv_erd::Entity people{.id = "source.shop.raw.people", .name = "raw.people", .kind = nuv_erd::EntityKind::Source};
  people.columns = {{.name = "id"}};
  erd.entities = {customers, orders, people};
  // The first two are inferred between known entities and give one suggestion each. The third
  // points at a model that isn't among the entities, and the fourth is already tested, so neither
  // adds one.
  erd.relationships = {
      {.from = "model.shop.orders", .from_columns = {"customer_id"}, .to = "model.shop.customers",
       .to_columns = {"customer_id"}, .basis = nuv_erd::Basis::Inferred},
      {.from = "model.shop.orders", .from_columns = {"person_id"}, .to = "source.shop.raw.people", .to_columns = {"id"},
       .basis = nuv_erd::Basis::Inferred},
      {.from = "model.shop.orders", .from_columns = {"x"}, .to = "model.shop.gone", .to_columns = {"id"},
       .basis = nuv_erd::Basis::Inferred},
      {.from = "model.shop.orders", .from_columns = {"customer_id"}, .to = "model.shop.customers",
       .to_columns = {"customer_id"}, .basis = nuv_erd::Basis::Tested, .evidence = {}},
  };
  nuv_lineage::graph::ColumnGraph::Nodes nodes;
  // The upper-case spelling differs from the diagram's `customer_id` on purpose: the two must be
  // matched without regard to case, or the join would be reported as a sixth suggestion.
  const ColumnRef customer_key{gaps_relation("customers"), "CUSTOMER_ID"};
  const ColumnRef status{gaps_relation("orders"), "status"};
  nodes.emplace("model.shop.customers", gaps_node("model.shop.customers", "customers", {}));
  nodes.emplace("model.shop.orders", gaps_node("model.shop.orders", "orders", {}));
  // `payments` and `returns` exist in the graph but not in the diagram. Both join on `status`, so
  // its one suggestion names the two of them, as in "joined on in payments, returns".
  nodes.emplace("model.shop.payments", gaps_node("model.shop.payments", "payments", {customer_key, status}));
  nodes.emplace("model.shop.returns", gaps_node("model.shop.returns", "returns", {status}));
  return GapsFixture{std::move(erd), nuv_lineage::graph::ColumnGraph::from_nodes(std::move(nodes))};
}

// Keeps what follows the last dot, so `model.shop.payments` becomes `payments`. Without a dot,
// rfind gives npos, adding one wraps to 0, and the whole id is kept.
std::string gaps_short(std::string_view id) {
  return std::string(id.substr(id.rfind('.') + 1));
}

// Every suggestion must hold `key` as a string, since the lookup is dereferenced unchecked. The
// order of the suggestions is kept.
std::vector<std::string> gaps_lines(const nuv_core::json::Array& suggestions, std::string_view key) {
  std::vector<std::string> lines;
  for (const nuv_core::json::Value& found : suggestions) lines.emplace_back(found.find(key)->as_string()->view());
  return lines;
}

// The whole list is compared, so this pins the order of the kinds (untested key, nullable unique
// column, references, joined columns) and also that nothing else is suggested.
TEST(McpTestGaps, KindsInOrderWithTheirReasons) {
  const GapsFixture fixture = gaps_fixture();
  const nuv_core::json::Array suggestions = mcp_tools::gap_suggestions(fixture.erd, fixture.graph, gaps_short, "1.10.4");
  EXPECT_EQ(gaps_lines(suggestions, "reason"),
            (std::vector<std::string>{
                "`customer_id` looks like the key of `customers` but nothing tests it",
                "`email` is tested unique but may be null, so it isn't a primary key",
                "`customer_id` looks like a reference to `customers.customer_id`",
                "`person_id` looks like a reference to `raw.people.id`",
                // CUSTOMER_ID is covered by the not-null customer_id; status is joined twice.
                "joined on in payments, returns; a null key silently drops or duplicates rows",
            }));
  // One suggestion is compared as compact JSON, which fixes the names and order of its members as
  // well as their values.
  EXPECT_EQ(nuv_core::json::to_compact(suggestions[4]),
            R"({"model":"orders","model_id":"model.shop.orders","column":"status","test":"not_null",)"
            R"("reason":"joined on in payments, returns; a null key silently drops or duplicates rows",)"
            R"("yaml":"- name: status\n  data_tests: [not_null]"})");
}

TEST(McpTestGaps, SnippetsFollowTheDbtVersionAndTheTargetKind) {
  const GapsFixture fixture = gaps_fixture();
  struct YamlCase {
    // No value stands for an unknown version, which is expected to give the same snippets as
    // 1.10.0.
    std::optional<std::string> version;
    std::string model_target;  // the reference to customers
    std::string source_target;  // the reference to raw.people
    std::string key;            // the first suggestion
  };
  const YamlCase cases[] = {
      {"1.10.0",
       "- name: customer_id\n  data_tests:\n    - relationships:\n        arguments:\n          to: ref('customers')\n          field: customer_id",
       "- name: person_id\n  data_tests:\n    - relationships:\n        arguments:\n          to: source('raw', 'people')\n          field: id",
       "- name: customer_id\n  data_tests: [unique, not_null]"},
      {std::nullopt,
       "- name: customer_id\n  data_tests:\n    - relationships:\n        arguments:\n          to: ref('customers')\n          field: customer_id",
       "- name: person_id\n  data_tests:\n    - relationships:\n        arguments:\n          to: source('raw', 'people')\n          field: id",
       "- name: customer_id\n  data_tests: [unique, not_null]"},
      {"1.9.3",
       "- name: customer_id\n  data_tests:\n    - relationships:\n        to: ref('customers')\n        field: customer_id",
       "- name: person_id\n  data_tests:\n    - relationships:\n        to: source('raw', 'people')\n        field: id",
       "- name: customer_id\n  data_tests: [unique, not_null]"},
      {"1.7.19",
       "- name: customer_id\n  tests:\n    - relationships:\n        to: ref('customers')\n        field: customer_id",
       "- name: person_id\n  tests:\n    - relationships:\n        to: source('raw', 'people')\n        field: id",
       "- name: customer_id\n  tests: [unique, not_null]"},
  };
  for (const YamlCase& c : cases) {
    const std::vector<std::string> yaml =
        gaps_lines(mcp_tools::gap_suggestions(fixture.erd, fixture.graph, gaps_short, c.version), "yaml");
    // The count must hold before the fixed indices are used: 0 is the inferred key, 2 the
    // reference to a model, 3 the reference to a source. The reasons at 1 and 4 are covered by the
    // test above.
    ASSERT_EQ(yaml.size(), 5u);
    EXPECT_EQ(yaml[0], c.key) << c.version.value_or("unknown");
    EXPECT_EQ(yaml[2], c.model_target) << c.version.value_or("unknown");
    EXPECT_EQ(yaml[3], c.source_target) << c.version.value_or("unknown");
  }
}

}  // namespace
