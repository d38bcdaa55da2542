#pragma once
// The loader's last step when --observed names a file: read the lineage the warehouse recorded,
// normalise its names with the analyzer's rules, and fill in the opaque models it covers.

#include <nuv_cli/commands/lineage/loaded.hpp>

#include <expected>
#include <filesystem>

namespace nuv_cli::commands::lineage {

// Reads the observed-lineage export, at most `max_bytes` of it. Fails with NUV-E0201 when the
// file's format can't be told from its name, or the file can't be read, is no regular file or is
// larger.
[[nodiscard]] std::expected<nuv_sdk::contracts::observed_lineage::ObservedLineage, exit::CliError> read_observed(
    const std::filesystem::path& file, std::uint64_t max_bytes);

struct Merged {
  nuv_lineage::graph::ColumnGraph graph;  // the merged graph
  ObservedLoad load;                      // its `static_graph` is the graph passed in
};

// The observations with their relation names read again by the analyzer (kept as they are when
// that fails) and their column names folded, as the comparison and the merge take them.
[[nodiscard]] nuv_sdk::contracts::observed_lineage::ObservedLineage normalized_observed(
    const nuv_sdk::contracts::observed_lineage::ObservedLineage& observed,
    const nuv_provider_sqlparser::SqlparserAnalyzer& analyzer);

// Normalises the observations (relation names read again by the analyzer, kept as they are when
// that fails; column names folded) and fills in the opaque models they cover.
[[nodiscard]] Merged merge_observed(nuv_lineage::graph::ColumnGraph graph,
                                    const nuv_sdk::contracts::observed_lineage::ObservedLineage& observed,
                                    std::filesystem::path file, bool trusted,
                                    const nuv_provider_sqlparser::SqlparserAnalyzer& analyzer);

}  // namespace nuv_cli::commands::lineage
