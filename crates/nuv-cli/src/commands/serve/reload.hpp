#pragma once
// What `nuv serve` shows and how it builds it again: the snapshot of a loaded project, the files
// whose change triggers a reload, and the loader the server calls on its blocking pool.

#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_web/server/server.hpp>

#include <nuv_lineage/cache/lineage_cache.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::serve {

// What the loader holds, shared by the server's start and its reload loop.
struct ReloadInputs {
  std::filesystem::path target_dir;
  lineage::SourceArgs source;
  std::shared_ptr<const nuv_lineage::cache::MemoryCache> cache;  // kept for every reload
  std::shared_ptr<const serve_dashboard::DashboardSource> dashboard_source;  // what the dashboard is rebuilt from
  std::mutex first_lock;
  std::optional<nuv_web::server::Snapshot> first;  // built before the server starts; taken once
  // The files the lineage and the workspace are made of (`project_paths`), with their signature
  // taken before the last load read them, and what that load kept: a load that finds the same
  // signature makes only the dashboard's state part again.
  std::vector<std::filesystem::path> project_files;
  std::mutex kept_lock;
  nuv_web::server::Signature kept_signature;
  std::shared_ptr<const serve_dashboard::DashboardSource::Kept> kept;
};

// The first call hands out `first`; every later one loads the project again. An error is the
// load failure's display text.
[[nodiscard]] std::expected<nuv_web::server::Snapshot, std::string> reload_snapshot(ReloadInputs& inputs);

// The watched paths apart from the state database, its write-ahead log and its retry record.
[[nodiscard]] std::vector<std::filesystem::path> project_paths(const std::filesystem::path& target_dir,
                                                               const lineage::SourceArgs& source,
                                                               const serve_dashboard::DashboardSource& dashboard);

// manifest.json, catalog.json, the two Parquet files of dbt's Information Schema, the
// observed-lineage file as given, then the dashboard's files, in this order.
[[nodiscard]] std::vector<std::filesystem::path> watched_paths(const std::filesystem::path& target_dir,
                                                               const lineage::SourceArgs& source,
                                                               const serve_dashboard::DashboardSource& dashboard);

}  // namespace nuv_cli::commands::serve
