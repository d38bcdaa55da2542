/*
 * Turns a path and a byte limit into a lineage reader, choosing the format from the file's name
 * alone; a name that gives no format ends in an error before any reader is built.
 */
#include "commands/lineage/observed_format.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::lineage {

std::expected<nuv_provider_databricks::column_lineage::UcColumnLineage, nuv_sdk::error::ProviderError>
observed_format(const std::filesystem::path& path, std::uint64_t max_bytes) {
  using nuv_provider_databricks::column_lineage::ExportFormat;
  const std::optional<ExportFormat> format = ExportFormat::from_path(path);
  if (!format) {
    return std::unexpected(nuv_sdk::error::ProviderError::failed(
        fmt::format("`{}`: can't tell the format; name it .csv, .json or .ndjson", path.string())));
  }
  return nuv_provider_databricks::column_lineage::UcColumnLineage{path, *format, max_bytes};
}

}  // namespace nuv_cli::commands::lineage
