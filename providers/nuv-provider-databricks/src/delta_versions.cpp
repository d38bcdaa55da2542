#include <nuv_provider_databricks/delta_versions.hpp>

#include <fmt/format.h>

namespace nuv_provider_databricks::delta_versions {

namespace probe = nuv_sdk::contracts::probe;

nuv_sdk::provider::ProviderInfo DeltaVersions::info() const {
  return {"databricks", "databricks", "0.0.1",
          nuv_core::capability::CapabilitySet{nuv_core::capability::Capability::other("delta_versions")}};
}

std::expected<std::map<std::string, VersionAnswer>, std::string> DeltaVersions::versions(
    const std::vector<nuv_sdk::contracts::executor::RequestedNode>& sources, std::vector<std::string>& warnings) const {
  auto request = probe::ProbeRequest::make(
      probe::ProbeTarget{{"table"}, "delta"},
      {probe::ProbeStatement{"DESCRIBE DETAIL {relation}", {"format"}},
       probe::ProbeStatement{"DESCRIBE HISTORY {relation}", {"version"}}});
  if (!request) return std::unexpected(probe::to_string(request.error()));

  std::vector<nuv_sdk::contracts::changes::RequestedSource> requested;
  requested.reserve(sources.size());
  for (const auto& source : sources) requested.push_back({source.unique_id, source.name});

  std::map<std::string, VersionAnswer> answers;
  auto probed = probe_->probe(*request, requested);
  if (!probed) {
    warnings.push_back(fmt::format(
        "couldn't read the sources' table versions, so they are unknown and the nodes reading them are built, unless "
        "source freshness vouches for them: {}",
        nuv_sdk::error::to_string(probed.error())));
    for (const auto& source : sources) answers[source.unique_id] = {std::nullopt, std::string(k_probe_failed_reason)};
    return answers;
  }
  for (const auto& source : sources) answers[source.unique_id] = {std::nullopt, "the probe gave no answer for it"};
  for (const probe::ProbedSource& found : *probed) {
    VersionAnswer answer;
    if (const auto* rows = std::get_if<probe::ProbeAnswer::Rows>(&found.answer.value)) {
      // The second statement, DESCRIBE HISTORY, holds the version.
      if (rows->rows.size() >= 2) {
        if (auto version = rows->rows[1].find("version"); version != rows->rows[1].end()) answer.version = version->second;
      }
      if (!answer.version) answer.reason = "its table has no history";
    } else if (const auto* other = std::get_if<probe::ProbeAnswer::NotApplicable>(&found.answer.value)) {
      answer.reason = "not a Delta table: " + other->reason;
    } else {
      answer.reason = std::get<probe::ProbeAnswer::Unanswered>(found.answer.value).reason;
    }
    answers[found.unique_id] = std::move(answer);
  }
  return answers;
}

}  // namespace nuv_provider_databricks::delta_versions
