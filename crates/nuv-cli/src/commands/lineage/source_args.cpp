// The lineage source options and the two arguments that name a lineage source in a suggested
// command line.

#include <nuv_cli/commands/lineage/loaded.hpp>

#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/present/path_text.hpp>

#include <nuv_core/io/read_file.hpp>

#include <fmt/format.h>

#include <string>

namespace nuv_cli::commands::lineage {

std::string_view to_string(ArtifactsMode mode) {
  switch (mode) {
    case ArtifactsMode::Json: return "json";
    case ArtifactsMode::InfoSchema: return "info-schema";
    case ArtifactsMode::Auto: break;
  }
  return "auto";
}

cli::Command SourceArgs::augment_args(cli::Command command) {
  command = project_args(std::move(command), "manifest.json (and catalog.json, if generated)");

  cli::Arg artifacts = cli::long_option("artifacts", "FORMAT",
                                        "dbt artifacts to read: manifest.json, or dbt v2's Parquet Information Schema "
                                        "(auto prefers manifest.json)");
  artifacts.possible_values = {{"auto", ""}, {"json", ""}, {"info-schema", ""}};
  artifacts.default_value = "auto";
  command.arg(std::move(artifacts));

  command.arg(cli::long_option("dialect", "DIALECT", "SQL dialect; defaults to the manifest's adapter type"));
  command.arg(cli::long_option("observed", "FILE",
                               "Lineage the platform recorded (a Unity Catalog system.access.column_lineage export, "
                               ".csv or .json): fills in models the analyzer can't read, such as Python models"));
  cli::Arg trust = cli::long_flag(
      "trust-observed",
      "Let impact rely on observed lineage for those models, so they can be skipped; it only covers what ran");
  trust.needs = {"observed"};
  command.arg(std::move(trust));
  // A larger export is refused (it is read whole, and its path may come from an agent); the
  // refusal names this option.
  cli::Arg observed_max = cli::long_option(
      "observed-max-mib", "MIB",
      fmt::format("Largest observed-lineage export to read, in MiB [default: {}]", k_default_observed_mib));
  observed_max.hidden = true;
  observed_max.max_value = std::uint64_t{1} << 24;  // 16 TiB, far past any export, and no overflow in bytes
  command.arg(std::move(observed_max));
  return command;
}

SourceArgs SourceArgs::from_arg_matches(const cli::Matches& matches) {
  SourceArgs source;
  if (const auto dialect = matches.get_one("dialect")) source.dialect = std::string(*dialect);
  if (const auto observed = matches.get_one("observed")) source.observed = std::filesystem::path(std::string(*observed));
  source.trust_observed = matches.get_flag("trust-observed");
  // The parser has checked it is a whole number within the option's bound.
  if (const auto max = matches.get_one("observed-max-mib")) source.observed_max_mib = std::stoull(std::string(*max));
  const std::optional<std::string_view> artifacts = matches.get_one("artifacts");
  if (artifacts == "info-schema") source.artifacts = ArtifactsMode::InfoSchema;
  else if (artifacts == "json") source.artifacts = ArtifactsMode::Json;
  return source;
}

std::uint64_t SourceArgs::observed_max_bytes() const {
  return observed_max_mib.value_or(k_default_observed_mib) * nuv_core::io::k_mib;
}

std::vector<std::string> target_cli_args(const std::filesystem::path& target_dir, std::string_view artifacts) {
  return {fmt::format("--target-dir={}", present::path_text(target_dir)), fmt::format("--artifacts={}", artifacts)};
}

}  // namespace nuv_cli::commands::lineage
