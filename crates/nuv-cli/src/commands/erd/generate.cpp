// `erd::generate`: the artifacts read once, the facts gathered, the diagram built and cut to what
// was asked for.

#include <nuv_cli/commands/erd.hpp>

#include <nuv_cli/commands/erd/extract.hpp>

#include <nuv_erd/build.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_cli::commands::erd {

namespace {

using nuv_provider_dbt::artifacts::Artifacts;

// The project loaded for lineage, whose column graph holds the joins of its compiled SQL.
struct JoinEvidence {
  std::optional<nuv_lineage::graph::ColumnGraph> graph;
};

// The join evidence of the project, or the message of the reason it can't be had.
std::expected<JoinEvidence, std::string> load_join_evidence(const std::filesystem::path&, const JoinSource&,
                                                            const Artifacts&) {
  return std::unexpected(std::string("the project can't be loaded for lineage yet"));
}

}  // namespace

std::expected<nuv_erd::Erd, exit::CliError> generate(const std::filesystem::path& target_dir, const JoinSource& source,
                                                    const GenerateArgs& args) {
  auto artifacts = Artifacts::load_with(target_dir, source.artifacts);
  if (!artifacts) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0201", nuv_provider_dbt::artifacts::to_string(artifacts.error()))
            .with_hint("run `dbt parse` or `dbt compile` (and `dbt docs generate` for column types) first."));
  }
  const std::expected<JoinEvidence, std::string> joins = load_join_evidence(target_dir, source, *artifacts);
  const nuv_lineage::graph::ColumnGraph* graph = joins && joins->graph ? &*joins->graph : nullptr;
  Extraction extraction = extract(*artifacts, graph);
  if (!joins) extraction.diagnostics.push_back(fmt::format("joins in the SQL weren't used as evidence: {}", joins.error()));

  nuv_erd::Erd erd = nuv_erd::build::build(extraction.entities, extraction.facts, {.infer = args.infer});
  erd.diagnostics.insert(erd.diagnostics.end(), std::make_move_iterator(extraction.diagnostics.begin()),
                         std::make_move_iterator(extraction.diagnostics.end()));
  std::sort(erd.diagnostics.begin(), erd.diagnostics.end());

  for (const std::string& wanted : args.select) {
    if (erd.entity(wanted) == nullptr) {
      return std::unexpected(exit::CliError::make(
          exit::ExitCode::Usage, "NUV-E0203", fmt::format("no model, seed, snapshot or source is called `{}`", wanted)));
    }
  }
  // Without a selection the cut would be a copy of the whole diagram.
  if (args.select.empty()) return args.all ? std::move(erd) : erd.connected_only();
  return erd.focused(args.select, args.depth);
}

}  // namespace nuv_cli::commands::erd
