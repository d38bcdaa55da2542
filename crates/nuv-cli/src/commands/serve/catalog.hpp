#pragma once
// What the catalog pages show of the recorded state: for every node of the head snapshot, when
// and in which run it was last built, where it sits in the catalog, and whether its last test
// run still covers the checks the node has now.

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuv_cli::commands::serve_catalog {

struct LastTest {
  std::string run_id;
  nuv_core::state::Timestamp at;
  std::optional<std::string> checks;  // the checks digest the tests ran with
  bool current = false;               // made with the node's checks as the manifest has them now
  friend bool operator==(const LastTest&, const LastTest&) = default;
};

struct LastBuild {
  std::string unique_id;
  std::optional<std::size_t> catalog_index;  // its position among the catalog's nodes
  std::string run_id;
  nuv_core::state::Timestamp built_at;
  std::optional<LastTest> tested;
  friend bool operator==(const LastBuild&, const LastBuild&) = default;
};

// One entry per node of the head, ascending by unique id; none without a head. `catalog_nodes`
// are the unique ids of the catalog's nodes in catalog order. Pure: reads only its arguments.
[[nodiscard]] std::vector<LastBuild> last_builds(const nuv_core::state::StateSnapshot* head,
                                                 std::span<const std::string> catalog_nodes,
                                                 const nuv_provider_dbt::artifacts::Manifest& manifest);

}  // namespace nuv_cli::commands::serve_catalog
