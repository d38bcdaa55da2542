#pragma once
// Which data version of each source the planner compares with the recorded state. Several
// readings can exist at once (dbt's source freshness, a warehouse table-version probe, the
// versions the executor reported after dbt ran); the callers append to their list and choose
// again. The choice goes through a fixed list of strategies by capability, table versions first,
// and records as evidence which strategy gave the version and why the others could not.

#include <nuv_state/project.hpp>

#include <nuv_core/capability/capability.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nuv_state::versions {

// A reading that knows the source but has no version for it, with why.
struct NoVersion {
  std::string reason;
  friend bool operator==(const NoVersion&, const NoVersion&) = default;
};

using VersionAnswer = std::variant<nuv_core::state::DataVersion, NoVersion>;

struct VersionReading {
  std::optional<nuv_core::state::Timestamp> observed_at{};  // when the reading was taken
  nuv_core::capability::CapabilitySet capabilities;         // what it answers for
  std::map<std::string, VersionAnswer, std::less<>> answers;  // by source id
  friend bool operator==(const VersionReading&, const VersionReading&) = default;
};

// Overwrites every source's version, observed time and evidence from the readings; earlier
// readings win between readings of one capability. Depends only on the readings and their order,
// so calling it again after appending a reading replaces what an earlier call set.
void choose_source_versions(std::vector<Source>& sources, const std::vector<VersionReading>& readings);

}  // namespace nuv_state::versions
