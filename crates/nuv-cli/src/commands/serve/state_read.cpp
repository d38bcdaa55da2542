// The dashboard's one read of the state database: opened for reading, read step by step, closed
// again; never created, migrated or written, and nothing left beside it that wasn't there.

#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_store_sqlite/store.hpp>

namespace nuv_cli::commands::serve_dashboard {

namespace {

namespace store = nuv_sdk::contracts::state_store;

constexpr std::size_t k_listed = 51;
constexpr std::size_t k_recent = 5;
constexpr std::size_t k_summaries = 10000;

}  // namespace

std::expected<DashboardState, std::string> read_state(const std::filesystem::path& state_db,
                                                      const store::StateScope& scope) {
  using nuv_sdk::error::to_string;
  auto opened = nuv_store_sqlite::SqliteStateStore::open_existing(state_db, nuv_store_sqlite::Reading::Read);
  if (!opened) return std::unexpected(to_string(opened.error()));
  const store::StateStore& reader = *opened;
  DashboardState read;
  {
    auto listed = reader.history(scope, k_listed);
    if (!listed) return std::unexpected(to_string(listed.error()));
    read.listed = listed->size();
    for (const store::SnapshotSummary& summary : *listed) {
      auto got = reader.get(scope, summary.id);
      if (!got) return std::unexpected(to_string(got.error()));
      if (*got) read.snapshots.emplace_back((*got)->id, std::move((*got)->snapshot));
    }
  }
  for (std::size_t index = 0; index < read.snapshots.size() && index < k_recent; ++index) {
    read.recent.push_back(nuv_web::dashboard::RunRecord::of(read.snapshots[index].first, read.snapshots[index].second));
  }
  auto summaries = reader.history(scope, k_summaries);
  if (!summaries) return std::unexpected(to_string(summaries.error()));
  read.summaries = std::move(*summaries);
  auto latest = reader.latest(scope);
  if (!latest) return std::unexpected(to_string(latest.error()));
  read.head = std::move(*latest);
  std::move(*opened).close();
  return read;
}

}  // namespace nuv_cli::commands::serve_dashboard
