#pragma once
// Analyses kept under the lineage build's cache key (analyzer version, SQL and the parents' known
// columns), so a node whose key was seen before is not analysed again. One cache may serve any
// number of builds and threads at once.

#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nuv_lineage::cache {

// A stored lineage is immutable: the cache hands out shares of it, so every build that finds it
// holds the one value the cache holds, and nothing a holder does changes what the cache gives.
class LineageCache {
 public:
  virtual ~LineageCache() = default;
  // A share of the lineage stored under the key, or null.
  [[nodiscard]] virtual std::shared_ptr<const nuv_sdk::contracts::sql_lineage::QueryLineage> get(
      std::string_view key) const = 0;
  // Stores the lineage (not null) under the key, replacing what was there. Never fails.
  virtual void put(std::string key, std::shared_ptr<const nuv_sdk::contracts::sql_lineage::QueryLineage> lineage) const = 0;
};

// The in-memory cache: a map under one mutex, held only to look up or to insert (never while
// anything is analysed). `put` replaces the share an entry holds; a holder of the one replaced
// keeps its value. No size limit and no eviction; it frees everything with itself. An exception
// thrown while the lock is held (an allocation failing) releases it and leaves the map as it was.
class MemoryCache final : public LineageCache {
 public:
  [[nodiscard]] std::shared_ptr<const nuv_sdk::contracts::sql_lineage::QueryLineage> get(std::string_view key) const override;
  void put(std::string key, std::shared_ptr<const nuv_sdk::contracts::sql_lineage::QueryLineage> lineage) const override;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const nuv_sdk::contracts::sql_lineage::QueryLineage>, KeyHash,
                             std::equal_to<>>
      entries_;
};

}  // namespace nuv_lineage::cache
