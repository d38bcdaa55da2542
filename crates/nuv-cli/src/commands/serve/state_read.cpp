// The dashboard's one read of the state database: opened for reading, read step by step, closed
// again; never created, migrated or written, and nothing left beside it that wasn't there. A
// stored snapshot never changes, so what an earlier read holds is taken from it, and a load that
// finds the database as the last one left it takes the whole read again.

#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_store_sqlite/store.hpp>

#include <array>

namespace nuv_cli::commands::serve_dashboard {

namespace {

namespace store = nuv_sdk::contracts::state_store;
namespace held = nuv_web::dashboard::state;

constexpr std::size_t k_listed = 51;
constexpr std::size_t k_recent = 5;
constexpr std::size_t k_summaries = 10000;

// The earlier read's snapshot that the summary still describes, if it holds one.
std::shared_ptr<const held::HeldSnapshot> kept_for(const DashboardState* earlier, const store::SnapshotSummary& summary) {
  if (earlier == nullptr) return nullptr;
  for (const auto& snapshot : earlier->snapshots) {
    if (snapshot->id != summary.id) continue;
    const bool same = snapshot->parent == summary.parent && snapshot->created_at == summary.created_at &&
                      snapshot->run_id == summary.run_id && snapshot->nodes.size() == summary.nodes;
    return same ? snapshot : nullptr;
  }
  return nullptr;
}

}  // namespace

std::expected<DashboardState, std::string> read_state(const std::filesystem::path& state_db,
                                                      const store::StateScope& scope, const DashboardState* earlier) {
  using nuv_sdk::error::to_string;
  auto opened = nuv_store_sqlite::SqliteStateStore::open_existing(state_db, nuv_store_sqlite::Reading::Read);
  if (!opened) return std::unexpected(to_string(opened.error()));
  const store::StateStore& reader = *opened;
  DashboardState read;
  {
    auto listed = reader.history(scope, k_listed);
    if (!listed) return std::unexpected(to_string(listed.error()));
    read.listed = listed->size();
    std::vector<std::shared_ptr<const held::HeldSnapshot>> kept;
    kept.reserve(listed->size());
    for (const store::SnapshotSummary& summary : *listed) kept.push_back(kept_for(earlier, summary));
    std::shared_ptr<held::TextPool> pool;
    for (const auto& snapshot : kept) {
      if (snapshot) pool = snapshot->pool;
    }
    if (!pool) pool = std::make_shared<held::TextPool>();
    for (std::size_t index = 0; index < listed->size(); ++index) {
      if (kept[index]) {
        read.snapshots.push_back(kept[index]);
        continue;
      }
      auto got = reader.get(scope, (*listed)[index].id);
      if (!got) return std::unexpected(to_string(got.error()));
      if (!*got) continue;
      // Held beside the newer snapshot just before it, else beside the older one an earlier read
      // holds (a new snapshot at the front).
      const held::HeldSnapshot* beside = read.snapshots.empty() ? nullptr : read.snapshots.back().get();
      for (std::size_t next = index + 1; beside == nullptr && next < kept.size(); ++next) beside = kept[next].get();
      read.snapshots.push_back(held::HeldSnapshot::hold((*got)->id, (*got)->snapshot, pool, beside));
    }
  }
  for (std::size_t index = 0; index < read.snapshots.size() && index < k_recent; ++index) {
    const held::HeldSnapshot& snapshot = *read.snapshots[index];
    const nuv_web::dashboard::RunRecord* same = nullptr;
    if (earlier != nullptr) {
      for (const auto& record : earlier->recent) {
        if (record.snapshot == snapshot.id && record.run_id == snapshot.run_id) same = &record;
      }
    }
    read.recent.push_back(same != nullptr ? *same : nuv_web::dashboard::RunRecord::of(snapshot));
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

std::shared_ptr<StateMemo> new_state_memo() { return std::make_shared<StateMemo>(); }

std::expected<StateMemo::Read, std::string> StateMemo::read(const std::filesystem::path& state_db,
                                                            const store::StateScope& scope) {
  // Signed before the read: a commit made while it runs changes the signature the next load sees.
  const std::array<std::filesystem::path, 2> files = {state_db, std::filesystem::path(state_db.string() + "-wal")};
  nuv_web::server::Signature signature = nuv_web::server::signature(files);
  const std::string scope_text = scope.text();
  const std::lock_guard<std::mutex> guard(lock_);
  const bool same_store = state_ && state_db_ == state_db && scope_ == scope_text;
  if (same_store && signature_ == signature) return Read{state_, true};
  auto read = read_state(state_db, scope, same_store ? state_.get() : nullptr);
  if (!read) {
    state_.reset();
    return std::unexpected(std::move(read.error()));
  }
  state_db_ = state_db;
  scope_ = scope_text;
  signature_ = std::move(signature);
  state_ = std::make_shared<const DashboardState>(std::move(*read));
  return Read{state_, false};
}

}  // namespace nuv_cli::commands::serve_dashboard
