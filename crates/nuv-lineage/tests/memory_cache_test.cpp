#include <nuv_lineage/cache/lineage_cache.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nuv_lineage::cache
