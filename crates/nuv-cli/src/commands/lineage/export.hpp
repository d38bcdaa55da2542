#pragma once
// `lineage export`: the project's column lineage as OpenLineage events, one compact JSON object
// per line, written to a file.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_core/json/value.hpp>
#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::lineage {

struct ExportReport {
  Summary summary;
  std::filesystem::path output_file;  // as typed
  std::uint64_t events = 0;
  std::uint64_t with_column_lineage = 0;  // events whose first output dataset carries facets
  std::string event_type;                 // "JobEvent" or "RunEvent"

  static constexpr std::string_view k_command_id = "lineage.export";
  [[nodiscard]] present::view::ViewNode view() const;
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const;
};

// Builds the events of the loaded graph and writes them to --output-file, created or emptied
// (permissions 0666 before the umask; parent directories are not created). An --event-time that
// is not an RFC 3339 time fails first (NUV-E0203, status 2) and nothing is written; a file that
// can't be written fails with "cannot write `{}`: {}" (NUV-E0201, status 1).
[[nodiscard]] std::expected<ExportReport, exit::CliError> export_openlineage(const Loaded& loaded,
                                                                              const cli::Matches& args);

// The events that count as carrying column lineage: an `outputs` array whose first element has
// a `facets` member.
[[nodiscard]] std::uint64_t count_with_column_lineage(std::span<const nuv_core::json::Value> events);

// Each event as compact JSON followed by a line feed; empty for no events.
[[nodiscard]] std::string event_lines(std::span<const nuv_core::json::Value> events);

}  // namespace nuv_cli::commands::lineage
