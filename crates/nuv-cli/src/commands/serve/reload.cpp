#include "commands/serve/reload.hpp"

#include <nuv_cli/present/path_text.hpp>

#include <nuv_lineage/exports/graph_document.hpp>

namespace nuv_cli::commands::serve {

nuv_web::server::Snapshot snapshot_of(const lineage::Loaded& loaded, const relation_links::Workspaces& workspaces,
                                      std::string label) {
  nuv_lineage::exports::GraphDocument document =
      loaded.graph.document([&loaded](std::string_view id) { return loaded.short_name(id); }, {});
  relation_links::attach_links(relation_links::linker(loaded.adapter_type, workspaces), document.nodes,
                               loaded.relations);
  return nuv_web::server::Snapshot(std::move(document), std::move(label), loaded.graph);
}

std::expected<nuv_web::server::Snapshot, std::string> reload_snapshot(ReloadInputs& inputs) {
  {
    const std::lock_guard<std::mutex> guard(inputs.first_lock);
    if (inputs.first) {
      nuv_web::server::Snapshot first = std::move(*inputs.first);
      inputs.first.reset();
      return first;
    }
  }
  auto loaded = lineage::Loaded::from_dir(inputs.target_dir, inputs.source, *inputs.cache);
  if (!loaded) return std::unexpected(exit::to_string(loaded.error()));
  return snapshot_of(*loaded, inputs.workspaces, present::path_text(inputs.target_dir));
}

std::vector<std::filesystem::path> watched_paths(const std::filesystem::path& target_dir,
                                                 const lineage::SourceArgs& source) {
  const std::filesystem::path info_schema = target_dir / "info_schema" / "v1";
  std::vector<std::filesystem::path> paths = {target_dir / "manifest.json", target_dir / "catalog.json",
                                              info_schema / "dbt.models.parquet",
                                              info_schema / "dbt.node_columns.parquet"};
  if (source.observed) paths.push_back(*source.observed);
  return paths;
}

}  // namespace nuv_cli::commands::serve
