#pragma once
// Delta table versions as the data versions of a project's sources: the latest version in each
// source table's history, read through the engine's relation probe (DESCRIBE DETAIL and
// DESCRIBE HISTORY). Versions are read from the warehouse, so every call queries it.

#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/contracts/probe.hpp>
#include <nuv_sdk/provider.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuv_provider_databricks::delta_versions {

// What the probe found for one source: its table version, or why it has none.
struct VersionAnswer {
  std::optional<std::string> version;
  std::string reason;  // empty when there is a version
  friend bool operator==(const VersionAnswer&, const VersionAnswer&) = default;
};

// The reason given to every source when the probe itself fails.
inline constexpr std::string_view k_probe_failed_reason = "the table-version probe failed; see the warning";

class DeltaVersions final : public nuv_sdk::provider::Provider {
 public:
  // Over the engine's relation probe (the doctor hands in its own copy of the dbt executor).
  explicit DeltaVersions(std::shared_ptr<const nuv_sdk::contracts::probe::RelationProbe> probe)
      : probe_(std::move(probe)) {}

  // Kind and name "databricks", version "0.0.1", the one capability "delta_versions".
  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override;

  // Per source (by unique id) its version or the reason it has none. A failing probe adds one
  // warning to `warnings` and answers every source with `k_probe_failed_reason`; only a request
  // that can't be built fails.
  [[nodiscard]] std::expected<std::map<std::string, VersionAnswer>, std::string> versions(
      const std::vector<nuv_sdk::contracts::executor::RequestedNode>& sources,
      std::vector<std::string>& warnings) const;

 private:
  std::shared_ptr<const nuv_sdk::contracts::probe::RelationProbe> probe_;
};

}  // namespace nuv_provider_databricks::delta_versions
