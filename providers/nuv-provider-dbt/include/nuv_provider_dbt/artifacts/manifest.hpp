#pragma once
// The program's model of dbt's manifest: the enabled nodes and sources ordered by unique id, the
// macros, the enabled unit tests and the metadata. `Manifest::read` reads manifest.json; the
// Information Schema reader fills the same records.

#include <nuv_provider_dbt/artifacts/error.hpp>
#include <nuv_provider_dbt/artifacts/raw_manifest.hpp>
#include <nuv_provider_dbt/util/sorted_map.hpp>

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::artifacts {

// The manifest schema versions `Manifest::parse` accepts.
inline const std::vector<std::uint32_t> k_manifest_versions = {11, 12};

struct NodeConfig {
  std::vector<std::string> unique_key;  // config `unique_key` through `string_list`
  std::optional<std::string> loaded_at_field;  // the config's, else the node's own member
  std::optional<std::string> loaded_at_query;  // the config's, else the node's own member
  nuv_core::json::Value raw;  // the whole `config` value as read; null when absent
  std::optional<nuv_core::json::Value> state;      // never a JSON null
  std::optional<nuv_core::json::Value> freshness;  // the config's, else the node's own member; never a JSON null
  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

struct Constraint {
  std::string type;
  std::vector<std::string> columns;
  std::vector<std::string> to_columns;
  std::optional<std::string> to;
  std::optional<std::string> expression;

  // `columns` is the raw list when present and not empty, else the default column alone when
  // one is given, else empty.
  [[nodiscard]] static Constraint from_raw(RawConstraint raw, std::optional<std::string_view> default_column);
  friend bool operator==(const Constraint&, const Constraint&) = default;
};

// What a generic test carries.
struct TestInfo {
  std::string name;
  std::optional<std::string> namespace_name;
  nuv_core::json::Value kwargs;
  std::optional<std::string> column_name;
  std::optional<std::string> attached_node;
  std::optional<std::string> where;  // never blank
  friend bool operator==(const TestInfo&, const TestInfo&) = default;
};

struct ManifestNode {
  std::string unique_id;
  std::vector<std::string> fqn;
  std::vector<std::string> depends_on_nodes;
  std::vector<std::string> depends_on_macros;
  std::vector<std::string> columns;  // the columns' `name`s in byte order, repeats kept
  NodeConfig config;
  std::vector<Constraint> constraints;  // the node's own, then each column's in key order
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> alias;
  std::optional<std::string> relation_name;
  std::optional<std::string> compiled_code;
  std::optional<std::string> raw_code;
  std::optional<std::string> language;
  std::optional<std::string> materialized;
  std::optional<std::string> checksum;  // absent when the checksum's name is "path"
  std::optional<std::string> name;
  std::optional<std::string> original_file_path;
  std::optional<std::string> root_path;
  std::optional<std::vector<std::string>> seed_columns;  // a seed's CSV header, filled by the loader
  std::optional<std::string> version;  // a JSON string as it is, a number as its JSON text
  std::optional<TestInfo> test;        // exactly when the node has `test_metadata`
  std::optional<std::string> description;  // never blank
  SortedMap<std::string> column_types;          // name to non-empty `data_type`
  SortedMap<std::string> column_descriptions;   // name to non-blank description
  ResourceType resource_type = ResourceType::Other;

  // Moves the raw node's texts over; never fails.
  [[nodiscard]] static ManifestNode from_raw(RawNode raw, RawConfig config);
  friend bool operator==(const ManifestNode&, const ManifestNode&) = default;
};

struct DbtMacro {
  std::string unique_id;  // its key in `macros`
  std::string macro_sql;
  std::vector<std::string> depends_on_macros;
  friend bool operator==(const DbtMacro&, const DbtMacro&) = default;
};

struct DbtUnitTest {
  std::string unique_id;  // its key in `unit_tests`
  std::vector<std::string> depends_on_nodes;
  nuv_core::json::Value raw;  // the whole entry
  friend bool operator==(const DbtUnitTest&, const DbtUnitTest&) = default;
};

struct Manifest {
  std::vector<ManifestNode> nodes;  // enabled nodes and sources by unique id (bytes), one per id
  std::vector<DbtUnitTest> unit_tests;  // enabled, in key order
  std::optional<std::string> dbt_version;
  std::optional<std::string> adapter_type;
  std::optional<std::string> project_name;
  std::optional<std::string> project_id;
  std::optional<std::string> invocation_id;
  SortedMap<DbtMacro> macros;
  std::uint32_t schema_version = 0;  // 11 or 12 from manifest.json, 1 from the Information Schema
  bool from_info_schema = false;

  // Reads manifest.json: `Read` when the file is missing, unreadable or not UTF-8.
  [[nodiscard]] static std::expected<Manifest, DbtError> read(const std::filesystem::path& path);
  // Parses the file's text; the path is used only in errors.
  [[nodiscard]] static std::expected<Manifest, DbtError> parse(const std::filesystem::path& path, std::string_view text);
  // Builds the manifest from raw records already read (schema check, configs, conversion).
  [[nodiscard]] static std::expected<Manifest, DbtError> from_raw(const std::filesystem::path& path, RawManifest raw);

  // Each node by unique id; references into `nodes`, nothing copied.
  [[nodiscard]] std::map<std::string_view, const ManifestNode*> nodes_by_id() const;
};

// A setting that is one text or a list of texts: a string split at commas, an array's string
// items; every piece trimmed and empty pieces dropped; any other value gives an empty list.
[[nodiscard]] std::vector<std::string> string_list(const nuv_core::json::Value& value);

}  // namespace nuv_provider_dbt::artifacts
