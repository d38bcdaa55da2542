#pragma once
// The loader's last step when --observed names a file: read the lineage the warehouse recorded,
// normalise its names with the analyzer's rules, and fill in the opaque models it covers.

#include <nuv_cli/commands/lineage/loaded.hpp>

#include <expected>
#include <filesystem>

namespace nuv_cli::commands::lineage {

struct Merged {
  nuv_lineage::graph::ColumnGraph graph;  // the merged graph
  ObservedLoad load;                      // its `static_graph` is the graph passed in
};

// Fails with NUV-E0201 when the file's format can't be told or the file can't be read.
[[nodiscard]] std::expected<Merged, exit::CliError> merge_observed(nuv_lineage::graph::ColumnGraph graph,
                                                                   const std::filesystem::path& file, bool trusted,
                                                                   const nuv_provider_sqlparser::SqlparserAnalyzer& analyzer);

}  // namespace nuv_cli::commands::lineage
