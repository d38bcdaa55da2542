#pragma once
// The raw records of dbt's manifest.json and catalog.json: a lenient, strictly typed image of the
// members the program uses, read in one pass from the document text (unknown members skipped,
// optional members absent when missing or null, a repeated known member or a wrong JSON type
// failing the whole read with its line and column). The loaders turn them into `Manifest` and
// `Catalog` and drop them. Fields are in declaration order, which is also the element order of
// a record given as a JSON array.

#include <nuv_provider_dbt/util/sorted_map.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/value.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::artifacts {

using RawJson = nuv_core::json::Value;
using ReadFailure = nuv_core::json::ParseError;

// A node's dbt kind. Kinds compare in this order; every kind dbt has beyond the first five
// ("unit_test", "analysis", "operation", ...) is `Other`.
enum class ResourceType : std::uint8_t { Model = 0, Seed = 1, Snapshot = 2, Source = 3, Test = 4, Other = 5 };

// "model", "seed", "snapshot", "source", "test", "other".
[[nodiscard]] std::string_view to_string(ResourceType type);
// The kind a `resource_type` text names; `Other` when it names none of the five.
[[nodiscard]] ResourceType resource_type_of(std::string_view text);

struct RawDependsOn {
  std::vector<std::string> nodes;   // unique ids, document order, repeats kept
  std::vector<std::string> macros;  // unique ids, document order, repeats kept
  friend bool operator==(const RawDependsOn&, const RawDependsOn&) = default;
};

struct RawChecksum {
  std::optional<std::string> name;      // the digest's name as dbt writes it ("sha256", "path", ...)
  std::optional<std::string> checksum;  // the digest as text
  friend bool operator==(const RawChecksum&, const RawChecksum&) = default;
};

struct RawConstraint {
  std::string type;  // required: dbt's constraint kind as written
  std::optional<std::vector<std::string>> columns;  // an empty list is present and empty
  std::optional<std::string> to;
  std::optional<std::vector<std::string>> to_columns;
  std::optional<std::string> expression;
  friend bool operator==(const RawConstraint&, const RawConstraint&) = default;
};

struct RawColumn {
  std::string name;  // required; read apart from the key it stands under
  std::optional<std::string> description;
  std::optional<std::string> data_type;
  std::vector<RawConstraint> constraints;
  friend bool operator==(const RawColumn&, const RawColumn&) = default;
};

struct RawTestMetadata {
  std::string name;  // required: unique, not_null, relationships, ...
  std::optional<std::string> namespace_name;  // key "namespace"
  RawJson kwargs;  // JSON null when missing
  friend bool operator==(const RawTestMetadata&, const RawTestMetadata&) = default;
};

// A node's settings, read from the in-memory `config` value with `read_raw_config`.
struct RawConfig {
  std::optional<std::string> materialized;
  std::optional<bool> enabled;
  std::optional<RawJson> state;
  std::optional<RawJson> freshness;
  std::optional<std::string> loaded_at_field;
  std::optional<std::string> loaded_at_query;
  std::optional<RawJson> unique_key;
  std::optional<std::string> where;
  friend bool operator==(const RawConfig&, const RawConfig&) = default;
};

// One entry of the manifest's `nodes` or `sources`; every kind of node uses it.
struct RawNode {
  std::string unique_id;  // required
  std::optional<std::string> original_file_path;
  std::optional<std::string> root_path;
  std::optional<std::string> name;
  std::optional<RawJson> version;  // a text or a number as dbt wrote it
  ResourceType resource_type = ResourceType::Other;  // required
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> alias;
  std::optional<std::string> relation_name;
  std::optional<std::string> compiled_code;
  std::optional<std::string> raw_code;
  std::vector<std::string> fqn;
  std::optional<std::string> language;
  RawDependsOn depends_on;
  RawJson config;  // JSON null when missing; read later with `read_raw_config`
  SortedMap<RawColumn> columns;  // keyed by the member names under `columns`
  RawChecksum checksum;
  std::optional<std::string> description;
  std::optional<RawTestMetadata> test_metadata;
  std::optional<std::string> column_name;
  std::optional<std::string> attached_node;
  std::vector<RawConstraint> constraints;
  std::optional<std::string> loaded_at_field;
  std::optional<std::string> loaded_at_query;
  std::optional<RawJson> freshness;  // a source's own, which manifests before v12 keep only here
  friend bool operator==(const RawNode&, const RawNode&) = default;
};

struct RawMetadata {
  std::string dbt_schema_version;  // required; any text here, checked by the loaders
  std::optional<std::string> invocation_id;
  std::optional<std::string> project_name;
  std::optional<std::string> project_id;
  std::optional<std::string> adapter_type;
  std::optional<std::string> dbt_version;
  std::optional<std::string> generated_at;  // text as written, not read as a time
  friend bool operator==(const RawMetadata&, const RawMetadata&) = default;
};

struct RawMacro {
  std::string macro_sql;  // empty when missing
  RawDependsOn depends_on;
  friend bool operator==(const RawMacro&, const RawMacro&) = default;
};

struct RawManifest {
  RawMetadata metadata;  // required
  SortedMap<RawNode> nodes;
  SortedMap<RawNode> sources;
  SortedMap<RawMacro> macros;
  SortedMap<RawJson> unit_tests;  // any value, null included, uninterpreted
};

struct RawCatalogColumn {
  std::string name;  // required; the column's own name, not its key
  std::int64_t index = 0;
  std::optional<std::string> type;  // the warehouse type, unparsed
  friend bool operator==(const RawCatalogColumn&, const RawCatalogColumn&) = default;
};

struct RawCatalogNode {
  SortedMap<RawCatalogColumn> columns;
  friend bool operator==(const RawCatalogNode&, const RawCatalogNode&) = default;
};

struct RawCatalog {
  RawMetadata metadata;  // required
  SortedMap<RawCatalogNode> nodes;
  SortedMap<RawCatalogNode> sources;
};

// Whole-document readers: the root value, then only whitespace. Nothing partial is returned.
[[nodiscard]] std::expected<RawManifest, ReadFailure> read_raw_manifest(std::string_view text);
[[nodiscard]] std::expected<RawCatalog, ReadFailure> read_raw_catalog(std::string_view text);
// The same for a text read as the reader goes, handed back behind it.
[[nodiscard]] std::expected<RawCatalog, ReadFailure> read_raw_catalog_streamed(nuv_core::json::TextSource& source);
// A text holding one JSON array of constraint records.
[[nodiscard]] std::expected<std::vector<RawConstraint>, ReadFailure> read_raw_constraints(std::string_view text);

// A node's settings from its `config` tree: null gives every field absent, an object is read
// member by member, an array by position (at most eight elements), anything else fails. The
// failure is a one-line description without a position.
[[nodiscard]] std::expected<RawConfig, std::string> read_raw_config(const RawJson& config);

}  // namespace nuv_provider_dbt::artifacts
