// `erd::generate`: the artifacts read once, the facts gathered, the diagram built and cut to what
// was asked for.

#include <nuv_cli/commands/erd/command.hpp>

#include "commands/erd/extract.hpp"

#include <nuv_cli/commands/lineage/kept_project.hpp>
#include <nuv_cli/commands/shared/artifacts_hint.hpp>

#include <nuv_erd/build.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_cli::commands::erd {

std::expected<Generated, exit::CliError> generate(const std::filesystem::path& target_dir,
                                                  const lineage::SourceArgs& source, const GenerateArgs& args) {
  auto project = lineage::kept_project(target_dir, source);
  if (!project) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0201",
                             nuv_provider_dbt::artifacts::to_string(project.error()))
            .with_hint(
                artifacts_hint(project.error(),
                               "run `dbt parse` or `dbt compile` (and `dbt docs generate` for column types) first.")));
  }
  // The load is only for the joins: when it fails the diagram is drawn from the rest. It took
  // the compiled SQL, checksums and adapter type out of the artifacts, which the extraction
  // doesn't read.
  const std::expected<lineage::Loaded, exit::CliError>& loaded = (*project)->loaded;
  Extraction extraction = extract((*project)->artifacts, loaded ? &*loaded : nullptr);
  std::optional<std::string> joins_unused;
  if (!loaded) {
    joins_unused = fmt::format("joins in the SQL weren't used as evidence: {}", loaded.error().message);
    extraction.diagnostics.push_back(*joins_unused);
  }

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
  if (args.select.empty()) return Generated{args.all ? std::move(erd) : erd.connected_only(), std::move(joins_unused)};
  return Generated{erd.focused(args.select, args.depth), std::move(joins_unused)};
}

}  // namespace nuv_cli::commands::erd
