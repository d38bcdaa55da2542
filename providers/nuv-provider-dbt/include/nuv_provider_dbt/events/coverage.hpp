#pragma once
// Which nodes each check covers: a data test's `depends_on` nodes, a unit test's nodes. The build
// step reads it from the manifest before dbt runs (for the run events of the step) and from the
// run's own manifest afterwards (to credit passed checks), with this one function.

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <map>
#include <string>
#include <vector>

namespace nuv_provider_dbt::events {

// Check id to the node ids it covers, as the manifest lists them (repeats kept), ordered by id.
using Coverage = std::map<std::string, std::vector<std::string>, std::less<>>;

// Every data test with its `depends_on` nodes, then every unit test with its nodes; an id given
// twice keeps its later entry.
[[nodiscard]] Coverage coverage(const artifacts::Manifest& manifest);

}  // namespace nuv_provider_dbt::events
