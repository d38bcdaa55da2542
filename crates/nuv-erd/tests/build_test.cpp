/*
 * Checks the builder that turns entity inputs and facts into an Erd. The ErdBuild tests run whole
 * builds: small helpers make the inputs and facts, and describe turns keys and relationships into
 * short lines, so that a case can state its expected result as text. The ErdBuildSteps tests call
 * single steps directly: column lookup, key merging, column comparison, name forms and column
 * lists. The helpers share one id scheme, "model.p." plus the name, and the expected strings rely
 * on it.
 */
#include <nuv_erd/build.hpp>

#include "build/steps.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using nuv_erd::Basis;
using nuv_erd::Cardinality;
using nuv_erd::ColumnInput;
using nuv_erd::EntityInput;
using nuv_erd::EntityKind;
using nuv_erd::Erd;
using nuv_erd::Fact;
using nuv_erd::Key;
using nuv_erd::Relationship;
namespace build = nuv_erd::build;

using Texts = std::vector<std::string>;

// Makes a table entity whose columns carry nothing but a name, so that whatever a test sees about
// keys and nullability comes from its facts or from naming.
EntityInput table(std::string name, Texts columns) {
  std::vector<ColumnInput> inputs;
  for (std::string& column : columns) inputs.emplace_back(std::move(column), std::nullopt);
  // The name is copied, not moved: the first argument reads it too, and the order in which
  // arguments are evaluated isn't something to rely on.
  return EntityInput("model.p." + name, name, EntityKind::Table, std::move(inputs));
}

std::string id(std::string_view name) { return "model.p." + std::string(name); }

// The default basis is tested here and in reference, but declared in primary, so a case spells out
// a basis only when it departs from that. The evidence text comes back in the brackets of a
// described key or relationship, or in front of a diagnostic.
Fact unique(std::string_view entity, Texts columns, std::string evidence, Basis basis = Basis::Tested) {
  return Fact{Fact::UniqueKey{id(entity), std::move(columns), std::move(evidence), basis}};
}
Fact not_null(std::string_view entity, std::string column, std::string evidence) {
  return Fact{Fact::NotNull{id(entity), std::move(column), std::move(evidence)}};
}
Fact primary(std::string_view entity, Texts columns, std::string evidence, Basis basis = Basis::Declared) {
  return Fact{Fact::PrimaryKey{id(entity), std::move(columns), std::move(evidence), basis}};
}
// The last argument is the model in which the join was found. No case has an entity "fct"; its id
// only shows up in the evidence "joined in model.p.fct" and as the start of diagnostics about the
// join.
Fact join(std::string_view left, Texts left_columns, std::string_view right, Texts right_columns) {
  return Fact{Fact::Join{id(left), std::move(left_columns), id(right), std::move(right_columns), id("fct")}};
}
// Unlike a join, a reference has a direction of its own, from the referring columns to the
// referred ones, and the builder is expected to keep it even when only the from side is a key.
Fact reference(std::string_view from, Texts from_columns, std::string_view to, Texts to_columns, std::string evidence,
               Basis basis = Basis::Tested) {
  return Fact{
      Fact::Relationship{id(from), std::move(from_columns), id(to), std::move(to_columns), std::move(evidence), basis}};
}

std::string list(const Texts& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ",") + text;
  return out;
}

// "orders(customer_id) -> customers(id) many_to_one optional joined [joined in model.p.fct]",
// entity ids written without their "model.p." prefix.
std::string describe(const Relationship& relationship) {
  // Cuts eight characters without looking at them, so it fits only ids made with the "model.p."
  // prefix; an id shorter than that would make substr throw.
  const auto short_id = [](const std::string& text) { return text.substr(std::string("model.p.").size()); };
  return short_id(relationship.from) + "(" + list(relationship.from_columns) + ") -> " + short_id(relationship.to) +
         "(" + list(relationship.to_columns) + ") " + std::string(nuv_erd::to_string(relationship.cardinality)) +
         (relationship.optional ? " optional " : " required ") + std::string(nuv_erd::to_string(relationship.basis)) +
         " [" + list(relationship.evidence) + "]";
}

// "id tested [e1,e2]"
std::string describe(const Key& key) {
  // Columns and evidence are printed in the order the key holds them, so comparing the text also
  // checks that order.
  return list(key.columns) + " " + std::string(nuv_erd::to_string(key.basis)) + " [" + list(key.evidence) + "]";
}

// One build and all that is expected of it. Members a case leaves out are empty, and the test
// compares them all the same, so leaving out relationships, keys or diagnostics claims that the
// build yields none.
struct BuildCase {
  std::string_view name;
  std::vector<EntityInput> inputs{};
  std::vector<Fact> facts{};
  // Off by default, so that a case about facts isn't disturbed by keys and references guessed from
  // names such as `id` and `customer_id`.
  bool infer = false;
  Texts relationships{};                      // described, in the result's order
  std::map<std::string, std::string> keys{};  // entity name -> primary key described; absent: none
  // Compared in order, which is text order and not fact order: "t.r: ..." is expected before
  // "test.nn: ..." although the not-null fact comes first.
  Texts diagnostics{};
};

// In the key cases a single-column unique key needs a not-null fact to become the primary key,
// while a composite one doesn't; the narrowest composite wins and the earlier one breaks a tie, so
// u2 beats u3 (three columns) and u2b (two, but later). In the join cases the side whose columns
// are a key becomes the target: a key on the left turns the join round, keys on both sides make it
// one to one, and no key leaves the cardinality unknown.
std::vector<BuildCase> build_cases() {
  // Three columns, so that composite keys of two and of three can compete; `customer_id` also
  // serves as the referring column.
  const EntityInput orders = table("orders", {"id", "customer_id", "amount"});
  // `id` is the usual target, and `name` is there to be referred to without being a key.
  const EntityInput customers = table("customers", {"id", "name"});
  // In the naming cases `customer_id` points at customers(id) because "customers" has the singular
  // form "customer". The name stg_customers reduces to the same form, so adding it leaves two
  // targets and a diagnostic instead of a guess, unless one target's key is tested and the other's
  // only guessed. A guessed key doesn't settle the cardinality of a tested reference:
  // orders(customer_id) to accounts(id) stays unknown although `id` is inferred as the key of
  // accounts.
  return {
      {.name = "a fact that names an entity by its name reaches nothing",
       .inputs = {orders},
       .facts = {Fact{Fact::UniqueKey{"orders", {"id"}, "test.u", Basis::Tested}}},
       .diagnostics = {"test.u: no entity `orders`"}},
      {.name = "a column the entity lacks, with the entity's name in the message",
       .inputs = {orders},
       .facts = {not_null("orders", "nope", "test.nn"), reference("orders", {"customer_id"}, "customers", {"id"}, "t.r")},
       .diagnostics = {"t.r: no entity `model.p.customers`", "test.nn: `orders` has no column `nope`"}},
      {.name = "unique and not null on one column make the primary key with both evidence lines",
       .inputs = {orders},
       .facts = {unique("orders", {"ID"}, "test.unique"), not_null("orders", "id", "test.not_null")},
       .keys = {{"orders", "id tested [test.not_null,test.unique]"}}},
      {.name = "two not-null unique keys: the first is the key, with a diagnostic",
       .inputs = {orders},
       .facts = {unique("orders", {"id"}, "u1"), unique("orders", {"amount"}, "u2"), not_null("orders", "amount", "n2"),
                 not_null("orders", "id", "n1")},
       .keys = {{"orders", "id tested [n1,u1]"}},
       .diagnostics = {"model.p.orders: several unique, not-null keys; the first ([\"id\"]) is used as the primary key"}},
      {.name = "the narrowest composite unique key becomes the key when none is known not null",
       .inputs = {orders},
       .facts = {unique("orders", {"id"}, "u1"), unique("orders", {"id", "customer_id", "amount"}, "u3"),
                 unique("orders", {"customer_id", "amount"}, "u2"), unique("orders", {"amount", "id"}, "u2b")},
       .keys = {{"orders", "customer_id,amount tested [u2,unique combination; nullability not tested]"}}},
      {.name = "a single-column unique key without a not-null fact is no primary key",
       .inputs = {orders},
       .facts = {unique("orders", {"id"}, "u1")}},
      {.name = "a declared key after a tested one wins and the tested one is named second",
       .inputs = {orders},
       .facts = {primary("orders", {"customer_id"}, "t", Basis::Tested), primary("orders", {"id"}, "c")},
       .keys = {{"orders", "id declared [c]"}},
       .diagnostics = {"model.p.orders: conflicting primary keys [\"id\"] and [\"customer_id\"]"}},
      {.name = "of two keys of one basis the earlier stays",
       .inputs = {orders},
       .facts = {primary("orders", {"id"}, "a"), primary("orders", {"customer_id"}, "b")},
       .keys = {{"orders", "id declared [a]"}},
       .diagnostics = {"model.p.orders: conflicting primary keys [\"id\"] and [\"customer_id\"]"}},
      {.name = "primary-key facts on the same columns merge",
       .inputs = {orders},
       .facts = {primary("orders", {"id"}, "b", Basis::Tested), primary("orders", {"ID"}, "a")},
       .keys = {{"orders", "id declared [a,b]"}}},
      {.name = "a join onto the right side's key runs left to right",
       .inputs = {orders, customers},
       .facts = {primary("customers", {"id"}, "pk", Basis::Tested), join("orders", {"customer_id"}, "customers", {"id"})},
       .relationships = {"orders(customer_id) -> customers(id) many_to_one optional joined [joined in model.p.fct]"},
       .keys = {{"customers", "id tested [pk]"}}},
      {.name = "a join onto the left side's key is turned round",
       .inputs = {orders, customers},
       .facts = {primary("customers", {"id"}, "pk"), join("customers", {"id"}, "orders", {"customer_id"})},
       .relationships = {"orders(customer_id) -> customers(id) many_to_one optional joined [joined in model.p.fct]"},
       .keys = {{"customers", "id declared [pk]"}}},
      {.name = "a join between two keys is one to one, and a not-null from column is required",
       .inputs = {table("profiles", {"customer_id"}), customers},
       .facts = {primary("customers", {"id"}, "pk"), primary("profiles", {"customer_id"}, "pk2"),
                 join("profiles", {"customer_id"}, "customers", {"id"})},
       .relationships = {"profiles(customer_id) -> customers(id) one_to_one required joined [joined in model.p.fct]"},
       .keys = {{"customers", "id declared [pk]"}, {"profiles", "customer_id declared [pk2]"}}},
      {.name = "a join between two non-keys has unknown cardinality",
       .inputs = {orders, table("payments", {"customer_id"})},
       .facts = {join("orders", {"customer_id"}, "payments", {"CUSTOMER_ID"})},
       .relationships = {"orders(customer_id) -> payments(customer_id) unknown optional joined [joined in model.p.fct]"}},
      {.name = "self-joins and uneven joins leave nothing",
       .inputs = {orders, customers},
       .facts = {join("orders", {"id"}, "orders", {"customer_id"}),
                 join("orders", {"id", "customer_id"}, "customers", {"id"})}},
      {.name = "a join with a bad column names the model",
       .inputs = {orders, customers},
       .facts = {join("orders", {"customer"}, "customers", {"id"}), join("orders", {"id"}, "customers", {"nope"})},
       .diagnostics = {"model.p.fct: `customers` has no column `nope`", "model.p.fct: `orders` has no column `customer`"}},
      {.name = "a tested reference to no key has unknown cardinality; a not-null column makes it required",
       .inputs = {orders, customers},
       .facts = {reference("orders", {"customer_id"}, "customers", {"name"}, "t.r"),
                 not_null("orders", "customer_id", "t.nn")},
       .relationships = {"orders(customer_id) -> customers(name) unknown required tested [t.r]"}},
      {.name = "reference column counts must agree",
       .inputs = {orders, customers},
       .facts = {reference("orders", {"customer_id", "id"}, "customers", {"id"}, "t.r")},
       .diagnostics = {"t.r: column counts differ"}},
      {.name = "a test and a join on the same columns merge; the opposite direction stays apart",
       .inputs = {orders, customers},
       .facts = {primary("customers", {"id"}, "pk"), reference("orders", {"customer_id"}, "customers", {"id"}, "t.r"),
                 join("orders", {"customer_id"}, "customers", {"id"}),
                 reference("customers", {"id"}, "orders", {"customer_id"}, "t.back")},
       .relationships = {"customers(id) -> orders(customer_id) unknown required tested [t.back]",
                         "orders(customer_id) -> customers(id) many_to_one optional tested [joined in model.p.fct,t.r]"},
       .keys = {{"customers", "id declared [pk]"}}},
      {.name = "a relationship may point at its own entity",
       .inputs = {table("employees", {"id", "manager_id"})},
       .facts = {primary("employees", {"id"}, "pk"), reference("employees", {"manager_id"}, "employees", {"id"}, "t")},
       .relationships = {"employees(manager_id) -> employees(id) many_to_one optional tested [t]"},
       .keys = {{"employees", "id declared [pk]"}}},
      {.name = "naming: the first column named like the key",
       .inputs = {table("stg_orders", {"customer_id", "ORDER_ID", "id"})},
       .infer = true,
       .keys = {{"stg_orders", "ORDER_ID inferred [naming: `ORDER_ID` looks like the key]"}}},
      {.name = "naming: a column named after an entity with an id key",
       .inputs = {orders, customers},
       .infer = true,
       .relationships = {"orders(customer_id) -> customers(id) many_to_one optional inferred "
                         "[naming: `customer_id` matches the key of `model.p.customers`]"},
       .keys = {{"customers", "id inferred [naming: `id` looks like the key]"},
                {"orders", "id inferred [naming: `id` looks like the key]"}}},
      {.name = "naming: two guessed targets give a diagnostic",
       .inputs = {orders, customers, table("stg_customers", {"id"})},
       .infer = true,
       .keys = {{"customers", "id inferred [naming: `id` looks like the key]"},
                {"orders", "id inferred [naming: `id` looks like the key]"},
                {"stg_customers", "id inferred [naming: `id` looks like the key]"}},
       .diagnostics = {"orders.customer_id: several possible targets (model.p.customers, model.p.stg_customers); "
                       "not inferred"}},
      {.name = "naming: a tested key beats guessed ones",
       .inputs = {orders, customers, table("stg_customers", {"id"})},
       .facts = {primary("stg_customers", {"id"}, "pk", Basis::Tested)},
       .infer = true,
       .relationships = {"orders(customer_id) -> stg_customers(id) many_to_one optional inferred "
                         "[naming: `customer_id` matches the key of `model.p.stg_customers`]"},
       .keys = {{"customers", "id inferred [naming: `id` looks like the key]"},
                {"orders", "id inferred [naming: `id` looks like the key]"},
                {"stg_customers", "id tested [pk]"}}},
      {.name = "naming: a key column of the same name is a target too",
       .inputs = {orders, table("clients", {"customer_id"})},
       .facts = {primary("clients", {"customer_id"}, "pk")},
       .infer = true,
       .relationships = {"orders(customer_id) -> clients(customer_id) many_to_one optional inferred "
                         "[naming: `customer_id` matches the key of `model.p.clients`]"},
       .keys = {{"clients", "customer_id declared [pk]"}, {"orders", "id inferred [naming: `id` looks like the key]"}}},
      {.name = "naming: a column already referencing something gets no guess",
       .inputs = {orders, customers, table("accounts", {"id"})},
       .facts = {reference("orders", {"CUSTOMER_ID"}, "accounts", {"id"}, "t.r")},
       .infer = true,
       .relationships = {"orders(customer_id) -> accounts(id) unknown optional tested [t.r]"},
       .keys = {{"accounts", "id inferred [naming: `id` looks like the key]"},
                {"customers", "id inferred [naming: `id` looks like the key]"},
                {"orders", "id inferred [naming: `id` looks like the key]"}}},
  };
}

TEST(ErdBuild, KeysRelationshipsAndDiagnostics) {
  for (const BuildCase& c : build_cases()) {
    // All cases share one test body, so the trace is what tells a reader which case failed. The
    // checks are EXPECT, not ASSERT, so one failing case doesn't hide those after it.
    SCOPED_TRACE(c.name);
    const Erd erd = build::build(c.inputs, c.facts, {.infer = c.infer});
    Texts relationships;
    for (const Relationship& relationship : erd.relationships) relationships.push_back(describe(relationship));
    EXPECT_EQ(relationships, c.relationships);
    // Keyed by name, so this check doesn't depend on entity order. An entity without a primary key
    // adds no entry, and a key that no case expected therefore fails the comparison.
    std::map<std::string, std::string> keys;
    for (const nuv_erd::Entity& entity : erd.entities) {
      if (entity.primary_key) keys[entity.name] = describe(*entity.primary_key);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(erd.diagnostics, c.diagnostics);
    EXPECT_EQ(erd.schema_version, 1u);
  }
}

// Inference is switched on so that the naming steps meet empty input too. Comparing whole values
// means the result must also carry the schema version of a default Erd.
TEST(ErdBuild, NothingInNothingOut) {
  const Erd erd = build::build({}, {}, {.infer = true});
  EXPECT_EQ(erd, Erd{});
}

// The inputs come in the reverse of id order, so the customers entity can stand first only if the
// build sorts.
TEST(ErdBuild, EntitiesSortedByIdWithColumnFlags) {
  const std::vector<EntityInput> inputs = {table("orders", {"id", "customer_id", "note"}), table("customers", {"id"})};
  const std::vector<Fact> facts = {
      primary("orders", {"id"}, "pk"),
      primary("customers", {"id"}, "pk"),
      reference("orders", {"customer_id"}, "customers", {"id"}, "t.r"),
      not_null("orders", "note", "t.nn"),
  };
  const Erd erd = build::build(inputs, facts);
  // Stops the test here on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(erd.entities.size(), 2u);
  EXPECT_EQ(erd.entities[0].id, "model.p.customers");
  const nuv_erd::Entity& orders = erd.entities[1];
  // The defaulted comparison lets the flags of all columns be checked as one vector, which also
  // checks the number of columns.
  struct Flags {
    bool primary_key, foreign_key, not_null;
    bool operator==(const Flags&) const = default;
  };
  std::vector<Flags> flags;
  for (const nuv_erd::Column& column : orders.columns) {
    flags.push_back({column.primary_key, column.foreign_key, column.not_null});
  }
  // In column order: `id` is not null through its declared primary key alone, without a not-null
  // fact; `customer_id` is a foreign key through the tested reference and stays nullable; `note`
  // is not null through its own fact and is no key.
  EXPECT_EQ(flags, (std::vector<Flags>{{true, false, true}, {false, true, false}, {false, false, true}}));
  // A primary-key fact isn't listed a second time among the unique keys.
  EXPECT_TRUE(orders.unique_keys.empty());
}

// With no facts at all, everything here is a guess from names. The guessed key does mark its
// column as primary key, but it doesn't make the column not null, and the guessed reference sets
// no foreign-key flag although the relationship itself is in the result.
TEST(ErdBuild, InferredKeysAndReferencesSetNoProvenFlags) {
  const std::vector<EntityInput> inputs = {table("orders", {"id", "customer_id"}), table("customers", {"id"})};
  const Erd erd = build::build(inputs, {}, {.infer = true});
  // Index 1 is orders, because model.p.customers sorts before it.
  const nuv_erd::Entity& orders = erd.entities[1];
  EXPECT_TRUE(orders.columns[0].primary_key);
  EXPECT_FALSE(orders.columns[0].not_null);
  EXPECT_FALSE(orders.columns[1].foreign_key);
  ASSERT_EQ(erd.relationships.size(), 1u);
  // Guessed keys prove nothing about the target, but a guess keeps its many-to-one reading.
  EXPECT_EQ(erd.relationships[0].cardinality, Cardinality::ManyToOne);
}

// The two facts aren't merged into one key: the primary key is set and the unique key remains in
// its list.
TEST(ErdBuild, UniqueAndPrimaryKeyFactsOnTheSameColumnsStayBoth) {
  const Erd erd = build::build(std::vector{table("orders", {"id"})},
                               std::vector{unique("orders", {"id"}, "u"), primary("orders", {"id"}, "p")});
  ASSERT_TRUE(erd.entities[0].primary_key);
  ASSERT_EQ(erd.entities[0].unique_keys.size(), 1u);
  // Evidence "u" alone shows that nothing from the primary-key fact, "p", ended up in the unique
  // key.
  EXPECT_EQ(describe(erd.entities[0].unique_keys[0]), "id tested [u]");
}

// An entity with an empty column list is one whose columns aren't known, so there is nothing to
// check a fact against. The column is accepted and keeps the fact's spelling, where an entity with
// known columns would give a "has no column" diagnostic.
TEST(ErdBuild, EntityWithoutColumnsTakesColumnsAsWritten) {
  const EntityInput bare("source.p.raw.orders", "raw.orders", EntityKind::Source, {});
  const Erd erd = build::build(std::vector{bare}, std::vector{Fact{Fact::UniqueKey{
                                                      "source.p.raw.orders", {"Customer_ID"}, "u", Basis::Tested}}});
  ASSERT_EQ(erd.entities[0].unique_keys.size(), 1u);
  EXPECT_EQ(erd.entities[0].unique_keys[0].columns, Texts{"Customer_ID"});
}

// Both inputs have the id model.p.orders. Their columns differ, so the surviving column `id` shows
// that the first input was kept and that the second was neither merged in nor put in its place.
TEST(ErdBuild, LaterInputWithAKnownIdIsLeftOut) {
  const Erd erd = build::build(std::vector{table("orders", {"id"}), table("orders", {"other"})}, {});
  ASSERT_EQ(erd.entities.size(), 1u);
  EXPECT_EQ(erd.entities[0].columns[0].name, "id");
}

TEST(ErdBuildSteps, ResolveTakesTheFirstColumnEqualIgnoringAsciiCase) {
  // `ID` and `id` differ only in ASCII case, so a lookup has to choose between them. The name with
  // escaped bytes has a letter outside ASCII, which ASCII folding leaves alone. The second entity
  // has no columns.
  const std::vector<EntityInput> inputs = {table("wide", {"Amount", "ID", "id", "\xC3\x89t\xC3\xA9"}),
                                           EntityInput("source.p.raw", "raw", EntityKind::Source, {})};
  const build::Index index(inputs);
  // Enough lookups that the entity's column index is built part way through.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Results come in the order asked for and in the entity's spelling: "iD" fits both `ID` and
    // `id` and gets `ID`, the earlier column.
    EXPECT_EQ(index.resolve(id("wide"), Texts{"iD", "amount"}), (Texts{"ID", "Amount"}));
    EXPECT_EQ(index.resolve(id("wide"), Texts{"\xC3\x89t\xC3\xA9"}), Texts{"\xC3\x89t\xC3\xA9"});
    // The name asked for differs from the column in one byte, \xA9 for \x89, and so doesn't match.
    // "nope" is missing too, but the error names only the first missing column, and names the
    // entity by its name and not its id.
    EXPECT_EQ(index.resolve(id("wide"), Texts{"id", "\xC3\xA9t\xC3\xA9", "nope"}),
              std::unexpected("`wide` has no column `\xC3\xA9t\xC3\xA9`"));
  }
  // Without known columns the names come back as written, even two that are equal apart from case.
  EXPECT_EQ(index.resolve("source.p.raw", Texts{"Any", "any"}), (Texts{"Any", "any"}));
  // Lookup goes by id, so the bare name "wide" finds nothing, and an unknown entity is an error
  // even when no column is asked for.
  EXPECT_EQ(index.resolve("wide", Texts{}), std::unexpected("no entity `wide`"));
  EXPECT_EQ(index.resolve(id("wide"), Texts{}), Texts{});
}

// The second call names the same columns in another order, so it merges: the first spelling of the
// key, a,b, stays, the basis rises from tested to declared, and the evidence is put in order as
// t1, t2. The third call changes nothing, as joined is weaker than declared and t2 is already
// listed. The fourth makes a key of its own, because "A" and "a" count as different columns here.
TEST(ErdBuildSteps, AddKeyMergesSameColumnsInAnyOrder) {
  std::vector<Key> keys;
  build::add_key(keys, Texts{"a", "b"}, Basis::Tested, "t2");
  build::add_key(keys, Texts{"b", "a"}, Basis::Declared, "t1");
  build::add_key(keys, Texts{"a", "b"}, Basis::Joined, "t2");
  build::add_key(keys, Texts{"A", "b"}, Basis::Joined, "t3");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(describe(keys[0]), "a,b declared [t1,t2]");
  EXPECT_EQ(describe(keys[1]), "A,b joined [t3]");
}

// Repeats count: {a, a, b} and {a, b, b} have the same length and the same distinct names but
// still differ, so neither a length check nor a set comparison would be enough. Two empty lists
// are the same. The last pair differs in a letter outside ASCII, which isn't folded.
TEST(ErdBuildSteps, SameColumnsIgnoresOrderAndAsciiCaseOnly) {
  struct Case {
    Texts left, right;
    bool same;
  };
  const Case cases[] = {
      {{"a", "B"}, {"b", "A"}, true}, {{"a", "a"}, {"a"}, false}, {{"a", "a", "b"}, {"a", "b", "b"}, false},
      {{}, {}, true},                 {{"\xC3\x89"}, {"\xC3\xA9"}, false},
  };
  // Only the left list is printed on failure, to tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(build::same_columns(c.left, c.right), c.same) << list(c.left);
}

// The forms build on one another: the name in lower case, then without a prefix such as stg_,
// fact_ or dim_, then in the singular, and a step that changes nothing adds no form. "fact_sales"
// gives "sales" and then "sale". The ending "ies" becomes "y" before a plain "s" is tried, so
// "categories" gives "category" and, by the same mechanical rule, "dies" gives "dy". A name that
// is all prefix or just "s" ends in an empty form.
TEST(ErdBuildSteps, NameForms) {
  struct Case {
    std::string_view name;
    Texts forms;
  };
  const Case cases[] = {
      {"stg_Customers", {"stg_customers", "customers", "customer"}},
      {"categories", {"categories", "category"}},
      {"person", {"person"}},
      {"fact_sales", {"fact_sales", "sales", "sale"}},
      {"ies", {"ies", "y"}},
      {"stg_", {"stg_", ""}},
      {"s", {"s", ""}},
      {"dim_dies", {"dim_dies", "dies", "dy"}},
      {"dim_s", {"dim_s", "s", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(build::name_forms(c.name), c.forms) << c.name;
}

// This is the list form seen in the primary-key diagnostics, such as (["id"]). The tab in the
// third name is a real tab character on the way in and a backslash and a "t" on the way out, which
// the raw string shows literally.
TEST(ErdBuildSteps, ColumnsTextQuotesAndEscapes) {
  EXPECT_EQ(build::columns_text(Texts{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(build::columns_text(Texts{"say \"hi\"", "back\\slash", "tab\there"}),
            R"(["say \"hi\"", "back\\slash", "tab\there"])");
  EXPECT_EQ(build::columns_text(Texts{}), "[]");
}

}  // namespace
