#include "commands/serve/reload.hpp"

#include <nuv_cli/present/path_text.hpp>

namespace nuv_cli::commands::serve {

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
  nuv_web::server::Snapshot snapshot =
      inputs.dashboard_source->dashboard(std::move(*loaded), present::path_text(inputs.target_dir));
  inputs.cache->share_with(snapshot.index);
  return snapshot;
}

std::vector<std::filesystem::path> watched_paths(const std::filesystem::path& target_dir,
                                                 const lineage::SourceArgs& source,
                                                 const serve_dashboard::DashboardSource& dashboard) {
  const std::filesystem::path info_schema = target_dir / "info_schema" / "v1";
  std::vector<std::filesystem::path> paths = {target_dir / "manifest.json", target_dir / "catalog.json",
                                              info_schema / "dbt.models.parquet",
                                              info_schema / "dbt.node_columns.parquet"};
  if (source.observed) paths.push_back(*source.observed);
  for (std::filesystem::path& path : dashboard.watched_files()) paths.push_back(std::move(path));
  return paths;
}

}  // namespace nuv_cli::commands::serve
