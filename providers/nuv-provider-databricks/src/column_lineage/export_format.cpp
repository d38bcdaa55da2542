#include <nuv_provider_databricks/column_lineage/export_format.hpp>

#include <nuv_core/text/utf8.hpp>

#include <string>
#include <string_view>

namespace nuv_provider_databricks::column_lineage {

std::optional<ExportFormat> ExportFormat::from_path(const std::filesystem::path& path) {
  // The extension is what follows the last "." of the last component; a name whose only "." is
  // its first character (".csv") is a hidden file without one.
  const std::string file_name = path.filename().string();
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = file_name.substr(dot + 1);
  if (extension.empty() || !nuv_core::text::is_valid_utf8(extension)) return std::nullopt;
  for (char& letter : extension) {
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  }
  if (extension == "csv") return ExportFormat{Csv};
  if (extension == "json" || extension == "jsonl" || extension == "ndjson") return ExportFormat{Json};
  return std::nullopt;
}

}  // namespace nuv_provider_databricks::column_lineage
