// The extraction of ERD facts from a dbt project, in five passes over the manifest: the entities
// with their columns, the relation-name suffixes that constraint expressions may name, the set of
// entity ids, each node's constraints, `unique_key` config and generic tests, and last the join
// keys of the column graph.

#include "commands/erd/extract.hpp"

#include <nuv_cli/commands/lineage/loaded.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace nuv_cli::commands::erd {

namespace {

using nuv_erd::Basis;
using nuv_erd::EntityKind;
using nuv_erd::Fact;
using nuv_provider_dbt::artifacts::Artifacts;
using nuv_provider_dbt::artifacts::Catalog;
using nuv_provider_dbt::artifacts::Constraint;
using nuv_provider_dbt::artifacts::ManifestNode;
using nuv_provider_dbt::artifacts::ResourceType;
using nuv_provider_dbt::artifacts::TestInfo;

// A relation-name suffix ("prod.customers") to the one node whose relation ends so; none when
// two nodes share the suffix. Views into the manifest's unique ids.
using ByRelation = std::map<std::string, std::optional<std::string_view>, std::less<>>;
using EntityIds = std::unordered_set<std::string_view>;

// What one extraction builds up; dropped when it ends.
struct Extractor {
  // Held by reference, and `by_relation` keeps views into its manifest, so the artifacts must
  // outlive the extractor.
  const Artifacts& artifacts;
  Extraction result;
  // Complete only once pass 1 has seen every node, since a later entity can still make a name
  // ambiguous. Pass 4 resolves `ref(...)` and `source(...)` through it.
  ByName by_name;
  ByRelation by_relation;
  // Views the ids held in `result.entities`, not the manifest's, so `entities` must not grow once
  // pass 3 has filled this set.
  EntityIds entity_ids;
  // Lets pass 4 walk the manifest once and still reach the entity of each node, since skipped
  // nodes make the two vectors' positions differ.
  std::vector<std::size_t> entity_at;  // per manifest node: its entity's place in `result`, or npos

  void add_fact(Fact::UniqueKey fact) { result.facts.push_back(Fact{std::move(fact)}); }
  void add_fact(Fact::NotNull fact) { result.facts.push_back(Fact{std::move(fact)}); }
  void add_fact(Fact::PrimaryKey fact) { result.facts.push_back(Fact{std::move(fact)}); }
  void add_fact(Fact::Relationship fact) { result.facts.push_back(Fact{std::move(fact)}); }
  void add_fact(Fact::Join fact) { result.facts.push_back(Fact{std::move(fact)}); }
};

// Decides which nodes become entities. An ephemeral model is inlined into the SQL that uses it and
// has no relation of its own, so it gives none. Any materialization other than "ephemeral" and
// "view" counts as a table, "incremental" for one.
std::optional<EntityKind> entity_kind(const ManifestNode& node) {
  switch (node.resource_type) {
    case ResourceType::Model:
      if (node.materialized == "ephemeral") return std::nullopt;
      return node.materialized == "view" ? EntityKind::View : EntityKind::Table;
    case ResourceType::Seed:
      return EntityKind::Seed;
    case ResourceType::Snapshot:
      return EntityKind::Snapshot;
    case ResourceType::Source:
      return EntityKind::Source;
    case ResourceType::Test:
    case ResourceType::Other:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when `ResourceType` gains one.
  return std::nullopt;
}

// Turns a lookup that found nothing (null) into an empty optional, and copies the text so that the
// column input doesn't depend on the map it came from.
std::optional<std::string> copy_of(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return *text;
}

// The catalog's columns when it lists the node, else a seed's CSV header, else the declared
// columns. A type the catalog doesn't give, and every description, come from the declared column
// of exactly that name.
std::vector<nuv_erd::ColumnInput> entity_columns(const ManifestNode& node, const Catalog* catalog) {
  // Points at whichever list wins, so no list of names is copied just to choose between them.
  const std::vector<std::string>* names = &node.columns;
  const nuv_provider_dbt::SortedMap<std::string>* catalog_types = nullptr;
  // A missing catalog and a catalog that doesn't list the node both end as null here, so both fall
  // through to the seed header and then to the declared columns.
  if (const std::vector<std::string>* listed = catalog == nullptr ? nullptr : catalog->column_order.find(node.unique_id)) {
    names = listed;
    catalog_types = catalog->data_types.find(node.unique_id);
  } else if (node.seed_columns) {
    names = &*node.seed_columns;
  }
  std::vector<nuv_erd::ColumnInput> columns;
  columns.reserve(names->size());
  for (const std::string& name : *names) {
    const std::string* type = catalog_types == nullptr ? nullptr : catalog_types->find(name);
    // Asked column by column: a node can take some types from the catalog and the rest from its
    // declarations.
    if (type == nullptr) type = node.column_types.find(name);
    columns.push_back(
        nuv_erd::ColumnInput(name, copy_of(type)).with_description(copy_of(node.column_descriptions.find(name))));
  }
  return columns;
}

// The first entity with a name stores its id and any later one empties the entry. The entry is
// emptied, not erased: were it erased, a third entity of that name would insert itself and look
// unique. With `model.shop.orders` and `seed.other.orders`, "orders" resolves to nothing.
void note_name(ByName& by_name, const std::string& name, const std::string& unique_id) {
  const auto [entry, inserted] = by_name.try_emplace(name, unique_id);
  if (!inserted) entry->second.reset();
}

// Pass 1: one entity per model (not ephemeral), seed, snapshot and source.
void collect_entities(Extractor& extractor) {
  const std::vector<ManifestNode>& nodes = extractor.artifacts.manifest.nodes;
  const Catalog* catalog = extractor.artifacts.catalog ? &*extractor.artifacts.catalog : nullptr;
  // Sized for all the nodes up front, so that pass 4 can index it by node position even where no
  // entity was made.
  extractor.entity_at.assign(nodes.size(), std::string::npos);
  for (std::size_t at = 0; at < nodes.size(); ++at) {
    const ManifestNode& node = nodes[at];
    const std::optional<EntityKind> kind = entity_kind(node);
    if (!kind) continue;
    std::string name = entity_name(node.unique_id);
    // Read before the `push_back` below, when the size is still the index the new entity will get.
    extractor.entity_at[at] = extractor.result.entities.size();
    // Has to come before `name` is moved into the entity.
    note_name(extractor.by_name, name, node.unique_id);
    extractor.result.entities.push_back(
        nuv_erd::EntityInput(node.unique_id, std::move(name), *kind, entity_columns(node, catalog))
            .with_description(node.description)
            .with_relation(node.relation_name));
  }
}

// Joins the parts from `from` on with full stops: {"analytics", "prod", "customers"} gives
// "prod.customers" from 1 and the whole name from 0. Indexing and lookup both build their keys
// here, so the two always agree on the form.
std::string joined(const std::vector<std::string>& parts, std::size_t from) {
  std::string key;
  for (std::size_t at = from; at < parts.size(); ++at) {
    if (at > from) key.push_back('.');
    key += parts[at];
  }
  return key;
}

// Pass 2: every suffix of every relation name, so "analytics.prod.customers" is found as
// "prod.customers" and "customers" too unless another relation ends the same way.
void index_relations(Extractor& extractor) {
  for (const ManifestNode& node : extractor.artifacts.manifest.nodes) {
    if (!node.relation_name) continue;
    // The parts come back unquoted and in lower case, so differences in quoting or case between a
    // relation and a constraint's text don't prevent a match.
    const std::vector<std::string> parts = name_parts(*node.relation_name);
    for (std::size_t from = 0; from < parts.size(); ++from) {
      // With "analytics.prod.customers" and "analytics.dev.customers", the key "customers" is
      // emptied while "prod.customers" and "dev.customers" still lead to one node each. An emptied
      // entry stays in the map, so a third relation with that ending can't claim it.
      const auto [entry, inserted] = extractor.by_relation.try_emplace(joined(parts, from), node.unique_id);
      if (!inserted && entry->second && *entry->second != node.unique_id) entry->second.reset();
    }
  }
}

// Pass 3.
void collect_entity_ids(Extractor& extractor) {
  extractor.entity_ids.reserve(extractor.result.entities.size());
  // Runs after pass 1 is done: growing the vector could move the ids and leave these views
  // dangling.
  for (const nuv_erd::EntityInput& entity : extractor.result.entities) extractor.entity_ids.insert(entity.id);
}

// The target of a constraint's `expression`, written as a relation and its columns in
// parentheses: `analytics.customers (id)`.
struct ExpressionTarget {
  // The unique id of the node, not its relation name.
  std::string entity;
  std::vector<std::string> columns;
};

// For `analytics.customers (id, region)` the text before the parenthesis gives the key
// "analytics.customers", looked up among the relation suffixes, and the text inside gives the
// columns id and region. None when the form doesn't fit, the relation is unknown or ambiguous, or
// no column is left.
std::optional<ExpressionTarget> expression_target(std::string_view expression, const ByRelation& by_relation) {
  expression = nuv_core::text::trim_white_space(expression);
  const std::size_t open = expression.find('(');
  // The closing parenthesis must be the last character, so `customers (id) on delete cascade` is
  // turned down. The check also keeps the length computed for `inside` from wrapping below zero.
  if (open == std::string_view::npos || open + 1 == expression.size() || !expression.ends_with(')')) {
    return std::nullopt;
  }
  const auto found = by_relation.find(joined(name_parts(expression.substr(0, open)), 0));
  // An entry without an id marks a suffix that several relations share; choosing one of them would
  // be a guess.
  if (found == by_relation.end() || !found->second) return std::nullopt;
  ExpressionTarget target{std::string(*found->second), {}};
  // Leaves out both parentheses: `analytics.customers (id)` has 24 characters with "(" at 20, so
  // 24 - 20 - 2 = 2 characters remain, "id".
  std::string_view inside = expression.substr(open + 1, expression.size() - open - 2);
  while (true) {
    const std::size_t comma = inside.find(',');
    // Without a comma `substr(0, npos)` takes the whole rest, so the last column is handled before
    // the loop ends. Quotes and upper case go here too: `"Customer_ID"` becomes customer_id.
    std::string column = joined(name_parts(inside.substr(0, comma)), 0);
    if (!column.empty()) target.columns.push_back(std::move(column));
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  // `customers ()` names a relation but no column.
  if (target.columns.empty()) return std::nullopt;
  return target;
}

// A constraint's `to` is looked up by entity name, its `expression` by relation suffix. What can't
// be resolved ends as a diagnostic rather than as a fact with a guessed target.
void add_foreign_key(Extractor& extractor, const ManifestNode& node, const Constraint& constraint,
                     const std::string& evidence) {
  std::optional<std::string> target;
  std::vector<std::string> to_columns;
  // `to` wins when both are given: if it doesn't resolve, the expression isn't tried, though the
  // diagnostic still quotes it.
  if (constraint.to) {
    target = resolve_reference(*constraint.to, extractor.by_name);
    // Passed on as written, even when empty; only the target and the constraint's own columns are
    // required below.
    to_columns = constraint.to_columns;
  } else if (constraint.expression) {
    if (std::optional<ExpressionTarget> found = expression_target(*constraint.expression, extractor.by_relation)) {
      target = std::move(found->entity);
      to_columns = std::move(found->columns);
    }
  }
  if (target && !constraint.columns.empty()) {
    extractor.add_fact(Fact::Relationship{node.unique_id, constraint.columns, std::move(*target), std::move(to_columns),
                                          evidence, Basis::Declared});
    return;
  }
  // Reads, for example, "constraint foreign_key on orders: can't tell what it refers to
  // (`customers`)".
  extractor.result.diagnostics.push_back(
      fmt::format("{}: can't tell what it refers to{}", evidence,
                  constraint.expression ? fmt::format(" (`{}`)", *constraint.expression) : std::string()));
}

// Pass 4 A: the entity's own constraints and its columns'.
void add_constraints(Extractor& extractor, const ManifestNode& node, const std::string& name) {
  // Types other than the four below, such as `check`, say nothing about keys or references and are
  // passed over without a diagnostic.
  for (const Constraint& constraint : node.constraints) {
    std::string evidence = fmt::format("constraint {} on {}", constraint.type, name);
    if (constraint.type == "unique") {
      // A key over no columns would state nothing, so no fact is made of it.
      if (!constraint.columns.empty()) {
        extractor.add_fact(Fact::UniqueKey{node.unique_id, constraint.columns, std::move(evidence), Basis::Declared});
      }
    } else if (constraint.type == "not_null") {
      // One fact per column, unlike the keys, whose columns count only together. The evidence is
      // therefore copied for each one, not moved.
      for (const std::string& column : constraint.columns) {
        extractor.add_fact(Fact::NotNull{node.unique_id, column, evidence});
      }
    } else if (constraint.type == "primary_key") {
      if (!constraint.columns.empty()) {
        extractor.add_fact(Fact::PrimaryKey{node.unique_id, constraint.columns, std::move(evidence), Basis::Declared});
      }
    } else if (constraint.type == "foreign_key") {
      add_foreign_key(extractor, node, constraint, evidence);
    }
  }
}

// Pass 4 B. A snapshot's `unique_key` is no key of its table, which keeps one row per version of
// each key: only a model's says its rows are unique.
void add_unique_key_config(Extractor& extractor, const ManifestNode& node, const std::string& name) {
  // An empty list means the config wasn't given. Several columns make one composite key.
  if (node.resource_type != ResourceType::Model || node.config.unique_key.empty()) return;
  extractor.add_fact(Fact::PrimaryKey{node.unique_id, node.config.unique_key,
                                      fmt::format("config unique_key on {}", name), Basis::Declared});
}

// The entities among a test's `depends_on` nodes other than `except`, each once.
std::vector<std::string_view> entities_depended_on(const Extractor& extractor, const ManifestNode& test,
                                                   std::string_view except) {
  // Kept in the order of `depends_on`, as views into the test's own list, so the result is valid
  // only as long as that node is.
  std::vector<std::string_view> found;
  for (const std::string& id : test.depends_on_nodes) {
    // Ids that are no entity, such as an ephemeral model's, are dropped, so callers may read a
    // count of one as a clear answer.
    if (id == except || !extractor.entity_ids.contains(id)) continue;
    if (std::find(found.begin(), found.end(), id) == found.end()) found.emplace_back(id);
  }
  return found;
}

// Null both when the argument is missing and when its value isn't a string, so callers need a
// single check.
const nuv_core::json::String* kwarg_string(const TestInfo& test, std::string_view key) {
  const nuv_core::json::Value* value = test.kwargs.find(key);
  return value == nullptr ? nullptr : value->as_string();
}

// The model a generic test checks: the node it is attached to, the one entity it depends on, or
// the first `ref(...)` (else `source(...)`) of its `model` argument.
std::optional<std::string> tested_model(const Extractor& extractor, const ManifestNode& node) {
  // Callers must have checked that `node.test` is set.
  const TestInfo& test = *node.test;
  if (test.attached_node && extractor.entity_ids.contains(*test.attached_node)) return *test.attached_node;
  // A relationships test between two models depends on two entities, so this can't decide and the
  // `model` argument is read instead.
  if (const std::vector<std::string_view> depended = entities_depended_on(extractor, node, {}); depended.size() == 1) {
    return std::string(depended.front());
  }
  const nuv_core::json::String* model = kwarg_string(test, "model");
  if (model == nullptr) return std::nullopt;
  const std::string_view text = *model;
  // The call is cut out of the Jinja around it: in `{{ get_where_subquery(ref('orders')) }}` the
  // text from "ref(" to the next ")" is `ref('orders')`, which resolves to the entity named
  // "orders".
  std::size_t start = text.find("ref(");
  if (start == std::string_view::npos) start = text.find("source(");
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find(')', start);
  if (end == std::string_view::npos) return std::nullopt;
  return resolve_reference(text.substr(start, end - start + 1), extractor.by_name);
}

// The tests whose loss is worth a diagnostic when their model can't be found; other tests are
// passed over silently.
bool is_key_test(std::string_view name) {
  return name == "unique" || name == "not_null" || name == "relationships";
}

// Needs `column_name` to be set, which `add_test` checks first. `model` is the referring side, the
// test's `to` the side referred to.
void add_relationships_test(Extractor& extractor, const ManifestNode& node, const std::string& model) {
  const TestInfo& test = *node.test;
  std::optional<std::string> target;
  // Leaving out the tested model should leave the target alone. A model that refers to itself, say
  // employees.manager_id to employees.id, leaves nothing, and then the `to` argument decides.
  if (const std::vector<std::string_view> others = entities_depended_on(extractor, node, model); others.size() == 1) {
    target = std::string(others.front());
  } else if (const nuv_core::json::String* to = kwarg_string(test, "to")) {
    target = resolve_reference(*to, extractor.by_name);
  }
  const nuv_core::json::String* field = kwarg_string(test, "field");
  // Without `field` the target's column is unknown, and a relationship isn't recorded with only
  // one end's column.
  if (!target || field == nullptr) {
    extractor.result.diagnostics.push_back(fmt::format("{}: can't tell what it refers to", node.unique_id));
    return;
  }
  extractor.add_fact(Fact::Relationship{model, {*test.column_name}, std::move(*target), {std::string(*field)},
                                        node.unique_id, Basis::Tested});
}

// Empty when the argument is missing or isn't an array; the caller then adds no fact.
std::vector<std::string> combination_of_columns(const TestInfo& test) {
  std::vector<std::string> columns;
  const nuv_core::json::Value* value = test.kwargs.find("combination_of_columns");
  const nuv_core::json::Array* items = value == nullptr ? nullptr : value->as_array();
  if (items == nullptr) return columns;
  for (const nuv_core::json::Value& item : *items) {
    if (const nuv_core::json::String* column = item.as_string()) columns.emplace_back(*column);
  }
  return columns;
}

// Pass 4 C: what a generic test says of the model it checks.
void add_test(Extractor& extractor, const ManifestNode& node) {
  // Runs for any node that carries a test. The model is settled first, because every fact below is
  // about that model and not about the test node.
  const TestInfo& test = *node.test;
  const std::optional<std::string> model = tested_model(extractor, node);
  if (!model) {
    if (is_key_test(test.name)) {
      extractor.result.diagnostics.push_back(fmt::format("{}: can't tell which model it tests", node.unique_id));
    }
    return;
  }
  // A filtered test vouches only for the rows it read: `unique` on id where `not deleted` says
  // nothing about ids repeated among deleted rows.
  if (test.where && (is_key_test(test.name) || test.name == "unique_combination_of_columns")) {
    extractor.result.diagnostics.push_back(
        fmt::format("{}: only checks rows where `{}`, so it isn't used as a key", node.unique_id, *test.where));
    return;
  }
  if (test.name == "unique_combination_of_columns") {
    // A test of this name from another package, or from the project itself, may check something
    // else, so it is ignored.
    if (test.namespace_name != "dbt_utils") return;
    std::vector<std::string> columns = combination_of_columns(test);
    if (!columns.empty()) extractor.add_fact(Fact::UniqueKey{*model, std::move(columns), node.unique_id, Basis::Tested});
    return;
  }
  // The three built-in tests carry no namespace, so one that has it is a package's own test of the
  // same name. Without a column the test names nothing to build a fact from.
  if (test.namespace_name || !test.column_name) return;
  if (test.name == "unique") {
    extractor.add_fact(Fact::UniqueKey{*model, {*test.column_name}, node.unique_id, Basis::Tested});
  } else if (test.name == "not_null") {
    extractor.add_fact(Fact::NotNull{*model, *test.column_name, node.unique_id});
  } else if (test.name == "relationships") {
    add_relationships_test(extractor, node, *model);
  }
}

// Pass 4, node by node.
void collect_declarations(Extractor& extractor) {
  const std::vector<ManifestNode>& nodes = extractor.artifacts.manifest.nodes;
  // Goes by position because `entity_at` is parallel to the nodes. A test may stand before the
  // model it checks: passes 1 to 3 have already recorded every entity and name.
  for (std::size_t at = 0; at < nodes.size(); ++at) {
    const ManifestNode& node = nodes[at];
    if (const std::size_t entity = extractor.entity_at[at]; entity != std::string::npos) {
      // The reference stays valid through both calls, which append facts and diagnostics but never
      // entities.
      const std::string& name = extractor.result.entities[entity].name;
      add_constraints(extractor, node, name);
      add_unique_key_config(extractor, node, name);
    }
    if (node.test) add_test(extractor, node);
  }
}

// The entity that builds the relation of a join side's first column; none for an empty side or a
// relation no entity builds.
std::optional<std::string> join_side_entity(const Extractor& extractor, const nuv_lineage::graph::ColumnGraph& graph,
                                            const std::vector<nuv_core::lineage::ColumnRef>& side) {
  // The first column stands for the whole side; the relations of the others aren't looked at.
  if (side.empty()) return std::nullopt;
  const nuv_lineage::graph::NodeLineage* builder = graph.node_for(side.front().relation);
  // The graph may know a builder that is no entity here. Checking the set keeps facts from naming
  // an id the diagram doesn't have.
  if (builder == nullptr || !extractor.entity_ids.contains(builder->name)) return std::nullopt;
  return builder->name;
}

std::vector<std::string> column_names(const std::vector<nuv_core::lineage::ColumnRef>& side) {
  std::vector<std::string> names;
  names.reserve(side.size());
  for (const nuv_core::lineage::ColumnRef& column : side) names.push_back(column.column);
  return names;
}

// Pass 5: the join keys of every analysed model, in unique-id order.
void collect_joins(Extractor& extractor, const nuv_lineage::graph::ColumnGraph& graph) {
  for (const auto& [unique_id, node] : graph.nodes()) {
    // A node without a lineage result has no join keys to read.
    if (!node.lineage) continue;
    for (const nuv_sdk::contracts::sql_lineage::JoinKey& key : node.lineage->join_keys) {
      std::optional<std::string> left = join_side_entity(extractor, graph, key.left);
      std::optional<std::string> right = join_side_entity(extractor, graph, key.right);
      // Both ends must be entities. A join with anything else is left out without a diagnostic, as
      // it is no mistake in the project.
      if (!left || !right) continue;
      // `unique_id` is the node whose SQL holds the join, recorded as the evidence; it need not be
      // either side.
      extractor.add_fact(
          Fact::Join{std::move(*left), column_names(key.left), std::move(*right), column_names(key.right), unique_id});
    }
  }
}

}  // namespace

// The graph is only borrowed for the call, and a null `loaded` becomes a null graph, which skips
// pass 5.
Extraction extract(const Artifacts& artifacts, const lineage::Loaded* loaded) {
  return extract_with_graph(artifacts, loaded == nullptr ? nullptr : &loaded->graph);
}

Extraction extract_with_graph(const Artifacts& artifacts, const nuv_lineage::graph::ColumnGraph* graph) {
  Extractor extractor{artifacts, {}, {}, {}, {}, {}};
  // The order matters: pass 3 views the entities of pass 1, and pass 4 needs the names, relation
  // suffixes and ids of all three passes before it.
  collect_entities(extractor);
  index_relations(extractor);
  collect_entity_ids(extractor);
  collect_declarations(extractor);
  if (graph != nullptr) collect_joins(extractor, *graph);
  // A member of a local isn't moved implicitly on return, so without `std::move` every entity and
  // fact would be copied.
  return std::move(extractor.result);
}

}  // namespace nuv_cli::commands::erd
