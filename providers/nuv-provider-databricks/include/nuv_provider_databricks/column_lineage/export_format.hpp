#pragma once
// The file formats of an export of Databricks' observed column lineage
// (system.access.column_lineage), told apart by the file's extension.

#include <cstdint>
#include <filesystem>
#include <optional>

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

// The reader of one export file: where it is and how it is written.
struct UcColumnLineage {
  std::filesystem::path path;
  ExportFormat format;
  friend bool operator==(const UcColumnLineage&, const UcColumnLineage&) = default;
};

}  // namespace nuv_provider_databricks::column_lineage
