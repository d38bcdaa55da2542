#include "commands/serve/catalog.hpp"

#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include <string_view>
#include <unordered_map>

namespace nuv_cli::commands::serve_catalog {

std::vector<LastBuild> last_builds(const nuv_core::state::StateSnapshot* head,
                                   std::span<const std::string> catalog_nodes,
                                   const nuv_provider_dbt::artifacts::Manifest& manifest) {
  std::vector<LastBuild> builds;
  if (head == nullptr) return builds;
  std::unordered_map<std::string_view, std::size_t> position;  // views into `catalog_nodes`
  position.reserve(catalog_nodes.size());
  for (std::size_t index = 0; index < catalog_nodes.size(); ++index) position.emplace(catalog_nodes[index], index);
  const nuv_provider_dbt::fingerprint::FingerprintIndex checks(manifest);

  builds.reserve(head->nodes.size());
  for (const auto& [unique_id, state] : head->nodes) {  // the map is in ascending id order
    LastBuild build{unique_id, std::nullopt, state.run_id, state.built_at, std::nullopt};
    if (auto found = position.find(unique_id); found != position.end()) build.catalog_index = found->second;
    if (state.tested) {
      const std::optional<nuv_core::state::Fingerprint> digest = checks.checks_digest(unique_id);
      const std::optional<std::string_view> current =
          digest ? std::optional<std::string_view>(digest->digest) : std::nullopt;
      build.tested = LastTest{state.tested->run_id, state.tested->at, state.tested->checks,
                              state.is_tested_with(current)};
    }
    builds.push_back(std::move(build));
  }
  return builds;
}

}  // namespace nuv_cli::commands::serve_catalog
