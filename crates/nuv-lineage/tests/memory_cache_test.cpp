#include <nuv_lineage/cache/lineage_cache.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace nuv_lineage::cache {
namespace {

using namespace lineage_test;

QueryLineage reading(std::string_view relation) { return query({out("id", {{col(relation, "id"), k_identity}})}, {}, {rel(relation)}); }

// A share of a new lineage reading `relation`, as the build stores it.
std::shared_ptr<const QueryLineage> stored(std::string_view relation) { return shared(reading(relation)); }

TEST(MemoryCache, NewCacheHoldsNothing) {
  const MemoryCache cache;
  EXPECT_EQ(cache.get("k"), nullptr);
  EXPECT_EQ(cache.get(""), nullptr);
}

TEST(MemoryCache, LaterPutReplacesTheEarlier) {
  const MemoryCache cache;
  cache.put("k", stored("main.a"));
  cache.put("k", stored("main.b"));
  ASSERT_NE(cache.get("k"), nullptr);
  EXPECT_EQ(*cache.get("k"), reading("main.b"));
  EXPECT_EQ(cache.get("K"), nullptr);  // keys are whole texts, byte for byte
}

// What `get` hands out is a share of the one stored value, which no holder can change: a holder
// that wants another value makes its own, and a later put leaves what a holder has as it was.
TEST(MemoryCache, WhatGetReturnedIsTheStoredValueAndStaysIt) {
  const MemoryCache cache;
  cache.put("k", stored("main.a"));
  const std::shared_ptr<const QueryLineage> held = cache.get("k");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(cache.get("k"), held);
  QueryLineage changed = *held;
  changed.outputs.front().name = "changed";
  changed.relations_read.clear();
  EXPECT_EQ(*cache.get("k"), reading("main.a"));
  cache.put("k", stored("main.b"));
  EXPECT_EQ(*held, reading("main.a"));
  EXPECT_EQ(*cache.get("k"), reading("main.b"));
}

TEST(MemoryCache, PutsFromManyThreadsAreAllStored) {
  const MemoryCache cache;
  constexpr int k_threads = 8;
  constexpr int k_keys_each = 200;
  auto holds = [&cache](const std::string& name) {
    const std::shared_ptr<const QueryLineage> found = cache.get(name);
    return found != nullptr && *found == reading("main." + name);
  };
  std::vector<std::thread> threads;
  for (int thread = 0; thread < k_threads; ++thread) {
    threads.emplace_back([&cache, &holds, thread] {
      for (int key = 0; key < k_keys_each; ++key) {
        const std::string name = fmt::format("t{}.k{}", thread, key);
        cache.put(name, stored("main." + name));
        // Readers run beside the writers: a key read back is the one put.
        EXPECT_TRUE(holds(name)) << name;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int thread = 0; thread < k_threads; ++thread) {
    for (int key = 0; key < k_keys_each; ++key) {
      const std::string name = fmt::format("t{}.k{}", thread, key);
      EXPECT_TRUE(holds(name)) << name;
    }
  }
}

}  // namespace
}  // namespace nuv_lineage::cache
