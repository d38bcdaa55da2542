#pragma once
// dbt's Information Schema: the Parquet tables dbt can write in place of manifest.json, under
// `info_schema/v1` in the target directory. `exists` finds the directory, `read` turns its tables
// into the same `Manifest` that manifest.json yields, plus a `Catalog` of the warehouse types
// when the tables carry them. Files are only read, on the caller's thread.

#include <nuv_provider_dbt/artifacts/catalog.hpp>
#include <nuv_provider_dbt/artifacts/error.hpp>
#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/parquet/reader.hpp>
#include <nuv_provider_dbt/parquet/value.hpp>
#include <nuv_provider_dbt/util/sorted_map.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::info_schema {

using artifacts::DbtError;

// The artifact name in the readers' messages.
inline constexpr std::string_view k_artifact = "info schema";

struct Location {
  std::filesystem::path dir;
  std::uint32_t version = 1;
  friend bool operator==(const Location&, const Location&) = default;
};

struct InfoSchema {
  artifacts::Manifest manifest;
  std::optional<artifacts::Catalog> catalog;  // present when some column has an actual type
};

// One row of a table: the asked-for columns the file has, by name.
using Row = SortedMap<parquet::Value>;

// For each child unique id, its parents in row order, repeats kept.
using ParentsByChild = std::map<std::string, std::vector<std::string>>;

// A column's warehouse type as `dbt.node_columns` gives it.
struct ActualType {
  std::int64_t index = 0;  // INT64_MAX when the row has no signed 32- or 64-bit index
  std::string name;
  std::string data_type;
  friend bool operator==(const ActualType&, const ActualType&) = default;
};

// What `dbt.node_columns` says about each node, keyed by `node_unique_id`.
struct NodeColumns {
  std::map<std::string, std::set<std::string>> names;
  std::map<std::string, std::vector<ActualType>> actual_types;
  std::map<std::string, std::map<std::string, std::string>> declared_types;
  std::map<std::string, std::vector<artifacts::Constraint>> constraints;
  std::map<std::string, std::map<std::string, std::string>> descriptions;
};

// The Information Schema of a target directory: the directory itself when it holds
// `dbt.models.parquet` (version from its name, "v<number>", else 1), or its `info_schema/v1`.
[[nodiscard]] std::optional<Location> exists(const std::filesystem::path& target_dir);

// Reads every table; the first failure ends the read and nothing partial is returned.
[[nodiscard]] std::expected<InfoSchema, DbtError> read(const std::filesystem::path& dir, std::uint32_t version);

// Opens a Parquet reader over a file's bytes; the failure is the reader's error text.
[[nodiscard]] std::expected<parquet::FileReader, std::string> open_parquet(std::string bytes);

// The rows of `<table>.parquet` in `dir`, in file order, holding only `columns`.
[[nodiscard]] std::expected<std::vector<Row>, DbtError> read_table(const std::filesystem::path& dir, std::string_view table,
                                                                  std::span<const std::string> columns);

// The column's text, or `Invalid` for `file`: "a row has no `{}`".
[[nodiscard]] std::expected<std::string, DbtError> required_text(const Row& row, std::string_view column,
                                                                const std::filesystem::path& file);

// The nodes of dbt.models, dbt.seeds, dbt.snapshots and dbt.sources, taking their entries out of
// the parents and out of the declared types, constraints and descriptions.
[[nodiscard]] std::expected<std::vector<artifacts::ManifestNode>, DbtError> read_nodes(const std::filesystem::path& dir,
                                                                                      ParentsByChild& parents,
                                                                                      NodeColumns& columns);

// The data-test nodes of dbt.data_tests, taking their entries out of the parents.
[[nodiscard]] std::expected<std::vector<artifacts::ManifestNode>, DbtError> read_tests(const std::filesystem::path& dir,
                                                                                      ParentsByChild& parents);

// The row's `constraints` list, each without columns of its own applying to `default_column`.
[[nodiscard]] std::expected<std::vector<artifacts::Constraint>, DbtError> constraints_of(
    const Row& row, const std::filesystem::path& file, std::optional<std::string_view> default_column);

// The catalog of every node with actual types: columns ordered by (index, name, type).
[[nodiscard]] artifacts::Catalog catalog_of(const std::map<std::string, std::vector<ActualType>>& actual_types);

// The directory joined with a relative text; an absolute text replaces the directory.
[[nodiscard]] std::filesystem::path join_dir(const std::filesystem::path& dir, std::string text);

}  // namespace nuv_provider_dbt::info_schema
