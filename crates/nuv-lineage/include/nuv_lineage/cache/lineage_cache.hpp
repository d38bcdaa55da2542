#pragma once
// Analyses kept under the lineage build's cache key (analyzer version, SQL and the parents' known
// columns), so a node whose key was seen before is not analysed again. One cache may serve any
// number of builds and threads at once.

#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nuv_lineage::graph {
class ColumnGraph;
}

namespace nuv_lineage::cache {

class LineageCache {
 public:
  virtual ~LineageCache() = default;
  // An independent copy of the lineage stored under the key, or none.
  [[nodiscard]] virtual std::optional<nuv_sdk::contracts::sql_lineage::QueryLineage> get(std::string_view key) const = 0;
  // Stores the lineage under the key, replacing what was there. Never fails.
  virtual void put(std::string key, nuv_sdk::contracts::sql_lineage::QueryLineage lineage) const = 0;
};

// The in-memory cache: a map under one mutex, held only to look up or to insert (never while
// anything is analysed or copied). A stored lineage is never changed: `get` takes a share of it
// under the lock and copies it after, and `put` replaces the share, so a copy in progress keeps
// the value it started from. No size limit and no eviction; it frees everything with itself. An
// exception thrown while the lock is held (an allocation failing) releases it and leaves the map
// as it was.
class MemoryCache final : public LineageCache {
 public:
  [[nodiscard]] std::optional<nuv_sdk::contracts::sql_lineage::QueryLineage> get(std::string_view key) const override;
  void put(std::string key, nuv_sdk::contracts::sql_lineage::QueryLineage lineage) const override;

  // For a caller that keeps the graph a build made: every entry that a node of `graph` holds
  // unchanged under the same key (the node's cache key, and a lineage equal to the stored one)
  // becomes a share of that node's lineage instead of a copy beside it, so the graph and the cache
  // hold it once; the graph lives as long as such an entry does. Entries that were shares of the
  // graph given before and that `graph` doesn't hold become copies of their own, so that graph can
  // go. What `get` returns is the same before and after.
  void share_with(std::shared_ptr<const graph::ColumnGraph> graph) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const nuv_sdk::contracts::sql_lineage::QueryLineage>, KeyHash,
                             std::equal_to<>>
      entries_;
  mutable std::shared_ptr<const graph::ColumnGraph> shared_;  // the graph entries may be shares of
};

}  // namespace nuv_lineage::cache
