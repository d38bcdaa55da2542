/*
 * Finds a directory of Information Schema tables stored as Parquet and turns it into one
 * `InfoSchema`: a manifest, plus a catalog when actual column types were recorded. `exists` gives
 * a directory and its version, and `read` takes both and refuses a version other than 1. Edges are
 * read before macros, nodes and tests because those steps share the parents map, and the macro and
 * test readers remove a child's entry as they use it. The first table that fails ends the read,
 * and its error is passed up unchanged. The catalog comes last, from types gathered with the node
 * columns.
 */
#include <nuv_provider_dbt/info_schema/info_schema.hpp>

#include <nuv_core/text/utf8.hpp>

#include "artifacts/read_text.hpp"
#include "info_schema/values.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

namespace nuv_provider_dbt::info_schema {
namespace {

constexpr std::uint32_t k_supported_version = 1;

// The version a directory's name gives: "v" and an unsigned 32-bit decimal ("+" allowed), else 1.
std::uint32_t version_of(const std::filesystem::path& dir) {
  std::filesystem::path normal = dir.lexically_normal();
  // A trailing slash leaves the path without a file name, so `target/v2/` steps up to `target/v2`
  // and still gives 2.
  if (!normal.has_filename()) normal = normal.parent_path();
  std::string name = normal.filename().string();
  if (!nuv_core::text::is_valid_utf8(name) || !name.starts_with('v')) return 1;
  std::string_view digits = std::string_view(name).substr(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Checking every character first rules out signs and trailing letters: `v12` gives 12 and `v+3`
  // gives 3, while `v`, `v-1` and `v2x` give 1.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 1;
  std::uint32_t version = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // A number that needs more than 32 bits, such as `v4294967296`, is reported as out of range and
  // gives 1 too. `v0` stays 0, which `read` then refuses.
  if (error != std::errc() || end != digits.data() + digits.size()) return 1;
  return version;
}

struct ProjectFields {
  std::optional<std::string> dbt_version;
  std::optional<std::string> adapter_type;
  std::optional<std::string> project_name;
};

// Only the first row counts, and a table without rows gives three absent fields. The file itself
// is required: there is no `table_exists` check, so a missing one is an error.
std::expected<ProjectFields, DbtError> read_project(const std::filesystem::path& dir) {
  static const std::vector<std::string> columns = {"dbt_version", "adapter_type", "project_name"};
  auto rows = read_table(dir, "dbt.project", columns);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return ProjectFields{};
  const Row& first = rows->front();
  return ProjectFields{optional_text(first, "dbt_version"), optional_text(first, "adapter_type"), optional_text(first, "project_name")};
}

// Groups parent ids by child. Each list keeps the row order and any repeats, and a row lacking
// either id fails the whole read.
std::expected<ParentsByChild, DbtError> read_edges(const std::filesystem::path& dir) {
  static const std::vector<std::string> columns = {"parent_unique_id", "child_unique_id"};
  const std::filesystem::path file = table_file(dir, "dbt.edges");
  auto rows = read_table(dir, "dbt.edges", columns);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ParentsByChild parents;
  for (const Row& row : *rows) {
    auto child = required_text(row, "child_unique_id", file);
    if (!child) return std::unexpected(std::move(child.error()));
    std::vector<std::string>& list = parents[std::move(*child)];
    auto parent = required_text(row, "parent_unique_id", file);
    if (!parent) return std::unexpected(std::move(parent.error()));
    list.push_back(std::move(*parent));
  }
  return parents;
}

// Spreads each row over separate maps keyed by node id. For a repeated node and column, the later
// declared type or description replaces the earlier one, while constraints and actual types pile
// up.
std::expected<NodeColumns, DbtError> read_node_columns(const std::filesystem::path& dir) {
  static const std::vector<std::string> columns = {"node_unique_id",     "column_name", "column_index", "data_type_actual",
                                                   "data_type_declared", "constraints", "description"};
  const std::filesystem::path file = table_file(dir, "dbt.node_columns");
  auto rows = read_table(dir, "dbt.node_columns", columns);
  if (!rows) return std::unexpected(std::move(rows.error()));
  NodeColumns result;
  for (const Row& row : *rows) {
    auto node = required_text(row, "node_unique_id", file);
    if (!node) return std::unexpected(std::move(node.error()));
    auto column = required_text(row, "column_name", file);
    if (!column) return std::unexpected(std::move(column.error()));
    result.names[*node].insert(*column);
    if (std::optional<std::string> declared = non_empty_text(row, "data_type_declared"))
      result.declared_types[*node].insert_or_assign(*column, std::move(*declared));
    if (std::optional<std::string> description = non_blank_text(row, "description"))
      result.descriptions[*node].insert_or_assign(*column, std::move(*description));
    auto constraints = constraints_of(row, file, *column);
    if (!constraints) return std::unexpected(std::move(constraints.error()));
    if (!constraints->empty()) {
      std::vector<artifacts::Constraint>& list = result.constraints[*node];
      for (artifacts::Constraint& constraint : *constraints) list.push_back(std::move(constraint));
    }
    if (const std::string* actual = text_of(row, "data_type_actual")) {
      // A row without a usable index gets the largest 64-bit value, so `catalog_of` puts its
      // column behind those that have a smaller one. Several such columns then fall into name
      // order.
      std::int64_t index = integer_of(row, "column_index").value_or(std::numeric_limits<std::int64_t>::max());
      result.actual_types[*node].push_back(ActualType{index, *column, *actual});
    }
  }
  return result;
}

// The macro table is optional, and its absence gives an empty map. `parents` is changed on the
// way: the dependency list of each macro is moved out of it.
std::expected<SortedMap<artifacts::DbtMacro>, DbtError> read_macros(const std::filesystem::path& dir, ParentsByChild& parents) {
  if (!table_exists(dir, "dbt.macros")) return SortedMap<artifacts::DbtMacro>{};
  static const std::vector<std::string> columns = {"unique_id", "macro_sql"};
  const std::filesystem::path file = table_file(dir, "dbt.macros");
  auto rows = read_table(dir, "dbt.macros", columns);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SortedMap<artifacts::DbtMacro>::Entry> pairs;
  pairs.reserve(rows->size());
  for (const Row& row : *rows) {
    auto unique_id = required_text(row, "unique_id", file);
    if (!unique_id) return std::unexpected(std::move(unique_id.error()));
    std::vector<std::string> depends_on = take(parents, *unique_id);
    std::string sql = optional_text(row, "macro_sql").value_or("");
    pairs.emplace_back(*unique_id, artifacts::DbtMacro{*unique_id, std::move(sql), std::move(depends_on)});
  }
  // A later row with the same unique id replaces the earlier one.
  return SortedMap<artifacts::DbtMacro>::from_pairs(std::move(pairs));
}

}  // namespace

// Looks in the directory itself first, then in `info_schema/v1` below it, so a direct table hides
// a nested one. Only the models table is checked here; another required table can still turn out
// to be missing in `read`.
std::optional<Location> exists(const std::filesystem::path& target_dir) {
  if (artifacts::is_regular_file(target_dir / "dbt.models.parquet")) return Location{target_dir, version_of(target_dir)};
  std::filesystem::path nested = target_dir / "info_schema" / "v1";
  if (artifacts::is_regular_file(nested / "dbt.models.parquet")) return Location{nested, k_supported_version};
  return std::nullopt;
}

// The outer entries are appended straight to the sorted maps, without `from_pairs`. They end up in
// order only because std::map walks its keys in ascending order.
artifacts::Catalog catalog_of(const std::map<std::string, std::vector<ActualType>>& actual_types) {
  artifacts::Catalog catalog;
  catalog.column_order.entries.reserve(actual_types.size());
  catalog.data_types.entries.reserve(actual_types.size());
  for (const auto& [unique_id, records] : actual_types) {
    // Pointers are sorted to spare copying the records. They point into `actual_types`, which
    // doesn't change while they are in use.
    std::vector<const ActualType*> sorted;
    sorted.reserve(records.size());
    for (const ActualType& record : records) sorted.push_back(&record);
    std::stable_sort(sorted.begin(), sorted.end(), [](const ActualType* left, const ActualType* right) {
      // Records (2, b, int), (1, a, text) and (1, a, date) sort to a/date, a/text, b/int. The
      // column order is then a, a, b, with the repeat kept, and `a` has the type text.
      return std::tie(left->index, left->name, left->data_type) < std::tie(right->index, right->name, right->data_type);
    });
    std::vector<std::string> order;
    std::vector<SortedMap<std::string>::Entry> types;
    order.reserve(sorted.size());
    types.reserve(sorted.size());
    for (const ActualType* record : sorted) {
      order.push_back(record->name);
      types.emplace_back(record->name, record->data_type);
    }
    catalog.column_order.entries.emplace_back(unique_id, std::move(order));
    // The record that sorts last wins for a repeated column name.
    catalog.data_types.entries.emplace_back(unique_id, SortedMap<std::string>::from_pairs(std::move(types)));
  }
  return catalog;
}

std::expected<InfoSchema, DbtError> read(const std::filesystem::path& dir, std::uint32_t version) {
  if (version != k_supported_version)
    return std::unexpected(DbtError{DbtError::UnsupportedVersion{dir, std::string(k_artifact), version, {k_supported_version}}});
  auto project = read_project(dir);
  if (!project) return std::unexpected(std::move(project.error()));
  auto parents = read_edges(dir);
  if (!parents) return std::unexpected(std::move(parents.error()));
  auto columns = read_node_columns(dir);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto macros = read_macros(dir, *parents);
  if (!macros) return std::unexpected(std::move(macros.error()));
  auto nodes = read_nodes(dir, *parents, *columns);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto tests = read_tests(dir, *parents);
  if (!tests) return std::unexpected(std::move(tests.error()));
  // Tests are added behind the nodes before the sort, so on an equal id the node comes ahead of
  // the test.
  for (artifacts::ManifestNode& test : *tests) nodes->push_back(std::move(test));
  // Stable, so nodes of equal ids keep their reading order.
  std::stable_sort(nodes->begin(), nodes->end(), [](const artifacts::ManifestNode& left, const artifacts::ManifestNode& right) {
    return left.unique_id < right.unique_id;
  });

  InfoSchema result;
  result.manifest.nodes = std::move(*nodes);
  result.manifest.dbt_version = std::move(project->dbt_version);
  result.manifest.adapter_type = std::move(project->adapter_type);
  result.manifest.project_name = std::move(project->project_name);
  result.manifest.macros = std::move(*macros);
  result.manifest.schema_version = k_supported_version;
  result.manifest.from_info_schema = true;
  if (!columns->actual_types.empty()) result.catalog = catalog_of(columns->actual_types);
  return result;
}

}  // namespace nuv_provider_dbt::info_schema
