#include "commands/lineage/observed_merge.hpp"

#include <nuv_cli/commands/lineage_observed_format.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::lineage {

namespace {

constexpr std::string_view k_observed_hint = "export system.access.column_lineage as CSV or JSON; see `docs/cli.md`";

exit::CliError unreadable(const nuv_sdk::error::ProviderError& error) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0201", nuv_sdk::error::to_string(error))
      .with_hint(std::string(k_observed_hint));
}

}  // namespace

std::expected<Merged, exit::CliError> merge_observed(nuv_lineage::graph::ColumnGraph graph,
                                                     const std::filesystem::path& file, bool trusted,
                                                     const nuv_provider_sqlparser::SqlparserAnalyzer& analyzer) {
  (void)graph;
  (void)trusted;
  (void)analyzer;
  auto reader = observed_format(file);
  if (!reader) return std::unexpected(unreadable(reader.error()));
  // The Unity Catalog export reader and the engine's merge of observations have not landed; say
  // so rather than answer as if nothing had been observed.
  return std::unexpected(exit::CliError::make(
      exit::ExitCode::NotImplemented, "NUV-E0003",
      fmt::format("reading observed lineage (`{}`) is not implemented yet", file.string())));
}

}  // namespace nuv_cli::commands::lineage
