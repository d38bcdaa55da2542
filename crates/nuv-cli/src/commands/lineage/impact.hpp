#pragma once
// `lineage impact`: which downstream models must run after a set of column changes, typed with
// --column or found by comparing the project with another build (--base), and why.

#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_lineage/diff/change.hpp>
#include <nuv_lineage/graph/impact.hpp>

#include <nuv_core/json/writer.hpp>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::lineage {

struct ImpactReport {
  Summary summary;
  std::vector<nuv_lineage::diff::Change> changes;  // in the order they were found
  std::vector<std::string> changed_models;         // unique-id order; empty with --column
  std::vector<std::string> run;                    // changed models and impacted nodes, byte order, each once
  nuv_lineage::graph::Impact impact;
  // What the changes rest on that may not hold: a column taken as present in a relation whose
  // known columns may be only some of its own.
  std::vector<std::string> warnings;

  static constexpr std::string_view k_command_id = "lineage.impact";
  [[nodiscard]] present::view::ViewNode view() const;
  // {summary, changes, changed_models, run, impact, warnings}; `warnings` left out when empty.
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return summary.paths(); }
};

// One change per MODEL.COLUMN[=KIND] value, in order; the first value that is refused ends it
// (NUV-E0203, or NUV-E0002 for a node missing from the graph).
[[nodiscard]] std::expected<ImpactReport, exit::CliError> impact_from_columns(const Loaded& loaded,
                                                                             std::span<const std::string> values);

// Every difference from the build in `base` (loaded with its own cache); load errors unchanged.
[[nodiscard]] std::expected<ImpactReport, exit::CliError> impact_from_base(const Loaded& loaded,
                                                                          const std::filesystem::path& base);

[[nodiscard]] ImpactReport build_impact_report(const Loaded& loaded, std::vector<nuv_lineage::diff::Change> changes,
                                               std::vector<std::string> changed_models);

}  // namespace nuv_cli::commands::lineage
