/*
 * Builds ManifestNodes from the model, seed, snapshot and source tables of an Information Schema
 * directory. read_nodes visits the tables in a fixed order and passes rows that aren't disabled to
 * node_of, which fills a node from the row, the target's compiled files and the `parents` and
 * `columns` supplied by the caller. Those two are looked up by `unique_id`, so it is read first. A
 * compiled file that can't be read just leaves its field empty, whereas an unusable `unique_id`,
 * `config` or `constraints` ends the whole read with an error.
 */
#include <nuv_provider_dbt/info_schema/info_schema.hpp>

#include "artifacts/read_text.hpp"
#include "info_schema/values.hpp"
#include "util/json.hpp"
#include "util/trim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nuv_provider_dbt::info_schema {
namespace {

using artifacts::ManifestNode;
using artifacts::ResourceType;

struct NodeTable {
  std::string_view name;
  ResourceType type;
};

// The order here is the order of the node groups in read_nodes' result.
constexpr std::array<NodeTable, 4> k_node_tables = {{
    {"dbt.models", ResourceType::Model},
    {"dbt.seeds", ResourceType::Seed},
    {"dbt.snapshots", ResourceType::Snapshot},
    {"dbt.sources", ResourceType::Source},
}};

// Asked of all four tables alike. The lookups in read_nodes, node_of and compiled_file use these
// names, so a column must be added or renamed in both places.
const std::vector<std::string> k_node_columns = {
    "unique_id",      "enabled",         "compiled_code",   "compiled_path", "package_name", "original_file_path",
    "raw_code",       "node_language",   "materialized",    "relation_name", "name",         "version",
    "config",         "loaded_at_field", "loaded_at_query", "unique_key",    "constraints",  "description",
};

// 64-bit FNV-1a of the bytes, as 16 lowercase hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char byte : bytes) {
    // The cast keeps a byte above 0x7f from being sign-extended where char is signed: 0xe9 would
    // otherwise flip the upper 56 bits of the hash as well.
    hash ^= static_cast<std::uint8_t>(byte);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

// The target directory T of an Information Schema at T/info_schema/<version>.
std::optional<std::filesystem::path> target_of(const std::filesystem::path& dir) {
  std::filesystem::path normal = dir.lexically_normal();
  // A trailing slash leaves an empty last component. Without this step `out/info_schema/v1/` would
  // have `out/info_schema/v1` as its parent, and the name check below would fail.
  if (!normal.has_filename()) normal = normal.parent_path();
  std::filesystem::path parent = normal.parent_path();
  if (parent.filename() != "info_schema") return std::nullopt;
  std::filesystem::path target = parent.parent_path();
  // A relative `info_schema/v1` has no named directory above it, so no target is given.
  if (target.empty()) return std::nullopt;
  return target;
}

// Whether `candidate`, symbolic links and ".." resolved, lies inside `root`. The compiled paths
// come from the tables, so one could name any file on the machine; such a path is passed over
// as if the file were missing.
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  std::error_code error;
  // weakly_canonical accepts a path whose last parts don't exist, so a missing file isn't an error
  // here; it fails later, when it is read.
  std::filesystem::path base = std::filesystem::weakly_canonical(root, error);
  if (error) return false;
  std::filesystem::path full = std::filesystem::weakly_canonical(candidate, error);
  if (error) return false;
  // Compares whole components, not characters, so `/w/target2/a.sql` isn't inside `/w/target`. The
  // candidate is inside when all components of the root were matched.
  auto [base_end, full_end] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  (void)full_end;
  return base_end == base.end();
}

std::optional<std::string> read_candidate(const std::filesystem::path& target, const std::filesystem::path& candidate) {
  // The check comes before the file is opened. A path outside the target and an unreadable file
  // give the same empty result, so compiled_file handles both alike.
  if (!is_inside(target, candidate)) return std::nullopt;
  auto text = artifacts::read_text_file(candidate);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A model's, seed's or snapshot's compiled SQL from the target's files, when the table has none.
std::optional<std::string> compiled_file(const std::filesystem::path& dir, const Row& row) {
  std::optional<std::filesystem::path> target = target_of(dir);
  if (!target) return std::nullopt;
  if (const std::string* compiled_path = text_of(row, "compiled_path")) {
    std::filesystem::path path(*compiled_path);
    std::filesystem::path candidate;
    // A leading `target` stands for the real target directory, whatever its name: with the target
    // `/w/out`, `target/compiled/p/m.sql` becomes `/w/out/compiled/p/m.sql`. Other paths are
    // joined to the target as they are.
    if (!path.empty() && *path.begin() == "target") {
      candidate = *target;
      for (auto part = std::next(path.begin()); part != path.end(); ++part) candidate /= *part;
    } else {
      candidate = join_dir(*target, *compiled_path);
    }
    // Returns only on success; a stale or outside path falls through to the conventional location
    // below.
    if (auto text = read_candidate(*target, candidate)) return text;
  }
  const std::string* package = text_of(row, "package_name");
  const std::string* original = text_of(row, "original_file_path");
  // Needs both parts. An absolute `original` would replace everything before it when joined with
  // `/`, which is why this path goes through read_candidate's check too.
  if (package != nullptr && original != nullptr)
    return read_candidate(*target, *target / "compiled" / *package / *original);
  return std::nullopt;
}

}  // namespace

// A node's settings from its `config` value; members are looked up only in an object.
artifacts::NodeConfig node_config_of(nuv_core::json::Value value) {
  // The pointers below lead into `value`, so the settings are copied out first and `value` is
  // moved into `raw` last. Anything but an object fills `raw` alone.
  artifacts::NodeConfig config;
  if (const nuv_core::json::Object* object = value.as_object()) {
    if (const nuv_core::json::Value* unique_key = object->find("unique_key")) config.unique_key = artifacts::string_list(*unique_key);
    // A value that isn't a string is ignored, which lets node_of fall back to the table's own
    // column.
    if (const nuv_core::json::Value* field = object->find("loaded_at_field"); field != nullptr && field->is_string())
      config.loaded_at_field = *field->as_string();
    if (const nuv_core::json::Value* query = object->find("loaded_at_query"); query != nullptr && query->is_string())
      config.loaded_at_query = *query->as_string();
    // A null counts as absent, for `freshness` too.
    if (const nuv_core::json::Value* state = object->find("state"); state != nullptr && !state->is_null()) config.state = *state;
    if (const nuv_core::json::Value* freshness = object->find("freshness"); freshness != nullptr && !freshness->is_null())
      config.freshness = *freshness;
  }
  config.raw = std::move(value);
  return config;
}

// A missing or blank text means no constraints, while malformed text is an error naming the file.
// `default_column` is handed on to each constraint; node_of passes none, as its constraints belong
// to the whole row.
std::expected<std::vector<artifacts::Constraint>, DbtError> constraints_of(const Row& row, const std::filesystem::path& file,
                                                                          std::optional<std::string_view> default_column) {
  std::optional<std::string> text = non_blank_text(row, "constraints");
  if (!text) return std::vector<artifacts::Constraint>{};
  auto raw = artifacts::read_raw_constraints(*text);
  if (!raw) return std::unexpected(invalid(file, fmt::format("a `constraints` isn't valid: {}", nuv_core::json::to_string(raw.error()))));
  std::vector<artifacts::Constraint> constraints;
  constraints.reserve(raw->size());
  for (artifacts::RawConstraint& constraint : *raw) constraints.push_back(artifacts::Constraint::from_raw(std::move(constraint), default_column));
  return constraints;
}

namespace {

std::expected<ManifestNode, DbtError> node_of(const std::filesystem::path& dir, const std::filesystem::path& file,
                                              ResourceType type, const Row& row, ParentsByChild& parents,
                                              NodeColumns& columns) {
  ManifestNode node;
  auto unique_id = required_text(row, "unique_id", file);
  if (!unique_id) return std::unexpected(std::move(unique_id.error()));
  node.unique_id = std::move(*unique_id);
  node.compiled_code = non_empty_text(row, "compiled_code");
  // Sources never look for a compiled file. For the others, finding none isn't an error.
  if (!node.compiled_code && type != ResourceType::Source) node.compiled_code = compiled_file(dir, row);
  node.raw_code = non_empty_text(row, "raw_code");
  // Raw code is preferred and compiled code is the fallback, including code just read from a file,
  // so this must follow the lookup above. The prefix keeps the two kinds apart even for equal
  // text; with neither, the checksum stays unset.
  if (node.raw_code) {
    node.checksum = "raw_code:" + fnv1a_hex(*node.raw_code);
  } else if (node.compiled_code) {
    node.checksum = "compiled_code:" + fnv1a_hex(*node.compiled_code);
  }
  node.relation_name = optional_text(row, "relation_name");
  node.language = optional_text(row, "node_language");
  node.materialized = optional_text(row, "materialized");
  set_dependencies(node, take(parents, node.unique_id));
  // The names are copied, so they remain in `columns` afterwards.
  if (auto names = columns.names.find(node.unique_id); names != columns.names.end())
    node.columns.assign(names->second.begin(), names->second.end());
  node.original_file_path = optional_text(row, "original_file_path");
  node.name = optional_text(row, "name");
  node.version = non_empty_text(row, "version");

  if (std::optional<std::string> config_text = non_empty_text(row, "config")) {
    auto config = parse_json(*config_text);
    if (!config) return std::unexpected(invalid(file, fmt::format("a `config` isn't JSON: {}", nuv_core::json::to_string(config.error()))));
    node.config = node_config_of(std::move(*config));
  }
  // The `config` value wins and the columns only fill gaps. This has to come after the assignment
  // above, which replaces the whole config.
  if (!node.config.loaded_at_field) node.config.loaded_at_field = optional_text(row, "loaded_at_field");
  if (!node.config.loaded_at_query) node.config.loaded_at_query = optional_text(row, "loaded_at_query");
  if (node.config.unique_key.empty()) {
    if (std::optional<std::string> unique_key = non_blank_text(row, "unique_key")) {
      auto parsed = parse_json(*unique_key);
      // The column may hold JSON or a bare name: `["a", "b"]` is parsed as a list, while `id`
      // isn't JSON and is wrapped as a string.
      node.config.unique_key = artifacts::string_list(parsed ? *parsed : nuv_core::json::Value(*unique_key));
    }
  }

  auto constraints = constraints_of(row, file, std::nullopt);
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  node.constraints = std::move(*constraints);
  // Constraints gathered from the columns follow the row's own.
  for (artifacts::Constraint& constraint : take(columns.constraints, node.unique_id)) node.constraints.push_back(std::move(constraint));

  for (auto& [name, declared] : take(columns.declared_types, node.unique_id)) node.column_types.entries.emplace_back(name, std::move(declared));
  node.description = non_blank_text(row, "description");
  for (auto& [name, description] : take(columns.descriptions, node.unique_id))
    node.column_descriptions.entries.emplace_back(name, std::move(description));
  node.resource_type = type;
  return node;
}

}  // namespace

// A table that doesn't exist is skipped, but an unreadable table or a single bad row discards the
// nodes built so far and returns the error.
std::expected<std::vector<ManifestNode>, DbtError> read_nodes(const std::filesystem::path& dir, ParentsByChild& parents,
                                                             NodeColumns& columns) {
  std::vector<ManifestNode> nodes;
  for (const NodeTable& table : k_node_tables) {
    if (!table_exists(dir, table.name)) continue;
    const std::filesystem::path file = table_file(dir, table.name);
    auto rows = read_table(dir, table.name, k_node_columns);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // An upper bound, since disabled rows add no node.
    nodes.reserve(nodes.size() + rows->size());
    // Only an explicit false drops a row; one without a value for `enabled` is kept. A dropped row
    // can't fail the read through a bad `config`, and its entries in `parents` and `columns`
    // aren't taken.
    for (const Row& row : *rows) {
      // A disabled row is dropped before anything else is asked of it.
      if (boolean_of(row, "enabled") == std::optional<bool>(false)) continue;
      auto node = node_of(dir, file, table.type, row, parents, columns);
      if (!node) return std::unexpected(std::move(node.error()));
      nodes.push_back(std::move(*node));
    }
  }
  return nodes;
}

}  // namespace nuv_provider_dbt::info_schema
