#include <nuv_provider_dbt/artifacts/catalog.hpp>

#include <nuv_provider_dbt/artifacts/helpers.hpp>

#include "artifacts/read_text.hpp"

#include <algorithm>

namespace nuv_provider_dbt::artifacts {

namespace {

constexpr std::string_view k_catalog_artifact = "catalog";

std::expected<Catalog, DbtError> from_raw(const std::filesystem::path& path, std::expected<RawCatalog, ReadFailure> raw);

}  // namespace

// The file is read as the document is (see `open_streamed`), so the text and the records are never
// held in full together, and a file that is no catalog fails on its first bytes.
std::expected<Catalog, DbtError> Catalog::read(const std::filesystem::path& path) {
  auto file = open_streamed(path);
  if (!file) return std::unexpected(DbtError{DbtError::Read{path, std::move(file.error())}});
  auto raw = read_raw_catalog_streamed(*file);
  if (auto failed = streamed_read_error(*file, !raw)) return std::unexpected(DbtError{DbtError::Read{path, std::move(*failed)}});
  return from_raw(path, std::move(raw));
}

std::expected<Catalog, DbtError> Catalog::parse(const std::filesystem::path& path, std::string_view text) {
  return from_raw(path, read_raw_catalog(text));
}

namespace {

std::expected<Catalog, DbtError> from_raw(const std::filesystem::path& path, std::expected<RawCatalog, ReadFailure> raw) {
  if (!raw) {
    return std::unexpected(
        DbtError{DbtError::Invalid{path, std::string(k_catalog_artifact), nuv_core::json::to_string(raw.error())}});
  }
  auto version = check_schema_version(path, k_catalog_artifact, raw->metadata.dbt_schema_version, k_catalog_versions);
  if (!version) return std::unexpected(std::move(version.error()));

  // Nodes, then sources; a source under a node's id replaces its order (and its types when it
  // has typed columns), which the last-wins maps below give.
  std::vector<SortedMap<std::vector<std::string>>::Entry> orders;
  std::vector<SortedMap<SortedMap<std::string>>::Entry> types;
  orders.reserve(raw->nodes.size() + raw->sources.size());
  for (SortedMap<RawCatalogNode>* section : {&raw->nodes, &raw->sources}) {
    for (auto& [unique_id, node] : *section) {
      std::vector<RawCatalogColumn> columns;
      columns.reserve(node.columns.size());
      for (auto& [key, column] : node.columns) columns.push_back(std::move(column));
      std::stable_sort(columns.begin(), columns.end(),
                       [](const RawCatalogColumn& left, const RawCatalogColumn& right) { return left.index < right.index; });
      SortedMap<std::string> typed = catalog_column_types(columns);
      if (!typed.empty()) types.emplace_back(unique_id, std::move(typed));
      std::vector<std::string> names;
      names.reserve(columns.size());
      for (RawCatalogColumn& column : columns) names.push_back(std::move(column.name));
      orders.emplace_back(std::move(unique_id), std::move(names));
    }
  }
  Catalog catalog;
  catalog.generated_at = std::move(raw->metadata.generated_at);
  catalog.column_order = SortedMap<std::vector<std::string>>::from_pairs(std::move(orders));
  catalog.data_types = SortedMap<SortedMap<std::string>>::from_pairs(std::move(types));
  return catalog;
}

}  // namespace

}  // namespace nuv_provider_dbt::artifacts
