#pragma once
// Delta table versions as the data versions of a project's sources. A Delta table has a stable
// table id and a commit version that grows with every write, so "{id}/{version}" changes exactly
// when the table's data does. Both are read through the engine's relation probe: DESCRIBE DETAIL
// (`id`, `format`) and DESCRIBE HISTORY ... LIMIT 1 (`version`, `timestamp`). Versions come from
// the warehouse, so every call queries it.

#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>
#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/contracts/probe.hpp>
#include <nuv_sdk/error.hpp>
#include <nuv_sdk/provider.hpp>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nuv_provider_databricks::delta_versions {

// One source's version, or the sentence saying why it has none.
using SourceVersion = std::expected<nuv_core::state::DataVersion, std::string>;

// The text every source gets when the probe itself fails.
inline constexpr std::string_view k_probe_failed = "the table-version probe failed; see the warning";

// The probe of tables in the delta format with its two statements, or the invalid-probe error of
// the first rule the statements break (a statement names {relation} exactly once, has no other
// brace, reads at least one column, every column a plain identifier).
[[nodiscard]] std::expected<nuv_sdk::contracts::probe::ProbeRequest, nuv_sdk::contracts::probe::InvalidProbe> request();

// One source's version from its probe answer: "{id}/{version}", exact, from "delta_history".
// Texts read from rows are trimmed; a blank one counts as missing.
[[nodiscard]] SourceVersion version(const nuv_sdk::contracts::probe::ProbeAnswer& answer);

// What `versions` answers: when the versions were read, who read them, and per requested source
// (by id) its version or why it has none.
struct Versions {
  nuv_core::state::Timestamp read_at;
  nuv_sdk::provider::ProviderInfo provider;
  std::map<std::string, SourceVersion> sources;
};

class DeltaVersions final : public nuv_sdk::provider::Provider {
 public:
  // Over the engine's relation probe (the program hands in a copy of the dbt executor).
  explicit DeltaVersions(std::shared_ptr<const nuv_sdk::contracts::probe::RelationProbe> probe)
      : probe_(std::move(probe)) {}

  // Kind and name "databricks", version "0.0.1", the one capability "delta_versions".
  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override;

  // Each requested source (id and relation), in request order, with its version or why it has
  // none; the probe's own failure unchanged, and a request that can't be built as
  // "the Delta version probe: invalid relation probe: ...".
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, SourceVersion>>, nuv_sdk::error::ProviderError>
  read_versions(const std::vector<nuv_sdk::contracts::changes::RequestedSource>& sources) const;

  // The versions of the sources, blocking until the probe has finished. A failing probe never
  // fails the caller: it adds one warning to `warnings` and answers every source `k_probe_failed`.
  [[nodiscard]] Versions versions(const std::vector<nuv_sdk::contracts::changes::RequestedSource>& sources,
                                  std::vector<std::string>& warnings) const;

 private:
  std::shared_ptr<const nuv_sdk::contracts::probe::RelationProbe> probe_;
};

}  // namespace nuv_provider_databricks::delta_versions
