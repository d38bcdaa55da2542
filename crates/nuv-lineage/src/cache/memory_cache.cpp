#include <nuv_lineage/cache/lineage_cache.hpp>

namespace nuv_lineage::cache {

using nuv_sdk::contracts::sql_lineage::QueryLineage;

std::optional<QueryLineage> MemoryCache::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void MemoryCache::put(std::string key, QueryLineage lineage) const {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(lineage));
}

}  // namespace nuv_lineage::cache
