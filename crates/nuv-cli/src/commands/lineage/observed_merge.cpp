/*
 * Reads an export of recorded lineage and works it into the column graph. The two halves are
 * separate calls: read_observed hands back the observations as the export gave them, or a CLI
 * error, and merge_observed normalises them before stitching, so a caller needn't normalise first.
 */
#include "commands/lineage/observed_merge.hpp"

#include "commands/lineage/observed_format.hpp"

namespace nuv_cli::commands::lineage {

namespace {

using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::observed_lineage::ObservedLineage;

constexpr std::string_view k_observed_hint = "export system.access.column_lineage as CSV or JSON; see `docs/cli.md`";

}  // namespace

std::expected<ObservedLineage, exit::CliError> read_observed(const std::filesystem::path& file,
                                                                 std::uint64_t max_bytes) {
  // Failing to choose a reader and failing to read with it share one code and one hint; only the
  // message differs.
  auto refused = [](const nuv_sdk::error::ProviderError& error) {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0201", nuv_sdk::error::to_string(error))
                               .with_hint(std::string(k_observed_hint)));
  };
  auto reader = observed_format(file, max_bytes);
  if (!reader) return refused(reader.error());
  auto observed = reader->observed_lineage();
  if (!observed) return refused(observed.error());
  return std::move(*observed);
}

ObservedLineage normalized_observed(const ObservedLineage& observed,
                                    const nuv_provider_sqlparser::SqlparserAnalyzer& analyzer) {
  return observed.normalized(
      [&](const RelationName& relation) {
        auto parsed = analyzer.relation_name(nuv_core::lineage::to_string(relation));
        // A name the analyzer can't parse falls back to its recorded spelling, so one odd name
        // doesn't stop the merge.
        return parsed ? std::move(*parsed) : relation;
      },
      [&](std::string_view column) { return analyzer.column_name(column); });
}

Merged merge_observed(nuv_lineage::graph::ColumnGraph graph, const ObservedLineage& observed, std::filesystem::path file,
                      bool trusted, const nuv_provider_sqlparser::SqlparserAnalyzer& analyzer) {
  ObservedLineage normalized = normalized_observed(observed, analyzer);
  // Has to come before the moves below, which give `graph` and `normalized` away. `static_graph`
  // then keeps the graph from before the merge beside the stitched one.
  nuv_lineage::graph::StitchedGraph stitched = graph.with_observed(normalized, trusted);
  return Merged{
      .graph = std::move(stitched.graph),
      .load = ObservedLoad{.file = std::move(file), .stitched = std::move(stitched.stitched), .trusted = stitched.trusted,
                           .lineage = std::move(normalized), .static_graph = std::move(graph)},
  };
}

}  // namespace nuv_cli::commands::lineage
