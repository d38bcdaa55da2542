#include <nuv_lineage/cache/lineage_cache.hpp>

#include <utility>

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

}  // namespace nuv_lineage::cache
