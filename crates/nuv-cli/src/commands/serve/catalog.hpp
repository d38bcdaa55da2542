#pragma once
// What the catalog pages show of the loaded project, built once per load: one catalog node per
// model, seed and snapshot with its columns (from catalog.json when the target directory has one,
// and the project's declarations), tests, layer and warehouse link; the display names of the
// sources; and the last recorded build of every node from the state store's head snapshot.

#include <nuv_cli/commands/shared/relation_links.hpp>

#include <nuv_web/catalog/catalog.hpp>

#include <nuv_provider_dbt/artifacts/catalog.hpp>
#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_sdk/contracts/state_store.hpp>

#include <nuv_core/state/snapshot.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nuv_cli::commands::serve_catalog {

// Lower-cased names to the value of the first entry, in key order, with that name.
using FoldedIndex = std::unordered_map<std::string, const std::string*>;
[[nodiscard]] FoldedIndex folded_index(const nuv_provider_dbt::SortedMap<std::string>& map);

// The exact result when there is one, else the value of the first entry of the map, in key order,
// whose key equals the name ignoring ASCII case, else none.
[[nodiscard]] std::optional<std::string> lookup_ignoring_case(const std::string* exact, const FoldedIndex& index,
                                                              std::string_view name);

// One node's entries of catalog.json: its columns in index order and their types.
struct CatalogEntries {
  const std::vector<std::string>* columns = nullptr;
  const nuv_provider_dbt::SortedMap<std::string>* types = nullptr;
};

// One column of the node.
[[nodiscard]] nuv_web::catalog::CatalogColumn column_of(std::string_view name,
                                                        const nuv_provider_dbt::artifacts::ManifestNode& node,
                                                        const CatalogEntries& entries);

// The node without its tests and relation link; `catalog` is the read catalog.json, or none.
[[nodiscard]] nuv_web::catalog::CatalogNode catalog_node(const nuv_provider_dbt::artifacts::ManifestNode& node,
                                                         const nuv_provider_dbt::artifacts::Catalog* catalog,
                                                         bool from_info_schema = false);

// The catalog input of the project: catalog.json read from `target_dir` when it is a file (a
// warning "dashboard: catalog.json can't be read" when it can't be read), the tests of every node,
// the source names, the last builds and the layer note. Never fails.
[[nodiscard]] nuv_web::catalog::CatalogInput catalog(const nuv_provider_dbt::artifacts::Manifest& manifest,
                                                     const std::filesystem::path& target_dir,
                                                     nuv_web::catalog::LastBuilds last_builds,
                                                     const relation_links::LinkerChoice& links);

// The last recorded build of every node of the head snapshot, by node id; empty without a head.
// `summaries` are the scope's history, which give each run's snapshot id.
[[nodiscard]] nuv_web::catalog::LastBuilds last_builds(
    const nuv_core::state::StateSnapshot* head, std::span<const nuv_sdk::contracts::state_store::SnapshotSummary> summaries,
    const nuv_provider_dbt::artifacts::Manifest& manifest);

}  // namespace nuv_cli::commands::serve_catalog
