#pragma once
// How a source's load time is read, from its settings.

#include <nuv_core/freshness/policy.hpp>

#include <optional>
#include <string>

namespace nuv_provider_dbt::artifacts {
struct NodeConfig;
}

namespace nuv_provider_dbt::executor {

// `loaded_at_query` when present and not blank, else `loaded_at_field` under the same test,
// else the warehouse's metadata. The text kept is the one written, not the trimmed one.
[[nodiscard]] nuv_core::freshness::LoadedAt first_nonblank(const artifacts::NodeConfig& config);

}  // namespace nuv_provider_dbt::executor
