/*
 * Joins the dbt manifest, catalog.json and the recorded state into the input of the catalog pages.
 * `catalog` reads catalog.json once and groups the tests by the node they cover, then walks the
 * manifest: a source gives only a display name, while a model, seed or snapshot becomes a node
 * that takes its links and its grouped tests. Column names from the different places are matched
 * ignoring ASCII case, through indexes made once per node. `last_builds` works apart from this,
 * and its result is passed into `catalog`.
 */
#include "commands/serve/catalog.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/logging.hpp>

#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace nuv_cli::commands::serve_catalog {

namespace {

namespace art = nuv_provider_dbt::artifacts;
namespace cat = nuv_web::catalog;

constexpr std::string_view k_catalog_log_target = "nuv_cli::commands::serve_catalog";
constexpr std::string_view k_layer_note =
    "Inferred from each model's first folder under the model paths (its dbt fqn), not declared. Seeds have none.";

// Lowers ASCII letters only, so the locale plays no part and the bytes of other UTF-8 characters
// stay as they are: "Order_ID" gives "order_id". Both sides of a comparison must go through it, or
// names that differ in case won't match.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `lowered` must already be folded; only the names of the list are folded here.
bool holds_ignoring_case(const std::vector<std::string>& names, const std::string& lowered) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return folded(name) == lowered; });
}

// The config's `tags`: one text, or the texts of a list; sorted, each once.
std::vector<std::string> tags_of(const art::ManifestNode& node) {
  std::vector<std::string> tags;
  const nuv_core::json::Value* value = node.config.raw.find("tags");
  if (value == nullptr) return tags;
  if (const auto* text = value->as_string()) {
    tags.push_back(text->str());
  } else if (const auto* list = value->as_array()) {
    for (const nuv_core::json::Value& item : *list) {
      // Items that aren't text are skipped, and the rest of the list still counts.
      if (const auto* text = item.as_string()) tags.push_back(text->str());
    }
  }
  std::sort(tags.begin(), tags.end());
  // `unique` drops only equal neighbours, so the sort must come first.
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

// A model's first folder under the model paths, from its fqn.
std::optional<std::string> layer_of(const art::ManifestNode& node) {
  if (node.resource_type != art::ResourceType::Model) return std::nullopt;
  const std::vector<std::string>& fqn = node.fqn;
  // A versioned model's fqn can end in its version, so it needs one part more before the second
  // part is a folder. The parts shop, staging, orders, v2 give "staging"; shop, orders, v2 give
  // none, where a plain limit of three would take "orders" for a folder.
  const bool versioned = node.version && !fqn.empty() && fqn.back() == "v" + *node.version;
  if (fqn.size() < (versioned ? 4U : 3U)) return std::nullopt;
  return fqn[1];
}

// The second dot-separated part of a unique id: its package.
std::string_view package_of(std::string_view unique_id) {
  // In "model.shop.orders" the dots are at 5 and 10, so the part starts at 6 and is 10 - 5 - 1 = 4
  // long: "shop". Without a second dot it runs to the end. The result is a view into `unique_id`.
  const std::size_t first = unique_id.find('.');
  if (first == std::string_view::npos) return {};
  const std::size_t second = unique_id.find('.', first + 1);
  return unique_id.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

using TestsByNode = std::map<std::string, std::vector<cat::CatalogTest>, std::less<>>;

// Works in three passes: data tests go to the nodes they depend on or are attached to, unit tests
// to the models they name, and then each list is sorted by name, with the id settling ties, so the
// order doesn't hang on the manifest's.
TestsByNode tests_by_node(const art::Manifest& manifest) {
  TestsByNode out;
  for (const art::ManifestNode& node : manifest.nodes) {
    if (node.resource_type != art::ResourceType::Test) continue;
    std::string name;
    if (node.test) {
      name = node.test->namespace_name ? fmt::format("{}.{}", *node.test->namespace_name, node.test->name)
                                       : node.test->name;
    } else {
      name = state_plan::display_name(node.unique_id);
    }
    std::vector<std::string> covered = node.depends_on_nodes;
    const std::optional<std::string> attached = node.test ? node.test->attached_node : std::nullopt;
    // The attached node is often a dependency as well; the sort and `unique` below keep the test
    // from being listed twice under it.
    if (attached) covered.push_back(*attached);
    std::sort(covered.begin(), covered.end());
    covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
    for (const std::string& target : covered) {
      cat::CatalogTest test{node.unique_id, name, std::nullopt, false, false};
      // The column belongs to the attached node alone. A test attached to orders on customer_id
      // that also depends on customers shows the column under orders and none under customers.
      if (node.test && attached == target) test.column = node.test->column_name;
      // False only when the target comes from the attachment and is missing from the dependencies.
      test.direct = std::find(node.depends_on_nodes.begin(), node.depends_on_nodes.end(), target) !=
                    node.depends_on_nodes.end();
      out[target].push_back(std::move(test));
    }
  }

  // A unit test gives its model by name, not by id, so models are indexed by package and name. The
  // value is a list because several nodes, such as versions of one model, can share both, and the
  // unit test then goes to each. Keys and ids are views into `manifest`.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::string_view>> models;
  for (const art::ManifestNode& node : manifest.nodes) {
    if (node.resource_type != art::ResourceType::Model || !node.name) continue;
    models[{package_of(node.unique_id), *node.name}].push_back(node.unique_id);
  }
  for (const art::DbtUnitTest& unit : manifest.unit_tests) {
    const nuv_core::json::Value* model = unit.raw.find("model");
    const auto* model_name = model != nullptr ? model->as_string() : nullptr;
    if (model_name == nullptr) continue;
    // Looked up in the unit test's own package; a test whose model isn't found there is left out.
    const auto found = models.find({package_of(unit.unique_id), model_name->view()});
    if (found == models.end()) continue;
    // "unit_test.shop.orders.adds_up" gives "adds_up"; an id without a dot is used whole.
    const std::size_t dot = unit.unique_id.rfind('.');
    const std::string name = dot == std::string::npos ? unit.unique_id : unit.unique_id.substr(dot + 1);
    for (const std::string_view id : found->second) {
      out[std::string(id)].push_back(cat::CatalogTest{unit.unique_id, name, std::nullopt, true, true});
    }
  }
  for (auto& [id, tests] : out) {
    std::sort(tests.begin(), tests.end(), [](const cat::CatalogTest& a, const cat::CatalogTest& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.id < b.id;
    });
  }
  return out;
}

std::optional<art::Catalog> read_catalog(const std::filesystem::path& target_dir) {
  const std::filesystem::path path = target_dir / "catalog.json";
  std::error_code error;
  // A missing file is an ordinary case and gives none without a warning. The error code overload
  // keeps a failed status check from throwing.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  auto read = art::Catalog::read(path);
  if (!read) {
    const std::string error = art::to_string(read.error());
    logging::event(logging::Level::Warn, k_catalog_log_target, "dashboard: catalog.json can't be read",
                   {{"error", error}});
    return std::nullopt;
  }
  return std::move(*read);
}

}  // namespace

// The index holds pointers to the map's values, not copies, so the map must outlive it and stay
// unchanged.
FoldedIndex folded_index(const nuv_provider_dbt::SortedMap<std::string>& map) {
  FoldedIndex index;
  index.reserve(map.size());
  for (const auto& [key, value] : map) index.emplace(folded(key), &value);  // the first in key order stays
  return index;
}

std::optional<std::string> lookup_ignoring_case(const std::string* exact, const FoldedIndex& index,
                                                std::string_view name) {
  // The exact match goes first so that in a map with both "ID" and "id" each name gets its own
  // value; only another spelling, such as "Id", falls back to the index.
  if (exact != nullptr) return *exact;
  const auto found = index.find(folded(name));
  if (found == index.end()) return std::nullopt;
  return *found->second;
}

namespace {

// The case-folded indexes of one node's column facts, made once per node.
struct ColumnFacts {
  FoldedIndex warehouse_types;
  FoldedIndex declared_types;
  FoldedIndex descriptions;
  std::unordered_set<std::string> declared;
  std::unordered_set<std::string> warehouse;
  std::unordered_set<std::string> information_schema;

  // The indexes point into `node` and `entries`, so both must outlive this object.
  ColumnFacts(const art::ManifestNode& node, const CatalogEntries& entries, bool from_info_schema)
      : declared_types(folded_index(node.column_types)), descriptions(folded_index(node.column_descriptions)) {
    if (entries.types != nullptr) warehouse_types = folded_index(*entries.types);
    // The node's columns fill just one of the two sets, which decides whether `column_with` marks
    // them as declared or as coming from the Information Schema.
    for (const std::string& name : node.columns) (from_info_schema ? information_schema : declared).insert(folded(name));
    if (entries.columns != nullptr) {
      for (const std::string& name : *entries.columns) warehouse.insert(folded(name));
    }
  }
};

cat::CatalogColumn column_with(std::string_view name, const art::ManifestNode& node, const CatalogEntries& entries,
                               const ColumnFacts& facts) {
  cat::CatalogColumn column;
  column.name = std::string(name);
  const std::string lowered = folded(name);
  if (entries.types != nullptr) {
    column.data_type = lookup_ignoring_case(entries.types->find(name), facts.warehouse_types, name);
  }
  // The warehouse's type wins. The declared one is used only when catalog.json gives none for this
  // column, and `type_declared` records that.
  if (!column.data_type) {
    column.data_type = lookup_ignoring_case(node.column_types.find(name), facts.declared_types, name);
    column.type_declared = column.data_type.has_value();
  }
  column.description = lookup_ignoring_case(node.column_descriptions.find(name), facts.descriptions, name);
  for (const art::Constraint& constraint : node.constraints) {
    // A constraint over two columns is listed on both; one that names no columns is listed on
    // none.
    if (holds_ignoring_case(constraint.columns, lowered)) column.constraints.push_back(constraint.type);
  }
  // The sources add up: a column both declared and in catalog.json gets Declared, then Warehouse.
  if (facts.declared.contains(lowered)) column.sources.push_back(cat::ColumnSource::Declared);
  if (facts.warehouse.contains(lowered)) column.sources.push_back(cat::ColumnSource::Warehouse);
  if (facts.information_schema.contains(lowered)) column.sources.push_back(cat::ColumnSource::InformationSchema);
  return column;
}

}  // namespace

// Builds the indexes for a single column, so for a whole node share one `ColumnFacts` as
// `catalog_node` does. The node's columns are taken as declared, not as from the Information
// Schema.
cat::CatalogColumn column_of(std::string_view name, const art::ManifestNode& node, const CatalogEntries& entries) {
  return column_with(name, node, entries, ColumnFacts(node, entries, false));
}

cat::CatalogNode catalog_node(const art::ManifestNode& node, const art::Catalog* catalog, bool from_info_schema) {
  cat::CatalogNode out;
  out.id = node.unique_id;
  out.name = state_plan::node_title(node);
  out.resource_type = std::string(art::to_string(node.resource_type));
  out.tags = tags_of(node);
  out.parents = node.depends_on_nodes;
  out.language = node.language;
  out.layer = layer_of(node);
  out.materialization = node.materialized;
  out.description = node.description;
  out.relation = node.relation_name;
  out.file = node.original_file_path;
  out.code = node.raw_code;

  // Both pointers stay null without a catalog, and the code below tests each on its own.
  CatalogEntries entries;
  if (catalog != nullptr) {
    entries.columns = catalog->column_order.find(node.unique_id);
    entries.types = catalog->data_types.find(node.unique_id);
  }
  // Declared columns, unless the project came from the Information Schema, whose columns are
  // the warehouse's own.
  const std::vector<std::string> none;
  // The named empty vector lets both choices be existing objects, so `node.columns` is referred to
  // and not copied.
  const std::vector<std::string>& declared = from_info_schema ? none : node.columns;
  std::vector<std::string> names;
  // The order of catalog.json leads when it has the node. Otherwise an Information Schema project
  // starts from the node's own columns, and any other project starts empty and gets its columns
  // from the declared ones below.
  if (entries.columns != nullptr) {
    names = *entries.columns;
  } else if (from_info_schema) {
    names = node.columns;
  }
  std::unordered_set<std::string> listed;
  for (const std::string& name : names) listed.insert(folded(name));
  for (const std::string& name : declared) {
    // The insert succeeds only for a name not yet seen in any case, so the warehouse's spelling
    // and order stay: ID, TOTAL with declared id, note gives ID, TOTAL, note. Repeats among the
    // declared names drop out too.
    if (listed.insert(folded(name)).second) names.push_back(name);
  }

  const ColumnFacts facts(node, entries, from_info_schema);
  out.columns.reserve(names.size());
  for (const std::string& name : names) out.columns.push_back(column_with(name, node, entries, facts));
  return out;
}

cat::CatalogInput catalog(const art::Manifest& manifest, const std::filesystem::path& target_dir,
                          cat::LastBuilds last_builds, const relation_links::LinkerChoice& links) {
  const std::optional<art::Catalog> read = read_catalog(target_dir);
  TestsByNode tests = tests_by_node(manifest);

  std::vector<cat::CatalogNode> nodes;
  cat::TextMap names;
  bool layered = false;
  for (const art::ManifestNode& node : manifest.nodes) {
    if (node.resource_type == art::ResourceType::Source) {
      names.insert_or_assign(node.unique_id, state_plan::display_name(node.unique_id));
      continue;
    }
    if (node.resource_type != art::ResourceType::Model && node.resource_type != art::ResourceType::Seed &&
        node.resource_type != art::ResourceType::Snapshot) {
      continue;
    }
    cat::CatalogNode entry = catalog_node(node, read ? &*read : nullptr, manifest.from_info_schema);
    // A null relation gives the no-relation reason, but only when there is a linker; otherwise the
    // linker's own reason is shown.
    entry.links = relation_links::link_fields(links, node.relation_name ? &*node.relation_name : nullptr);
    // Moved, not copied, since the grouped lists aren't read again. Tests that cover only sources
    // or other skipped kinds reach no node.
    if (auto found = tests.find(node.unique_id); found != tests.end()) entry.tests = std::move(found->second);
    layered = layered || entry.layer.has_value();
    nodes.push_back(std::move(entry));
  }
  return cat::CatalogInput::make(std::move(nodes))
      .with_names(std::move(names))
      .with_last_builds(std::move(last_builds))
      .with_warehouse_as_of(read ? read->generated_at : std::nullopt)
      .with_layer_note(layered ? std::optional<std::string>(k_layer_note) : std::nullopt);
}

cat::LastBuilds last_builds(const nuv_core::state::StateSnapshot* head,
                            std::span<const nuv_sdk::contracts::state_store::SnapshotSummary> summaries,
                            const art::Manifest& manifest) {
  cat::LastBuilds builds;
  if (head == nullptr) return builds;
  std::unordered_map<std::string_view, std::uint64_t> snapshot_of;  // views into `summaries`
  // `emplace` keeps the first entry of a run id, so when a run has several summaries their order
  // decides which snapshot is shown.
  for (const auto& summary : summaries) snapshot_of.emplace(summary.run_id, summary.id.value);
  const nuv_provider_dbt::fingerprint::FingerprintIndex checks(manifest);
  // Walks the recorded nodes, not the manifest's, so a node that has left the project still gets
  // its entry.
  for (const auto& [unique_id, state] : head->nodes) {
    cat::LastBuild build;
    build.run_id = state.run_id;
    build.built_at = state.built_at;
    if (const auto found = snapshot_of.find(state.run_id); found != snapshot_of.end()) build.snapshot = found->second;
    if (state.tested) {
      // Computed from the manifest as loaded now, so the recorded test can be held against the
      // current checks; a node without a digest passes none.
      const std::optional<nuv_core::state::Fingerprint> digest = checks.checks_digest(unique_id);
      // A view into `digest`, which must stay alive until `is_tested_with` returns.
      const std::optional<std::string_view> current =
          digest ? std::optional<std::string_view>(digest->digest) : std::nullopt;
      build.tested = cat::LastTest{state.tested->run_id, state.tested->at, state.tested->checks,
                                   state.is_tested_with(current)};
    }
    builds.emplace(unique_id, std::move(build));
  }
  return builds;
}

}  // namespace nuv_cli::commands::serve_catalog
