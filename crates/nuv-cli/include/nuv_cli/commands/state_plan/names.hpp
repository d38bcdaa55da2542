#pragma once
// The short names under which nodes appear in every state report.

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <string>
#include <string_view>

namespace nuv_cli::commands::state_plan {

// A dbt unique id reads "{resource type}.{package}.{rest}": a test's name is the rest up to its
// first dot, a source's the whole rest ("raw.orders"), any other node's the rest after its last
// dot. An id with fewer than two dots counts as all rest.
[[nodiscard]] std::string display_name(std::string_view unique_id);

// The node's `name` ("{name}.v{version}" for a versioned model), else the display name of its id.
[[nodiscard]] std::string node_title(const nuv_provider_dbt::artifacts::ManifestNode& node);

}  // namespace nuv_cli::commands::state_plan
