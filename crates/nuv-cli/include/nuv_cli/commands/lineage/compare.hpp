#pragma once
// `lineage compare`: the column lineage derived from SQL against the lineage the warehouse
// recorded (an --observed export), model by model and for the whole project.

#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_lineage/observed/comparison.hpp>

#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_cli::commands::lineage {

struct CompareReport {
  Summary summary;
  std::uint64_t records = 0;  // records the export reader read
  std::uint64_t skipped = 0;  // of those, the ones naming no source or no target table
  std::optional<std::pair<std::string, std::string>> observed_between;  // earliest, latest event time
  std::optional<double> precision;  // project-wide, from the totals; none when nothing was predicted
  std::optional<double> recall;     // project-wide, from the totals; none when nothing was observed
  nuv_lineage::observed::ObservedComparison comparison;

  static constexpr std::string_view k_command_id = "lineage.compare";
  [[nodiscard]] present::view::ViewNode view() const;
  // Keys in field order; `observed_between` left out when absent, the figures null.
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return summary.paths(); }
};

// The project-wide figures from the comparison's totals: matched ÷ (matched + unobserved), and
// (matched + matched_indirect) ÷ (matched + matched_indirect + missing); none when the divisor is 0.
[[nodiscard]] std::optional<double> project_precision(const nuv_lineage::observed::ObservedComparison& totals);
[[nodiscard]] std::optional<double> project_recall(const nuv_lineage::observed::ObservedComparison& totals);

// Compares the static graph (built from SQL alone) with the loaded observed lineage. Never fails;
// without observed lineage every model is not observed.
[[nodiscard]] CompareReport compare_report(const Loaded& loaded);

// The report `lineage compare --observed={file}` gives, from a project loaded already with other
// observed lineage or none: its static graph against the export in `file` (at most `max_bytes`),
// read and normalised as a load reads it, never trusted. Fails as the load does for an export that
// can't be read (NUV-E0201).
[[nodiscard]] std::expected<CompareReport, exit::CliError> compare_with_export(const Loaded& loaded,
                                                                            const std::filesystem::path& file,
                                                                            std::uint64_t max_bytes);

}  // namespace nuv_cli::commands::lineage
