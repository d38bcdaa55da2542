#pragma once
// dbt State configs as the planner's freshness policies. A model or snapshot may say when its
// built table may be reused (`state` settings and `freshness.build_after`); `resolve` turns those
// into one `FreshnessPolicy` per node and keeps every setting it can't honour, with a reason, so
// the user learns which configured behaviour is not followed. An unrecognised or unusable setting
// lands in the policy's `unknown` list, which keeps the node from being reused.

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/util/sorted_map.hpp>

#include <nuv_core/freshness/policy.hpp>

#include <cstdint>
#include <vector>

namespace nuv_provider_dbt::state_config {

// dbt State's default lag tolerance: 45 minutes.
inline constexpr std::uint64_t k_default_lag_secs = 2700;

struct StateConfigs {
  SortedMap<nuv_core::freshness::FreshnessPolicy> policies;  // one per model and snapshot
  SortedMap<nuv_core::freshness::LoadedAt> loaded_at;        // one per source
  bool uses_state = false;  // some model or snapshot configures `state` or a `build_after` object
  friend bool operator==(const StateConfigs&, const StateConfigs&) = default;
};

// Pure function of the node list; a repeated unique id keeps its later node's entries.
[[nodiscard]] StateConfigs resolve(const std::vector<artifacts::ManifestNode>& nodes);

}  // namespace nuv_provider_dbt::state_config
