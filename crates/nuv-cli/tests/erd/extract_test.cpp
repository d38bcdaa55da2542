// The ERD extraction over small hand-made manifests: which nodes become entities and with which
// columns, what each constraint, `unique_key` config and generic test yields (or the diagnostic
// it gets instead), and the joins of a column graph.

#include "commands/erd/extract.hpp"

#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nuv_cli::commands::erd::extract;
using nuv_cli::commands::erd::extract_with_graph;
using nuv_cli::commands::erd::Extraction;
using nuv_erd::Basis;
using nuv_erd::ColumnInput;
using nuv_erd::EntityInput;
using nuv_erd::EntityKind;
using nuv_erd::Fact;
using nuv_provider_dbt::artifacts::Artifacts;
using nuv_provider_dbt::artifacts::Catalog;
using nuv_provider_dbt::artifacts::Constraint;
using nuv_provider_dbt::artifacts::ManifestNode;
using nuv_provider_dbt::artifacts::ResourceType;
using nuv_provider_dbt::artifacts::TestInfo;
using Words = std::vector<std::string>;
using Facts = std::vector<Fact>;

// Builds the least a node needs. The relation takes the last part of the id, so
// `model.shop.orders` becomes `"db"."main"."orders"`. The parameter has been moved from by then,
// so the name is cut from `made.unique_id`.
ManifestNode node(std::string unique_id, ResourceType type, std::optional<std::string> materialized = std::nullopt) {
  ManifestNode made;
  made.unique_id = std::move(unique_id);
  made.resource_type = type;
  made.materialized = std::move(materialized);
  made.relation_name = "\"db\".\"main\".\"" + made.unique_id.substr(made.unique_id.rfind('.') + 1) + "\"";
  return made;
}

// A table unless a test says otherwise. Passing nullopt makes a model whose materialization isn't
// known, and `ephemeral` one that becomes no entity.
ManifestNode model(std::string unique_id, std::optional<std::string> materialized = "table") {
  return node(std::move(unique_id), ResourceType::Model, std::move(materialized));
}

// Sets only the names and their order, which is the declared order; types and descriptions are
// kept in separate members and filled in by the tests that need them.
ManifestNode with_columns(ManifestNode made, Words columns) {
  made.columns = std::move(columns);
  return made;
}

// A mistake in a test's own JSON shows as a failure with the text, and the default Value lets the
// test run on.
nuv_core::json::Value json(std::string_view text) {
  auto value = nuv_core::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : nuv_core::json::Value();
}

// Every member has an initializer, else g++ warns where a brace list leaves it out.
struct TestSpec {
  // The members are filled by position in the tests' brace lists, so their order is part of how
  // the specs are read. This id is also the evidence of the fact a test yields, and the prefix of
  // its diagnostic.
  std::string unique_id{};
  std::string name{};
  // The package that defines the test. It is left out for dbt's own tests such as `unique`, and
  // `dbt_utils` for unique_combination_of_columns.
  std::optional<std::string> namespace_name{};
  // JSON text, parsed by generic_test. It holds arguments such as `to`, `field`,
  // `combination_of_columns` and `model`.
  std::string kwargs = "{}";
  std::optional<std::string> column{};
  // The id of the node the test is attached to. Without it, or when that node is no entity, the
  // model has to be found from `depends_on` or the `model` argument.
  std::optional<std::string> attached{};
  // Ids of the nodes the test reads. For a relationships test this normally holds both ends, in
  // either order.
  Words depends_on{};
  // A condition that limits the rows tested. A key proven for some rows only isn't a key of the
  // table, so it leads to a diagnostic instead of a fact.
  std::optional<std::string> where{};
};

// Copies the spec into a manifest node of type Test. No relation name is set, so such a test can't
// be what a foreign key expression refers to.
ManifestNode generic_test(const TestSpec& spec) {
  ManifestNode made;
  made.unique_id = spec.unique_id;
  made.resource_type = ResourceType::Test;
  made.depends_on_nodes = spec.depends_on;
  made.test = TestInfo{spec.name, spec.namespace_name, json(spec.kwargs), spec.column, spec.attached, spec.where};
  return made;
}

// Without a catalog, columns can come only from the manifest: a seed's header or the declared
// columns.
Artifacts artifacts_of(std::vector<ManifestNode> nodes, std::optional<Catalog> catalog = std::nullopt) {
  Artifacts artifacts;
  artifacts.manifest.nodes = std::move(nodes);
  artifacts.catalog = std::move(catalog);
  return artifacts;
}

// For tests that need neither a catalog nor a column graph; with a null second argument no joins
// are extracted, as JoinsFromTheColumnGraph checks.
Extraction extracted(std::vector<ManifestNode> nodes) { return extract(artifacts_of(std::move(nodes)), nullptr); }

// The basis is a parameter because a unique key can come from a constraint, as Declared, or from a
// generic test, as Tested.
Fact unique_key(std::string entity, Words columns, std::string evidence, Basis basis) {
  return Fact{Fact::UniqueKey{std::move(entity), std::move(columns), std::move(evidence), basis}};
}
Fact not_null(std::string entity, std::string column, std::string evidence) {
  return Fact{Fact::NotNull{std::move(entity), std::move(column), std::move(evidence)}};
}
// The basis is fixed: in these tests a primary key comes from a constraint or a `unique_key`
// config, both of which are declarations.
Fact primary_key(std::string entity, Words columns, std::string evidence) {
  return Fact{Fact::PrimaryKey{std::move(entity), std::move(columns), std::move(evidence), Basis::Declared}};
}
// Runs from the entity that holds the foreign key to the one it refers to. `to_columns` may be
// empty when a constraint names its target but not the target's columns.
Fact relationship(std::string from, Words from_columns, std::string to, Words to_columns, std::string evidence,
                  Basis basis) {
  return Fact{Fact::Relationship{std::move(from), std::move(from_columns), std::move(to), std::move(to_columns),
                                 std::move(evidence), basis}};
}

// Ten nodes go in and seven entities come out, in the same order: the ephemeral model, the
// analysis and the test are left out.
TEST(ErdExtract, EntitiesOfEachKindInManifestOrder) {
  ManifestNode described = model("model.shop.orders", std::nullopt);
  described.description = "One row per order.";
  // An ephemeral model is never built in the database, so its relation name is removed to match.
  ManifestNode ephemeral = model("model.shop.int_payments", "ephemeral");
  ephemeral.relation_name.reset();
  const Extraction extraction = extracted({
      described,
      model("model.shop.stg_orders", "view"),
      model("model.shop.mv", "materialized_view"),
      model("model.shop.incremental", "incremental"),
      ephemeral,
      node("seed.shop.codes", ResourceType::Seed),
      node("snapshot.shop.customers_snapshot", ResourceType::Snapshot),
      node("source.shop.raw.orders", ResourceType::Source),
      node("analysis.shop.report", ResourceType::Other),
      generic_test({"test.shop.unique_orders_id", "unique"}),
  });
  std::vector<std::tuple<std::string, std::string, EntityKind>> seen;
  for (const EntityInput& entity : extraction.entities) seen.emplace_back(entity.id, entity.name, entity.kind);
  // Only `view` gives a View. A missing materialization, `materialized_view` and `incremental` all
  // count as Table. A source's name keeps two parts, `raw.orders`, so it can't be confused with
  // the model `orders`.
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, EntityKind>>{
                      {"model.shop.orders", "orders", EntityKind::Table},
                      {"model.shop.stg_orders", "stg_orders", EntityKind::View},
                      {"model.shop.mv", "mv", EntityKind::Table},
                      {"model.shop.incremental", "incremental", EntityKind::Table},
                      {"seed.shop.codes", "codes", EntityKind::Seed},
                      {"snapshot.shop.customers_snapshot", "customers_snapshot", EntityKind::Snapshot},
                      {"source.shop.raw.orders", "raw.orders", EntityKind::Source},
                  }));
  EXPECT_EQ(extraction.entities[0].description, "One row per order.");
  EXPECT_EQ(extraction.entities[0].relation, "\"db\".\"main\".\"orders\"");
  // A missing description stays absent rather than turning into an empty string.
  EXPECT_EQ(extraction.entities[1].description, std::nullopt);
  // The unique test can't tell its model: the only diagnostic.
  EXPECT_EQ(extraction.diagnostics, Words{"test.shop.unique_orders_id: can't tell which model it tests"});
  EXPECT_TRUE(extraction.facts.empty());
}

// One entity for each place that columns can come from: orders from the catalog, codes from the
// seed's header, and customers, which neither covers, from its declared columns.
TEST(ErdExtract, ColumnsFromCatalogThenSeedHeaderThenDeclared) {
  // `declared_only` isn't in the catalog, so it must not appear. `Order_ID` differs from the
  // catalog's `order_id` in case alone, which is enough to keep its description from attaching.
  ManifestNode in_catalog = with_columns(model("model.shop.orders"), {"Order_ID", "status", "declared_only"});
  in_catalog.column_types = {{{"Order_ID", "int"}, {"status", "text"}}};
  in_catalog.column_descriptions = {{{"Order_ID", "the key"}, {"status", "where it is"}}};
  ManifestNode seed = with_columns(node("seed.shop.codes", ResourceType::Seed), {"code", "name"});
  // The header wins over the declared columns: it puts `name` before `code`, and brings in
  // `region`, which was not declared.
  seed.seed_columns = Words{"name", "code", "region"};
  seed.column_types = {{{"code", "TEXT"}}};
  seed.column_descriptions = {{{"region", "sales region"}}};
  ManifestNode declared = with_columns(model("model.shop.customers"), {"customer_id", "email"});
  declared.column_types = {{{"email", "varchar"}}};
  declared.column_descriptions = {{{"customer_id", "who"}}};

  Catalog catalog;
  catalog.column_order = {{{"model.shop.orders", Words{"order_id", "status", "amount"}}}};
  // `status` has no type here on purpose, so the declared `text` has to fill in, while `order_id`
  // takes `bigint` from here and not the declared `int`.
  catalog.data_types = {{{"model.shop.orders", {{{"amount", "numeric"}, {"order_id", "bigint"}}}}}};
  const Extraction extraction = extract(artifacts_of({declared, in_catalog, seed}, catalog), nullptr);
  ASSERT_EQ(extraction.entities.size(), 3u);
  // customers has no entry in the catalog, so both declared columns stay in their order, and
  // `customer_id`, for which no type is known, keeps none.
  EXPECT_EQ(extraction.entities[0].columns,
            (std::vector<ColumnInput>{ColumnInput("customer_id", std::nullopt).with_description("who"),
                                      ColumnInput("email", "varchar")}));
  // The catalog's names and order; its null type falls back to the declared column of exactly
  // that name, and descriptions attach only to exact spellings.
  EXPECT_EQ(extraction.entities[1].columns,
            (std::vector<ColumnInput>{ColumnInput("order_id", "bigint"),
                                      ColumnInput("status", "text").with_description("where it is"),
                                      ColumnInput("amount", "numeric")}));
  // The seed's columns in the header's order. Types and descriptions are looked up by name, so
  // `code` gets its type though it moved, and `region` its description though it was not declared.
  EXPECT_EQ(extraction.entities[2].columns,
            (std::vector<ColumnInput>{ColumnInput("name", std::nullopt), ColumnInput("code", "TEXT"),
                                      ColumnInput("region", std::nullopt).with_description("sales region")}));
}

TEST(ErdExtract, ConstraintsOfEntities) {
  ManifestNode orders = with_columns(model("model.shop.orders"), {"id", "customer_id", "a", "b", "c"});
  // Each constraint gives its type, its own columns, the columns it refers to, the target as a
  // ref, and an expression. The check, and the unique and primary key without columns, yield
  // neither a fact nor a diagnostic.
  orders.constraints = {
      Constraint{"primary_key", {"id"}, {}, std::nullopt, std::nullopt},
      Constraint{"unique", {"a", "b"}, {}, std::nullopt, std::nullopt},
      Constraint{"not_null", {"a", "b", "c"}, {}, std::nullopt, std::nullopt},
      Constraint{"check", {"a"}, {}, std::nullopt, "a > 0"},
      Constraint{"unique", {}, {}, std::nullopt, std::nullopt},
      Constraint{"primary_key", {}, {}, std::nullopt, std::nullopt},
      Constraint{"foreign_key", {"customer_id"}, {"id"}, "ref('customers')", std::nullopt},
      Constraint{"foreign_key", {"customer_id"}, {}, "ref('customers', v=2)", std::nullopt},
  };
  ManifestNode ephemeral = model("model.shop.eph", "ephemeral");
  // The constraint itself is complete; it is dropped only because an ephemeral model is no entity.
  ephemeral.constraints = {Constraint{"primary_key", {"id"}, {}, std::nullopt, std::nullopt}};
  const Extraction extraction = extracted({model("model.shop.customers"), ephemeral, orders});
  // Facts follow the order of the constraints. A `unique` over two columns stays one fact, since
  // only the pair is unique, while `not_null` over three columns splits into three. The ref with
  // `v=2` still finds customers, and its missing target columns stay empty instead of being
  // guessed.
  EXPECT_EQ(extraction.facts,
            (Facts{
                primary_key("model.shop.orders", {"id"}, "constraint primary_key on orders"),
                unique_key("model.shop.orders", {"a", "b"}, "constraint unique on orders", Basis::Declared),
                not_null("model.shop.orders", "a", "constraint not_null on orders"),
                not_null("model.shop.orders", "b", "constraint not_null on orders"),
                not_null("model.shop.orders", "c", "constraint not_null on orders"),
                relationship("model.shop.orders", {"customer_id"}, "model.shop.customers", {"id"},
                             "constraint foreign_key on orders", Basis::Declared),
                relationship("model.shop.orders", {"customer_id"}, "model.shop.customers", {},
                             "constraint foreign_key on orders", Basis::Declared),
            }));
  EXPECT_TRUE(extraction.diagnostics.empty());
}

// Covers foreign keys whose target is written as free text, `relation (columns)`, and what happens
// when that text, or the ref, can't be resolved.
TEST(ErdExtract, ForeignKeyExpressions) {
  ManifestNode customers = model("model.shop.customers");
  // Quoted and in mixed case, to show that matching ignores both: `customers` finds it as well as
  // the full quoted spelling.
  customers.relation_name = R"("Analytics"."Customers")";
  ManifestNode orders = model("model.shop.orders");
  // Nine constraints, of which the first two resolve. The next three lack a usable column list:
  // none at all, an empty one, and one without its closing parenthesis. The rest have an unknown
  // relation, no columns of their own, an unknown ref, and no target whatever.
  orders.constraints = {
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, R"( "Analytics"."Customers" ("ID", Region ) )"},
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, "customers (id)"},
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, "analytics.customers"},
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, "analytics.customers ()"},
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, "analytics.customers (id"},
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, "nowhere (id)"},
      Constraint{"foreign_key", {}, {}, std::nullopt, "customers (id)"},
      Constraint{"foreign_key", {"customer_id"}, {}, "ref('nosuch')", std::nullopt},
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, std::nullopt},
  };
  const Extraction extraction = extracted({customers, orders});
  // The column list is cleaned up on the way: `("ID", Region )` loses its quotes and spaces and is
  // lowered to `id` and `region`.
  EXPECT_EQ(extraction.facts,
            (Facts{
                relationship("model.shop.orders", {"customer_id"}, "model.shop.customers", {"id", "region"},
                             "constraint foreign_key on orders", Basis::Declared),
                relationship("model.shop.orders", {"customer_id"}, "model.shop.customers", {"id"},
                             "constraint foreign_key on orders", Basis::Declared),
            }));
  // One diagnostic for each of the seven that failed, in order. The expression is quoted where
  // there is one; the last two have none, so the message ends without it.
  EXPECT_EQ(extraction.diagnostics,
            (Words{
                "constraint foreign_key on orders: can't tell what it refers to (`analytics.customers`)",
                "constraint foreign_key on orders: can't tell what it refers to (`analytics.customers ()`)",
                "constraint foreign_key on orders: can't tell what it refers to (`analytics.customers (id`)",
                "constraint foreign_key on orders: can't tell what it refers to (`nowhere (id)`)",
                "constraint foreign_key on orders: can't tell what it refers to (`customers (id)`)",
                "constraint foreign_key on orders: can't tell what it refers to",
                "constraint foreign_key on orders: can't tell what it refers to",
            }));
}

// An expression may name a relation by its last parts only. That works while exactly one relation
// ends that way; when two do, the short form must resolve to neither, because picking one could
// draw a wrong relationship.
TEST(ErdExtract, SharedRelationSuffixResolvesOnlyThroughALongerOne) {
  ManifestNode crm = model("model.crm.customers");
  crm.relation_name = "analytics.crm.customers";
  ManifestNode shop = model("model.shop.customers");
  shop.relation_name = "analytics.shop.customers";
  // A test's relation counts too, whatever its kind.
  ManifestNode audit = node("test.shop.audit_orders", ResourceType::Test);
  audit.relation_name = "analytics.audit.orders";
  ManifestNode orders = model("model.shop.orders");
  // `customers` fits both the crm and the shop relation, while `shop.customers` fits one.
  // `audit.orders` is told apart from the `orders` relation of the model itself by its second
  // part.
  orders.constraints = {
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, "customers (id)"},
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, "shop.customers (id)"},
      Constraint{"foreign_key", {"customer_id"}, {}, std::nullopt, "audit.orders (id)"},
  };
  const Extraction extraction = extracted({crm, shop, audit, orders});
  // The second relationship points to a test, which is no entity. The facts keep the id as it was
  // resolved.
  EXPECT_EQ(extraction.facts,
            (Facts{
                relationship("model.shop.orders", {"customer_id"}, "model.shop.customers", {"id"},
                             "constraint foreign_key on orders", Basis::Declared),
                relationship("model.shop.orders", {"customer_id"}, "test.shop.audit_orders", {"id"},
                             "constraint foreign_key on orders", Basis::Declared),
            }));
  // Only the ambiguous short name is reported, and the two longer ones resolve without a note.
  EXPECT_EQ(extraction.diagnostics,
            Words{"constraint foreign_key on orders: can't tell what it refers to (`customers (id)`)"});
}

// A model's `unique_key` names the columns that identify a row, so it becomes a declared primary
// key. The snapshot's is ignored, because a snapshot holds several versions of a key, and so is
// the ephemeral model's, which has no entity.
TEST(ErdExtract, UniqueKeyConfigIsAModelsPrimaryKeyOnly) {
  ManifestNode orders = model("model.shop.fct_orders", "incremental");
  orders.config.unique_key = {"order_id"};
  ManifestNode snapshot = node("snapshot.shop.customers_snapshot", ResourceType::Snapshot);
  snapshot.config.unique_key = {"customer_id"};
  ManifestNode composite = model("model.shop.daily");
  // Both columns go into one primary key in the configured order, not into two keys.
  composite.config.unique_key = {"day", "store"};
  ManifestNode ephemeral = model("model.shop.eph", "ephemeral");
  ephemeral.config.unique_key = {"id"};
  const Extraction extraction = extracted({orders, snapshot, composite, ephemeral});
  EXPECT_EQ(extraction.facts, (Facts{
                                  primary_key("model.shop.fct_orders", {"order_id"}, "config unique_key on fct_orders"),
                                  primary_key("model.shop.daily", {"day", "store"}, "config unique_key on daily"),
                              }));
}

// Runs each kind of generic test once as it should be and then with something missing or out of
// place, to fix which cases give a fact, which a diagnostic, and which are passed over in silence.
TEST(ErdExtract, GenericTests) {
  const std::string orders = "model.shop.orders";
  const std::string customers = "model.shop.customers";
  // In test.c_rel the `to` argument names a model that doesn't exist, yet the relationship is
  // found: of `customers` and `orders` in `depends_on`, `orders` is the tested model, so
  // `customers` must be the target. test.d_self has no other entity there, so `to` is resolved
  // instead.
  const Extraction extraction = extracted({
      model(customers),
      model("model.shop.employees"),
      model(orders),
      generic_test({"test.a_unique", "unique", std::nullopt, "{}", "id", orders, {orders}}),
      generic_test({"test.b_not_null", "not_null", std::nullopt, "{}", "id", orders, {orders}}),
      // Both models among depends_on: the target is the one that isn't the model.
      generic_test({"test.c_rel", "relationships", std::nullopt, R"j({"to":"ref('nosuch')","field":"id"})j",
                    "customer_id", orders, {customers, orders}}),
      // A self-reference lists one entity only and falls back to `to`.
      generic_test({"test.d_self", "relationships", std::nullopt,
                    R"j({"to":"ref('employees')","field":"employee_id"})j", "manager_id", "model.shop.employees",
                    {"model.shop.employees"}}),
      generic_test({"test.e_combo", "unique_combination_of_columns", "dbt_utils",
                    R"j({"combination_of_columns":["a", 1, "b"]})j", std::nullopt, orders, {orders}}),
      generic_test({"test.f_combo_elsewhere", "unique_combination_of_columns", "other",
                    R"j({"combination_of_columns":["a"]})j", std::nullopt, orders, {orders}}),
      generic_test({"test.g_combo_empty", "unique_combination_of_columns", "dbt_utils",
                    R"j({"combination_of_columns":[1]})j", std::nullopt, orders, {orders}}),
      generic_test({"test.h_unique_elsewhere", "unique", "dbt_expectations", "{}", "id", orders, {orders}}),
      generic_test({"test.i_where", "unique", std::nullopt, "{}", "id", orders, {orders}, "status = 'open'"}),
      generic_test({"test.j_combo_where", "unique_combination_of_columns", "elsewhere", "{}", std::nullopt, orders,
                    {orders}, "x"}),
      generic_test({"test.k_no_column", "unique", std::nullopt, "{}", std::nullopt, orders, {orders}}),
      generic_test({"test.l_no_field", "relationships", std::nullopt, R"j({"to":"ref('customers')","field":1})j",
                    "customer_id", orders, {orders}}),
      generic_test({"test.m_accepted", "accepted_values", std::nullopt, "{}", "status", orders, {orders}}),
      generic_test({"test.n_lost", "not_null", std::nullopt, "{}", "id", std::nullopt, {}}),
      generic_test({"test.o_lost_other", "accepted_values", std::nullopt, "{}", "id", std::nullopt, {}}),
  });
  // Five of the fifteen tests give a fact. In test.e_combo the number 1 is dropped from the list,
  // which leaves `a` and `b`. test.g_combo_empty has nothing left after the same step, so no key
  // without columns is made.
  EXPECT_EQ(extraction.facts,
            (Facts{
                unique_key(orders, {"id"}, "test.a_unique", Basis::Tested),
                not_null(orders, "id", "test.b_not_null"),
                relationship(orders, {"customer_id"}, customers, {"id"}, "test.c_rel", Basis::Tested),
                relationship("model.shop.employees", {"manager_id"}, "model.shop.employees", {"employee_id"},
                             "test.d_self", Basis::Tested),
                unique_key(orders, {"a", "b"}, "test.e_combo", Basis::Tested),
            }));
  // A `where` is reported even for a combination test from an unknown package, which without a
  // `where` is ignored silently, as test.f_combo_elsewhere shows. A test that can't be tied to a
  // model is reported only if its kind matters here: `not_null` is, `accepted_values` isn't. A
  // `field` that isn't a string counts as an unknown target.
  EXPECT_EQ(extraction.diagnostics,
            (Words{
                "test.i_where: only checks rows where `status = 'open'`, so it isn't used as a key",
                "test.j_combo_where: only checks rows where `x`, so it isn't used as a key",
                "test.l_no_field: can't tell what it refers to",
                "test.n_lost: can't tell which model it tests",
            }));
}

// Covers how the tested model is found: by the attachment if that is an entity, else by the only
// entity in `depends_on`, else by the first ref or source in the `model` argument.
TEST(ErdExtract, TheModelOfATest) {
  // Two packages have an `orders`, so a ref by that name alone is ambiguous throughout this test,
  // while `customers` and the source are each unique.
  const Extraction extraction = extracted({
      model("model.a.orders"),
      model("model.b.orders"),
      model("model.shop.customers"),
      model("model.shop.eph", "ephemeral"),
      node("source.shop.raw.payments", ResourceType::Source),
      // Attached to an ephemeral model: its one entity among depends_on is the model.
      generic_test({"test.a", "unique", std::nullopt, "{}", "id", "model.shop.eph", {"model.shop.customers"}}),
      // No attachment, two entities depended on: the `model` argument's first ref.
      generic_test({"test.b", "not_null", std::nullopt,
                    R"j({"model":"{{ get_where_subquery(ref('customers')) }} and ref('orders')"})j", "id", std::nullopt,
                    {"model.a.orders", "model.shop.customers"}}),
      generic_test({"test.c", "not_null", std::nullopt, R"j({"model":"{{ source('raw', 'payments') }}"})j", "id",
                    std::nullopt, {}}),
      // Two packages with an `orders`: the name alone resolves to none.
      generic_test({"test.d", "not_null", std::nullopt, R"j({"model":"{{ ref('orders') }}"})j", "id", std::nullopt, {}}),
      generic_test({"test.e", "relationships", std::nullopt, R"j({"to":"ref('orders')","field":"id"})j", "order_id",
                    "model.shop.customers", {"model.shop.customers"}}),
      // A target found through depends_on still works.
      generic_test({"test.f", "relationships", std::nullopt, R"j({"to":"ref('orders')","field":"id"})j", "order_id",
                    "model.shop.customers", {"model.b.orders", "model.shop.customers"}}),
      generic_test({"test.g", "not_null", std::nullopt, R"j({"model":"ref('customers'"})j", "id", std::nullopt, {}}),
  });
  // test.b depends on two entities, so the first ref in its `model` text decides, and the later
  // `ref('orders')` is not considered. test.f has the same ambiguous `to` as test.e, but
  // `depends_on` names `model.b.orders` outright, which settles it.
  EXPECT_EQ(extraction.facts,
            (Facts{
                unique_key("model.shop.customers", {"id"}, "test.a", Basis::Tested),
                not_null("model.shop.customers", "id", "test.b"),
                not_null("source.shop.raw.payments", "id", "test.c"),
                relationship("model.shop.customers", {"order_id"}, "model.b.orders", {"id"}, "test.f", Basis::Tested),
            }));
  // test.e depends only on the model it tests, so nothing but the ambiguous `to` is left to try.
  // In test.g the ref lacks its closing parenthesis and is not read as one.
  EXPECT_EQ(extraction.diagnostics, (Words{
                                        "test.d: can't tell which model it tests",
                                        "test.e: can't tell what it refers to",
                                        "test.g: can't tell which model it tests",
                                    }));
}

// One analysed model whose SQL joins the given sides; relations are single-part names.
nuv_lineage::graph::NodeLineage graph_node(std::string id, std::string relation,
                                           std::set<nuv_sdk::contracts::sql_lineage::JoinKey> keys = {}) {
  // RelationName::make returns a result that has to be unwrapped; here it is dereferenced without
  // a check, so the name passed in must be a valid single part.
  nuv_lineage::graph::NodeLineage made{.name = std::move(id),
                                       .relation = *nuv_core::lineage::RelationName::make({std::move(relation)}),
                                       .columns = {},
                                       .parent_relations = {},
                                       .lineage = nullptr,
                                       .cache_key = std::nullopt};
  // A node without join keys keeps a null lineage, so the test also runs the extraction over nodes
  // that have none.
  if (!keys.empty()) {
    nuv_sdk::contracts::sql_lineage::QueryLineage lineage;
    lineage.join_keys = std::move(keys);
    made.lineage = std::make_shared<const nuv_sdk::contracts::sql_lineage::QueryLineage>(std::move(lineage));
  }
  return made;
}

// The relation must be spelled as in graph_node, because a join's side is tied to a node through
// that name.
nuv_core::lineage::ColumnRef column(std::string relation, std::string name) {
  return {*nuv_core::lineage::RelationName::make({std::move(relation)}), std::move(name)};
}

TEST(ErdExtract, JoinsFromTheColumnGraph) {
  using nuv_sdk::contracts::sql_lineage::JoinKey;
  // `eph` has a node in the graph but is no entity, and `outside` is in the graph without being in
  // the manifest at all. Both exist to have their joins dropped.
  const Artifacts artifacts = artifacts_of({
      model("model.shop.customers"),
      model("model.shop.eph", "ephemeral"),
      model("model.shop.orders"),
      model("model.shop.report"),
  });
  nuv_lineage::graph::ColumnGraph::Nodes nodes;
  // Only `report` has join keys. Its six cover a plain join, a join on two columns, one side that
  // is ephemeral, one side outside the manifest, an empty side, and a table joined to itself.
  for (auto made : {graph_node("model.shop.customers", "customers"), graph_node("model.shop.orders", "orders"),
                    graph_node("model.shop.eph", "eph"), graph_node("model.shop.outside", "outside"),
                    graph_node("model.shop.report", "report",
                               {
                                   JoinKey{{column("customers", "id")}, {column("orders", "customer_id")}},
                                   JoinKey{{column("customers", "a"), column("customers", "b")},
                                           {column("orders", "a"), column("orders", "b")}},
                                   JoinKey{{column("customers", "id")}, {column("eph", "customer_id")}},
                                   JoinKey{{column("orders", "id")}, {column("outside", "order_id")}},
                                   JoinKey{{column("customers", "id")}, {}},
                                   JoinKey{{column("orders", "id")}, {column("orders", "parent_id")}},
                               })}) {
    nodes.emplace(made.name, std::move(made));
  }
  const nuv_lineage::graph::ColumnGraph graph = nuv_lineage::graph::ColumnGraph::from_nodes(std::move(nodes));
  const Extraction with_graph = extract_with_graph(artifacts, &graph);
  // Three of the six joins remain. The keys are held in a sorted set, so the pair on `a` and `b`
  // comes before the one on `id`, whatever order they were written in. A join of two columns stays
  // one fact with the columns lined up, and the self-join is kept. The last member is the model
  // whose SQL holds the join.
  const Facts joins{
      Fact{Fact::Join{"model.shop.customers", {"a", "b"}, "model.shop.orders", {"a", "b"}, "model.shop.report"}},
      Fact{Fact::Join{"model.shop.customers", {"id"}, "model.shop.orders", {"customer_id"}, "model.shop.report"}},
      Fact{Fact::Join{"model.shop.orders", {"id"}, "model.shop.orders", {"parent_id"}, "model.shop.report"}},
  };
  EXPECT_EQ(with_graph.facts, joins);
  const Extraction without = extract(artifacts, nullptr);
  EXPECT_TRUE(without.facts.empty());
  // The graph adds facts and nothing else: the entities are the same with and without it, and the
  // joins that were dropped leave no diagnostic.
  EXPECT_EQ(without.entities, with_graph.entities);
  EXPECT_EQ(without.diagnostics, with_graph.diagnostics);
}

}  // namespace
