// Held snapshots give back exactly what the store gave, and keep once what consecutive snapshots
// repeat.

#include <nuv_web/dashboard/held.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_web::dashboard::state {
namespace {

namespace cs = nuv_core::state;

cs::Timestamp at(std::int64_t seconds) { return *cs::Timestamp::from_seconds(seconds); }

cs::NodeState node(const std::string& run, const std::string& code) {
  cs::NodeState state;
  state.fingerprint = cs::Fingerprint::from_digests({{"code", code}, {"scheme", "dbt/2"}});
  state.fingerprint.cosmetic = {{"description", code + "-d"}};
  state.built_at = at(1'700'000'000);
  state.run_id = run;
  return state;
}

// One snapshot with every part a node or snapshot may carry.
cs::StateSnapshot everything() {
  cs::StateSnapshot snapshot;
  snapshot.schema_version = cs::k_marked_snapshot_schema_version;
  snapshot.parent = cs::SnapshotId{4};
  snapshot.created_at = at(1'700'000'100);
  snapshot.run_id = "run-long-enough-to-leave-the-small-buffer";
  snapshot.target = cs::TargetIdentity{.name = "dev", .profile = "shop", .kind = "duckdb", .location = "x.db"};
  cs::NodeState built = node(snapshot.run_id, "1");
  built.inputs = {{"source.shop.raw.orders", cs::DataVersion{"v7", cs::Exactness::Exact, "max_loaded_at"}},
                  {"source.shop.raw.payments", std::nullopt}};
  built.parents = {{"model.shop.a", "run-a"}, {"seed.shop.b", "run-b"}};
  built.tested = cs::TestRecord{"run-t", at(1'700'000'050), std::string(64, 'c')};
  built.checks_failed_in = "run-f";
  snapshot.nodes.emplace("model.shop.built", std::move(built));
  snapshot.nodes.emplace("model.shop.a", node("run-a", "2"));
  snapshot.nodes.emplace("seed.shop.b", node("run-b", "3"));
  cs::SourceState source;
  source.version = cs::DataVersion{"v7", cs::Exactness::Exact, "max_loaded_at"};
  source.observed_at = at(1'700'000'000);
  source.tested = cs::TestRecord{"run-t", at(1'700'000'001)};
  snapshot.sources.emplace("source.shop.raw.orders", std::move(source));
  return snapshot;
}

TEST(HeldSnapshot, GivesBackTheSnapshotAndEachNodeAsRead) {
  cs::StateSnapshot bare;
  bare.created_at = at(1);
  std::vector<cs::StateSnapshot> cases = {everything(), bare};
  cs::StateSnapshot one_node;
  one_node.run_id = "r";
  one_node.nodes.emplace("m", cs::NodeState{});
  cases.push_back(one_node);
  for (const cs::StateSnapshot& snapshot : cases) {
    const auto held = HeldSnapshot::hold(cs::SnapshotId{5}, snapshot, std::make_shared<TextPool>(), nullptr);
    EXPECT_EQ(held->id, cs::SnapshotId{5});
    EXPECT_EQ(held->full(), snapshot) << snapshot.run_id;
    ASSERT_EQ(held->nodes.size(), snapshot.nodes.size());
    for (const auto& [id, state] : snapshot.nodes) {
      const HeldNode* found = held->find(id);
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ(*found->id, id);
      EXPECT_EQ(found->state(), state) << id;
    }
    EXPECT_EQ(held->find("model.shop.none"), nullptr);
    EXPECT_EQ(held->find(""), nullptr);
  }
}

TEST(HeldSnapshot, SharesWhatTheSnapshotBesideItHolds) {
  const cs::StateSnapshot older = everything();
  cs::StateSnapshot newer = everything();
  newer.parent = cs::SnapshotId{5};
  newer.run_id = "run-newer";
  newer.nodes.at("model.shop.a") = node("run-newer", "2");   // built again from the same code
  newer.nodes.at("seed.shop.b") = node("run-newer", "3b");   // built again from new code
  newer.nodes.at("model.shop.built").parents.at("model.shop.a") = "run-newer";
  newer.nodes.emplace("model.shop.new", node("run-newer", "9"));

  const HeldList held = hold_all({{cs::SnapshotId{6}, newer}, {cs::SnapshotId{5}, older}});
  ASSERT_EQ(held.size(), 2U);
  EXPECT_EQ(held[0]->full(), newer);
  EXPECT_EQ(held[1]->full(), older);
  EXPECT_EQ(held[0]->pool, held[1]->pool);
  const auto pair = [&](std::string_view id) { return std::pair{held[0]->find(id), held[1]->find(id)}; };

  const auto [a_new, a_old] = pair("model.shop.a");
  EXPECT_EQ(a_new->fingerprint, a_old->fingerprint);
  EXPECT_EQ(a_new->id, a_old->id);
  EXPECT_NE(a_new->run_id, a_old->run_id);
  const auto [b_new, b_old] = pair("seed.shop.b");
  EXPECT_NE(b_new->fingerprint, b_old->fingerprint);
  const auto [built_new, built_old] = pair("model.shop.built");
  EXPECT_EQ(built_new->fingerprint, built_old->fingerprint);
  EXPECT_EQ(built_new->inputs, built_old->inputs);
  EXPECT_EQ(built_new->tested, built_old->tested);
  EXPECT_NE(built_new->parents, built_old->parents);
  EXPECT_EQ(built_new->checks_failed_in, built_old->checks_failed_in);
  EXPECT_EQ(held[0]->sources, held[1]->sources);
  EXPECT_EQ(held[1]->find("model.shop.new"), nullptr);

  // A snapshot of another pool shares nothing, and still gives back what it read.
  const auto apart = HeldSnapshot::hold(cs::SnapshotId{6}, newer, std::make_shared<TextPool>(), held[1].get());
  EXPECT_NE(apart->find("model.shop.a")->fingerprint, a_old->fingerprint);
  EXPECT_EQ(apart->full(), newer);
}

TEST(TextPool, KeepsEachTextOnce) {
  TextPool pool;
  const std::string* first = pool.intern("model.shop.orders_with_a_long_name");
  EXPECT_EQ(pool.intern(std::string("model.shop.orders_with_a_long_name")), first);
  EXPECT_NE(pool.intern("model.shop.other"), first);
  EXPECT_EQ(*first, "model.shop.orders_with_a_long_name");
  EXPECT_EQ(pool.size(), 2U);
}

}  // namespace
}  // namespace nuv_web::dashboard::state
