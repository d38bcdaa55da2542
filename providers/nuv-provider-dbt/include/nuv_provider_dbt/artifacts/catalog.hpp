#pragma once
// The warehouse columns of the project's relations, from catalog.json (or the Information
// Schema): per unique id the column names in the warehouse's order and their data types.

#include <nuv_provider_dbt/artifacts/error.hpp>
#include <nuv_provider_dbt/artifacts/raw_manifest.hpp>
#include <nuv_provider_dbt/util/sorted_map.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::artifacts {

inline const std::vector<std::uint32_t> k_catalog_versions = {1};

struct Catalog {
  std::optional<std::string> generated_at;  // the metadata's; absent from the Information Schema
  // Every node and source of the file, even one without columns: names ordered by `index`
  // (stable, so equal indexes keep key order), repeats kept.
  SortedMap<std::vector<std::string>> column_order;
  // Only entries with at least one typed column: column name to type.
  SortedMap<SortedMap<std::string>> data_types;

  // Reads catalog.json: `Read` for a missing, unreadable or non-UTF-8 file, `Invalid` for bad
  // JSON or records, `UnsupportedVersion` for a schema other than v1.
  [[nodiscard]] static std::expected<Catalog, DbtError> read(const std::filesystem::path& path);
  // The same from the file's text; the path is used only in errors.
  [[nodiscard]] static std::expected<Catalog, DbtError> parse(const std::filesystem::path& path, std::string_view text);
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

}  // namespace nuv_provider_dbt::artifacts
