#include <nuv_lineage/cache/lineage_cache.hpp>

#include <utility>

namespace nuv_lineage::cache {

using nuv_sdk::contracts::sql_lineage::QueryLineage;

std::shared_ptr<const QueryLineage> MemoryCache::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

void MemoryCache::put(std::string key, std::shared_ptr<const QueryLineage> lineage) const {
  std::shared_ptr<const QueryLineage> replaced;
  {
    std::lock_guard lock(mutex_);
    // A replaced value is destroyed after the lock is released (unless a build still holds it).
    replaced = std::exchange(entries_[std::move(key)], std::move(lineage));
  }
}

}  // namespace nuv_lineage::cache
