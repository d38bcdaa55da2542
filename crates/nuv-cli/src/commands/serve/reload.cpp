#include "commands/serve/reload.hpp"

#include <nuv_cli/present/path_text.hpp>

#include <nuv_core/util/free_memory.hpp>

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
  // A load faults in hundreds of megabytes: in huge pages where the system gives them, which cost
  // one fault per 2 MiB. What it leaves is kept in small pages. The pages it frees go back at once,
  // as between loads: kept a while, they stood beside the new project and the one it replaces and
  // raised a reload's peak by some 50 MiB, for a tenth of a second saved. It starts from what is
  // served: the pages freed since the last load go back first.
  struct LargePagesWhileLoading {
    LargePagesWhileLoading() {
      nuv_core::util::return_free_memory();
      nuv_core::util::allow_large_pages();
    }
    ~LargePagesWhileLoading() { nuv_core::util::keep_pages_small(); }
    LargePagesWhileLoading(const LargePagesWhileLoading&) = delete;
    LargePagesWhileLoading& operator=(const LargePagesWhileLoading&) = delete;
  };
  const LargePagesWhileLoading pages;
  // Signed before the files are read: a change made while they are read is seen by the next load.
  nuv_web::server::Signature signature = nuv_web::server::signature(inputs.project_files);
  const std::lock_guard<std::mutex> guard(inputs.kept_lock);
  if (inputs.kept && signature == inputs.kept_signature) {
    serve_dashboard::DashboardSource::Served again = inputs.dashboard_source->reload_state(*inputs.kept);
    inputs.kept = std::move(again.kept);
    return std::move(again.snapshot);
  }
  auto served = inputs.dashboard_source->load(inputs.target_dir, inputs.source, *inputs.cache,
                                              present::path_text(inputs.target_dir), inputs.kept.get());
  if (!served) return std::unexpected(exit::to_string(served.error()));
  inputs.kept = std::move(served->kept);
  inputs.kept_signature = std::move(signature);
  return std::move(served->snapshot);
}

std::vector<std::filesystem::path> project_paths(const std::filesystem::path& target_dir,
                                                 const lineage::SourceArgs& source,
                                                 const serve_dashboard::DashboardSource& dashboard) {
  std::vector<std::filesystem::path> paths = watched_paths(target_dir, source, dashboard);
  const std::vector<std::filesystem::path> own = dashboard.watched_files();
  // The dashboard's files but the source-freshness results, which the workspace reads.
  std::erase_if(paths, [&](const std::filesystem::path& path) {
    return path == own[0] || path == own[1] || path == own[3];
  });
  return paths;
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
