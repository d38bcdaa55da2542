#include <nuv_lineage/cache/lineage_cache.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include <unordered_map>
#include <utility>
#include <vector>

namespace nuv_lineage::cache {

using nuv_sdk::contracts::sql_lineage::QueryLineage;

std::optional<QueryLineage> MemoryCache::get(std::string_view key) const {
  std::shared_ptr<const QueryLineage> stored;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    stored = found->second;
  }
  return *stored;
}

void MemoryCache::put(std::string key, QueryLineage lineage) const {
  auto stored = std::make_shared<const QueryLineage>(std::move(lineage));
  std::shared_ptr<const QueryLineage> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [entry, added] = entries_.try_emplace(std::move(key), stored);
    // The old value is destroyed after the lock is released (unless a reader still copies it).
    if (!added) replaced = std::exchange(entry->second, std::move(stored));
  }
}

namespace {

bool same_owner(const std::shared_ptr<const QueryLineage>& entry, const std::shared_ptr<const graph::ColumnGraph>& graph) {
  return !entry.owner_before(graph) && !graph.owner_before(entry);
}

}  // namespace

void MemoryCache::share_with(std::shared_ptr<const graph::ColumnGraph> graph) const {
  // The graph's lineage by cache key; the graph is never changed, so it is read without the lock.
  std::unordered_map<std::string_view, const QueryLineage*, KeyHash, std::equal_to<>> held;
  if (graph != nullptr) {
    held.reserve(graph->nodes().size());
    for (const auto& [id, node] : graph->nodes()) {
      if (node.cache_key && node.lineage) held.emplace(*node.cache_key, &*node.lineage);
    }
  }
  // The entries as they are now; what replaces them is made outside the lock.
  std::vector<std::pair<std::string, std::shared_ptr<const QueryLineage>>> entries;
  std::shared_ptr<const graph::ColumnGraph> before;
  {
    std::lock_guard lock(mutex_);
    entries.reserve(entries_.size());
    for (const auto& [key, stored] : entries_) entries.emplace_back(key, stored);
    before = shared_;
  }
  std::vector<std::pair<std::size_t, std::shared_ptr<const QueryLineage>>> changes;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const auto& [key, stored] = entries[at];
    const auto found = held.find(key);
    if (found != held.end() && (found->second == stored.get() || *found->second == *stored)) {
      if (found->second != stored.get()) changes.emplace_back(at, std::shared_ptr<const QueryLineage>(graph, found->second));
    } else if (before != nullptr && same_owner(stored, before)) {
      changes.emplace_back(at, std::make_shared<const QueryLineage>(*stored));
    }
  }
  // Replaced values are destroyed after the lock is released, with `changes`.
  std::lock_guard lock(mutex_);
  for (auto& [at, replacement] : changes) {
    const auto found = entries_.find(entries[at].first);
    // An entry put meanwhile is newer than what was judged, and stays.
    if (found == entries_.end() || found->second != entries[at].second) continue;
    std::swap(found->second, replacement);
  }
  shared_ = std::move(graph);
}

}  // namespace nuv_lineage::cache
