// The dashboard's one read of the state database: opened for reading, read step by step, closed
// again; never created, migrated or written, and nothing left beside it that wasn't there. A
// stored snapshot never changes, so what an earlier read holds is taken from it, and a load that
// finds the database as the last one left it takes the whole read again. Snapshots are decoded
// node by node straight into their held form, and the head is the held snapshot of its id.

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

namespace cs = nuv_core::state;
namespace store = nuv_sdk::contracts::state_store;
namespace held = nuv_web::dashboard::state;
using nuv_store_sqlite::SqliteStateStore;

constexpr std::size_t k_listed = 51;
constexpr std::size_t k_recent = 5;
constexpr std::size_t k_summaries = 10000;
// A pool takes in at most this many snapshots; the read after that holds what it keeps in a new
// one, so the texts and parts of snapshots that left the listing go with the old pool.
constexpr std::size_t k_pool_snapshots = 2 * k_listed;
// The least a node takes in a stored document, so a summary's node count that a document can't
// hold reserves no more room than the document could fill.
constexpr std::size_t k_least_node_bytes = 64;

// The earlier read's snapshot that the summary still describes, if it holds one.
std::shared_ptr<const held::HeldSnapshot> kept_for(const DashboardState* earlier, const store::SnapshotSummary& summary) {
  if (earlier == nullptr) return nullptr;
  for (const auto& snapshot : earlier->snapshots) {
    if (snapshot->id != summary.id) continue;
    const bool same = snapshot->parent == summary.parent && snapshot->created_at == summary.created_at &&
                      snapshot->run_id == summary.run_id && snapshot->records.size() == summary.nodes;
    return same ? snapshot : nullptr;
  }
  return nullptr;
}

// A snapshot held (null when the scope has none of that id), or the text of the failure.
using Got = std::expected<std::shared_ptr<const held::HeldSnapshot>, std::string>;

// Reads the scope's snapshot of the summary and holds it in `pool`: its stored document read as
// it is, then decoded node by node straight into held records, never as a whole `StateSnapshot`,
// and judged as the store's `get` judges what it decodes (the same errors).
Got hold_stored(const SqliteStateStore& from, const store::StateScope& scope, const store::SnapshotSummary& summary,
                const std::shared_ptr<held::HeldPool>& pool, const held::HeldSnapshot* beside) {
  using nuv_sdk::error::to_string;
  auto document = from.document(scope, summary.id);
  if (!document) return std::unexpected(to_string(document.error()));
  if (!*document) return nullptr;
  std::string& text = (*document)->text;
  held::HeldBuilder builder(pool, beside);
  builder.reserve(std::min<std::uint64_t>(summary.nodes, text.size() / k_least_node_bytes));
  auto header = cs::read_snapshot_nodes_consuming(text, [&builder](const cs::NodeView& node) { builder.add(node); });
  auto judged = SqliteStateStore::judge((*document)->row, std::move(header));
  if (!judged) return std::unexpected(to_string(judged.error()));
  return std::move(builder).finish(judged->id, std::move(judged->snapshot));
}

// The processors this process may run on.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// Runs `read(store, index, last)` for every index below `count` and hands each result to `take`
// with its index, in order, the first failure ending it; `last` is the snapshot the same reader
// held before (null at first). Reading a snapshot is most of a load's time, so helpers with store
// handles of their own read ahead of the caller, which reads what no helper has taken; at most one
// snapshot per reader is read and not yet taken.
template <typename Read, typename Take>
std::expected<void, std::string> read_in_order(const std::filesystem::path& state_db, const SqliteStateStore& reader,
                                               std::size_t count, Read read, Take take) {
  const std::size_t helpers = count < 2 ? 0 : std::min({usable_processors() - 1, std::size_t{3}, count - 1});
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::optional<Got>> slots(count);
  std::size_t claimed = 0;
  std::size_t taken = 0;
  bool stop = false;
  const std::size_t window = helpers + 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  const auto help = [&] {
    auto own = SqliteStateStore::open_existing(state_db, nuv_store_sqlite::Reading::Read);
    if (!own) return;  // the caller reads what this one would have
    const held::HeldSnapshot* last = nullptr;
    while (true) {
      std::size_t index = 0;
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return stop || claimed == count || claimed - taken < window; });
        if (stop || claimed == count) break;
        index = claimed++;
      }
      Got got = read(*own, index, last);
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
  const held::HeldSnapshot* last = nullptr;
  for (std::size_t index = 0; index < count; ++index) {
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
    if (mine) got = read(reader, index, last);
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

nuv_sdk::contracts::state_store::StoredSnapshot StateHead::stored() const {
  if (held) return {id, held->full()};
  if (decoded) return *decoded;
  return {id, {}};
}

std::expected<DashboardState, std::string> read_state(const std::filesystem::path& state_db,
                                                      const store::StateScope& scope, const DashboardState* earlier) {
  using nuv_sdk::error::to_string;
  auto opened = SqliteStateStore::open_existing(state_db, nuv_store_sqlite::Reading::Read);
  if (!opened) return std::unexpected(to_string(opened.error()));
  const SqliteStateStore& reader = *opened;
  DashboardState read;
  {
    auto listed = reader.history(scope, k_listed);
    if (!listed) return std::unexpected(to_string(listed.error()));
    read.listed = listed->size();
    std::vector<std::shared_ptr<const held::HeldSnapshot>> kept;
    kept.reserve(listed->size());
    for (const store::SnapshotSummary& summary : *listed) kept.push_back(kept_for(earlier, summary));
    std::vector<std::size_t> places;  // of each snapshot to read in the listing
    for (std::size_t index = 0; index < listed->size(); ++index) {
      if (!kept[index]) places.push_back(index);
    }
    std::shared_ptr<held::HeldPool> pool;
    for (const auto& snapshot : kept) {
      if (snapshot) pool = snapshot->pool;
    }
    if (!pool || pool->snapshots_held() + places.size() > k_pool_snapshots) {
      auto fresh = std::make_shared<held::HeldPool>();
      const held::HeldSnapshot* beside = nullptr;
      for (auto& snapshot : kept) {
        if (!snapshot) continue;
        snapshot = snapshot->moved_to(fresh, beside);
        beside = snapshot.get();
      }
      pool = std::move(fresh);
    }
    // A reader's first snapshot is held beside the nearest one kept, the newer first: a new
    // snapshot at the front is most like the one recorded before it.
    const auto nearest_kept = [&](std::size_t place) -> const held::HeldSnapshot* {
      for (std::size_t distance = 1; distance < kept.size(); ++distance) {
        if (place >= distance && kept[place - distance]) return kept[place - distance].get();
        if (place + distance < kept.size() && kept[place + distance]) return kept[place + distance].get();
      }
      return nullptr;
    };
    const auto read_one = [&](const SqliteStateStore& from, std::size_t at, const held::HeldSnapshot*& last) -> Got {
      const std::size_t place = places[at];
      Got got = hold_stored(from, scope, (*listed)[place], pool, last != nullptr ? last : nearest_kept(place));
      if (got && *got) last = got->get();
      return got;
    };
    std::size_t next_kept = 0;
    const auto keep_until = [&](std::size_t place) {
      for (; next_kept < place; ++next_kept) {
        if (kept[next_kept]) read.snapshots.push_back(kept[next_kept]);
      }
    };
    auto done = read_in_order(state_db, reader, places.size(), read_one,
                              [&](std::size_t at, std::shared_ptr<const held::HeldSnapshot> got) {
      const std::size_t place = places[at];
      keep_until(place);
      next_kept = place + 1;
      if (got) read.snapshots.push_back(std::move(got));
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
  // The head is usually one of the snapshots held: then it is that one, not decoded again.
  auto head = reader.head_row(scope);
  if (!head) return std::unexpected(to_string(head.error()));
  if (*head) {
    for (const auto& snapshot : read.snapshots) {
      if (**head >= 0 && snapshot->id.value == static_cast<std::uint64_t>(**head)) {
        read.head = StateHead{snapshot->id, snapshot, nullptr};
        break;
      }
    }
    if (!read.head) {
      auto latest = reader.latest(scope);
      if (!latest) return std::unexpected(to_string(latest.error()));
      if (*latest) {
        const cs::SnapshotId id = (*latest)->id;
        read.head = StateHead{id, nullptr, std::make_shared<const store::StoredSnapshot>(std::move(**latest))};
      }
    }
  }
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
