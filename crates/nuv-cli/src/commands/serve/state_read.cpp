// The dashboard's one read of the state database: opened for reading, read step by step, closed
// again; never created, migrated or written, and nothing left beside it that wasn't there. A
// stored snapshot never changes, so what an earlier read holds is taken from it, and a load that
// finds the database as the last one left it takes the whole read again.

#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_store_sqlite/store.hpp>

#include <sched.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <system_error>
#include <thread>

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

using Got = std::expected<std::optional<store::StoredSnapshot>, std::string>;

// The processors this process may run on.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// Reads the snapshots of `ids` and hands each (none when the scope has no snapshot of that id) to
// `take` with its place in `ids`, in the order given, the first failure ending it. Decoding a
// snapshot is most of a load's time, so helpers with store handles of their own read ahead of the
// caller, which reads what no helper has taken; at most one snapshot per reader is read and not
// yet taken, so a long history never waits in memory whole.
template <typename Take>
std::expected<void, std::string> read_in_order(const std::filesystem::path& state_db, const store::StateStore& reader,
                                               const store::StateScope& scope, const std::vector<store::SnapshotId>& ids,
                                               Take take) {
  using nuv_sdk::error::to_string;
  const auto fetch = [&scope](const store::StateStore& from, store::SnapshotId id) -> Got {
    auto got = from.get(scope, id);
    if (!got) return std::unexpected(to_string(got.error()));
    return std::move(*got);
  };
  const std::size_t helpers = ids.size() < 2 ? 0 : std::min({usable_processors() - 1, std::size_t{3}, ids.size() - 1});
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::optional<Got>> slots(ids.size());
  std::size_t claimed = 0;
  std::size_t taken = 0;
  bool stop = false;
  const std::size_t window = helpers + 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  const auto help = [&] {
    auto own = nuv_store_sqlite::SqliteStateStore::open_existing(state_db, nuv_store_sqlite::Reading::Read);
    if (!own) return;  // the caller reads what this one would have
    while (true) {
      std::size_t index = 0;
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return stop || claimed == ids.size() || claimed - taken < window; });
        if (stop || claimed == ids.size()) break;
        index = claimed++;
      }
      Got got = fetch(*own, ids[index]);
      const std::lock_guard<std::mutex> guard(lock);
      slots[index] = std::move(got);
      changed.notify_all();
    }
    std::move(*own).close();
  };
  for (std::size_t helper = 0; helper < helpers; ++helper) {
    try {
      threads.emplace_back(help);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller reads the rest
    }
  }
  std::expected<void, std::string> result;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    Got got;
    bool mine = false;
    {
      std::unique_lock<std::mutex> guard(lock);
      if (!slots[index] && claimed == index) {
        ++claimed;
        mine = true;
      } else {
        changed.wait(guard, [&] { return slots[index].has_value(); });
        got = std::move(*slots[index]);
        slots[index].reset();
      }
    }
    if (mine) got = fetch(reader, ids[index]);
    {
      const std::lock_guard<std::mutex> guard(lock);
      taken = index + 1;
      if (!got) stop = true;
      changed.notify_all();
    }
    if (!got) {
      result = std::unexpected(std::move(got.error()));
      break;
    }
    take(index, std::move(*got));
  }
  for (std::thread& thread : threads) thread.join();
  return result;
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
    std::vector<store::SnapshotId> wanted;
    std::vector<std::size_t> places;  // of each wanted snapshot in the listing
    for (std::size_t index = 0; index < listed->size(); ++index) {
      if (kept[index]) continue;
      wanted.push_back((*listed)[index].id);
      places.push_back(index);
    }
    // The listing's order, with each snapshot read held beside the newer snapshot just before it,
    // else beside the older one an earlier read holds (a new snapshot at the front).
    std::size_t next_kept = 0;
    const auto keep_until = [&](std::size_t place) {
      for (; next_kept < place; ++next_kept) {
        if (kept[next_kept]) read.snapshots.push_back(kept[next_kept]);
      }
    };
    auto done = read_in_order(state_db, reader, scope, wanted,
                              [&](std::size_t at, std::optional<store::StoredSnapshot> got) {
      const std::size_t place = places[at];
      keep_until(place);
      next_kept = place + 1;
      if (!got) return;
      const held::HeldSnapshot* beside = read.snapshots.empty() ? nullptr : read.snapshots.back().get();
      for (std::size_t next = place + 1; beside == nullptr && next < kept.size(); ++next) beside = kept[next].get();
      read.snapshots.push_back(held::HeldSnapshot::hold(got->id, got->snapshot, pool, beside));
    });
    if (!done) return std::unexpected(std::move(done.error()));
    keep_until(kept.size());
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

void StateMemo::forget() {
  const std::lock_guard<std::mutex> guard(lock_);
  state_.reset();
}

}  // namespace nuv_cli::commands::serve_dashboard
