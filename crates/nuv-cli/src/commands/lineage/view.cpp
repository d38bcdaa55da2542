// `nuv lineage view`: the offline explorer page or the static site (see graph.cpp).

#include <nuv_cli/commands/lineage/command.hpp>

#include "commands/lineage/graph.hpp"

namespace nuv_cli::commands::lineage {

std::expected<void, exit::CliError> run_view(const Run& run) {
  std::expected<GraphReport, exit::CliError> report = graph_or_view(run.loaded, run.args, true, run.links);
  if (!report) return std::unexpected(std::move(report.error()));
  return emit_report(run.context, *report);
}

}  // namespace nuv_cli::commands::lineage
