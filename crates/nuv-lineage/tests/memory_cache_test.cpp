#include <nuv_lineage/cache/lineage_cache.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace nuv_lineage::cache {
namespace {

using namespace lineage_test;

QueryLineage reading(std::string_view relation) { return query({out("id", {{col(relation, "id"), k_identity}})}, {}, {rel(relation)}); }

TEST(MemoryCache, NewCacheHoldsNothing) {
  const MemoryCache cache;
  EXPECT_EQ(cache.get("k"), std::nullopt);
  EXPECT_EQ(cache.get(""), std::nullopt);
}

TEST(MemoryCache, LaterPutReplacesTheEarlier) {
  const MemoryCache cache;
  cache.put("k", reading("main.a"));
  cache.put("k", reading("main.b"));
  EXPECT_EQ(cache.get("k"), reading("main.b"));
  EXPECT_EQ(cache.get("K"), std::nullopt);  // keys are whole texts, byte for byte
}

TEST(MemoryCache, ChangingWhatGetReturnedChangesNothingStored) {
  const MemoryCache cache;
  cache.put("k", reading("main.a"));
  std::optional<QueryLineage> copy = cache.get("k");
  ASSERT_TRUE(copy);
  copy->outputs.front().name = "changed";
  copy->relations_read.clear();
  EXPECT_EQ(cache.get("k"), reading("main.a"));
}

TEST(MemoryCache, PutsFromManyThreadsAreAllStored) {
  const MemoryCache cache;
  constexpr int k_threads = 8;
  constexpr int k_keys_each = 200;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < k_threads; ++thread) {
    threads.emplace_back([&cache, thread] {
      for (int key = 0; key < k_keys_each; ++key) {
        const std::string name = fmt::format("t{}.k{}", thread, key);
        cache.put(name, reading("main." + name));
        // Readers run beside the writers: a key read back is the one put.
        EXPECT_EQ(cache.get(name), reading("main." + name));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int thread = 0; thread < k_threads; ++thread) {
    for (int key = 0; key < k_keys_each; ++key) {
      const std::string name = fmt::format("t{}.k{}", thread, key);
      EXPECT_EQ(cache.get(name), reading("main." + name)) << name;
    }
  }
}

// A graph node under `key` with the lineage reading `relation`.
NodeLineage keyed(std::string id, const std::string& key, std::string_view relation) {
  NodeLineage made = node(std::move(id), "main.t_" + key, graph::NodeKind::Model, reading(relation));
  made.cache_key = key;
  return made;
}

// Entries a kept graph holds unchanged become shares of it; the others stay as they were, and
// shares of a graph given before become copies of their own when the next graph doesn't hold them.
TEST(MemoryCache, EntriesAreSharedWithTheGraphThatHoldsThem) {
  const MemoryCache cache;
  cache.put("same", reading("main.a"));
  cache.put("changed", reading("main.b"));  // the graph's node under it holds other lineage
  cache.put("absent", reading("main.c"));
  auto first = std::make_shared<const graph::ColumnGraph>(graph_of(
      {keyed("model.p.same", "same", "main.a"), keyed("model.p.changed", "changed", "main.other")}));
  const long alone = first.use_count();
  cache.share_with(first);
  // The cache keeps the graph itself and one share for the one entry it now takes from it.
  EXPECT_EQ(first.use_count(), alone + 2);
  EXPECT_EQ(cache.get("same"), reading("main.a"));
  EXPECT_EQ(cache.get("changed"), reading("main.b"));
  EXPECT_EQ(cache.get("absent"), reading("main.c"));

  // The next graph holds "absent" but not "same": "same" is copied out and the first graph goes.
  auto second = std::make_shared<const graph::ColumnGraph>(graph_of({keyed("model.p.absent", "absent", "main.c")}));
  cache.share_with(second);
  EXPECT_EQ(first.use_count(), alone);
  EXPECT_EQ(second.use_count(), alone + 2);
  first.reset();
  EXPECT_EQ(cache.get("same"), reading("main.a"));
  EXPECT_EQ(cache.get("changed"), reading("main.b"));
  EXPECT_EQ(cache.get("absent"), reading("main.c"));

  // A later put replaces a share like any entry; none given lets every graph go.
  cache.put("absent", reading("main.d"));
  EXPECT_EQ(cache.get("absent"), reading("main.d"));
  cache.share_with(nullptr);
  EXPECT_EQ(second.use_count(), alone);
  EXPECT_EQ(cache.get("same"), reading("main.a"));
}

}  // namespace
}  // namespace nuv_lineage::cache
