#pragma once
// The file formats of an export of Databricks' observed column lineage
// (system.access.column_lineage), told apart by the file's extension.

#include <nuv_sdk/contracts/observed_lineage.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nuv_provider_databricks::column_lineage {

struct ExportFormat {
  // Json covers both a JSON array and JSON lines.
  enum Kind : std::uint8_t { Csv = 0, Json = 1 };
  Kind kind = Csv;

  // "csv" gives Csv; "json", "jsonl" and "ndjson" give Json, compared without regard to ASCII
  // case. No extension, an empty one, one that is not valid UTF-8 or any other gives none.
  [[nodiscard]] static std::optional<ExportFormat> from_path(const std::filesystem::path& path);

  friend bool operator==(const ExportFormat&, const ExportFormat&) = default;
};

// One record of an export, its fields in the order of the export's columns and named as they are.
struct Row {
  std::optional<std::string> source_table_full_name;
  std::optional<std::string> source_table_catalog;
  std::optional<std::string> source_table_schema;
  std::optional<std::string> source_table_name;
  std::optional<std::string> source_column_name;
  std::optional<std::string> target_table_full_name;
  std::optional<std::string> target_table_catalog;
  std::optional<std::string> target_table_schema;
  std::optional<std::string> target_table_name;
  std::optional<std::string> target_column_name;  // none when the source shapes the target's rows
  std::optional<std::string> event_time;
  friend bool operator==(const Row&, const Row&) = default;
};

// The relation of one side of a row: catalog, schema and name when all three are given and not
// blank, else the full name split at every "."; none when neither is usable or a part is empty.
[[nodiscard]] std::optional<nuv_core::lineage::RelationName> relation_of(const std::optional<std::string>& full_name,
                                                                         const std::optional<std::string>& catalog,
                                                                         const std::optional<std::string>& schema,
                                                                         const std::optional<std::string>& name);

// The largest export read unless the reader is told otherwise.
inline constexpr std::uint64_t k_default_export_bytes = std::uint64_t{256} << 20;

// The reader of one export file: where it is, how it is written, and how large it may be.
class UcColumnLineage final : public nuv_sdk::contracts::observed_lineage::ObservedLineageSource {
 public:
  UcColumnLineage(std::filesystem::path path, ExportFormat format, std::uint64_t max_bytes = k_default_export_bytes)
      : path(std::move(path)), format(format), max_bytes(max_bytes) {}

  // Reads the whole file. Rows without a usable source or target relation are counted as
  // skipped; a file that can't be read or decoded, that is not a regular file or is larger than
  // `max_bytes`, or that lacks the columns of an export, fails with "`{path}`: {reason}" and
  // gives nothing.
  [[nodiscard]] std::expected<nuv_sdk::contracts::observed_lineage::ObservedLineage, nuv_sdk::error::ProviderError>
  observed_lineage() const override;

  std::filesystem::path path;
  ExportFormat format;
  std::uint64_t max_bytes = k_default_export_bytes;

  friend bool operator==(const UcColumnLineage& left, const UcColumnLineage& right) {
    return left.path == right.path && left.format == right.format && left.max_bytes == right.max_bytes;
  }
};

}  // namespace nuv_provider_databricks::column_lineage
