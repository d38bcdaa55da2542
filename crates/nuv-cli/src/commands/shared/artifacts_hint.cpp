/*
 * Chooses the advice printed with a dbt artifact error. An unsupported version gets a hint naming
 * the versions that can be read, with the way out depending on the artifact and on whether the
 * file is too old; other errors get the caller's own text.
 */
#include <nuv_cli/commands/shared/artifacts_hint.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace nuv_cli::commands {

namespace {

// "v11 and v12", "v4, v5 and v6".
std::string versions_text(const std::vector<std::uint32_t>& versions) {
  const std::vector<std::string> labels = nuv_provider_dbt::artifacts::version_labels(versions);
  std::string text;
  for (std::size_t at = 0; at < labels.size(); ++at) {
    // With three labels, the second is preceded by a comma and the last by `and`.
    if (at > 0) text += at + 1 == labels.size() ? " and " : ", ";
    text += labels[at];
  }
  return text;
}

}  // namespace

std::string artifacts_hint(const nuv_provider_dbt::artifacts::DbtError& error, std::string_view otherwise) {
  using nuv_provider_dbt::artifacts::DbtError;
  const auto* unsupported = std::get_if<DbtError::UnsupportedVersion>(&error.variant);
  // The empty check also protects the `min_element` below, whose result must not be dereferenced
  // for an empty list.
  if (unsupported == nullptr || unsupported->supported.empty()) return std::string(otherwise);
  const std::string versions = versions_text(unsupported->supported);
  // Older means below the smallest supported version: with 11 and 12 supported, 10 is older and 13
  // is not.
  const bool older =
      unsupported->found < *std::min_element(unsupported->supported.begin(), unsupported->supported.end());
  if (unsupported->artifact == "manifest") {
    if (older) {
      return fmt::format("NUV reads manifest {} (dbt 1.7 and later): upgrade dbt, then run `dbt parse`", versions);
    }
    return fmt::format(
        "NUV reads manifest {} (dbt 1.7 and later), and this one is newer: write it with a dbt that "
        "writes one of those (`dbt parse`), or use a NUV that reads it",
        versions);
  }
  return fmt::format("NUV reads {} {}: write it again with a dbt that writes one of those", unsupported->artifact,
                     versions);
}

}  // namespace nuv_cli::commands
