#include "commands/serve/catalog.hpp"
#include "state_support.hpp"

#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include <gtest/gtest.h>

namespace {

using nuv_cli::commands::serve_catalog::last_builds;
using nuv_web::catalog::LastBuild;
using nuv_web::catalog::LastBuilds;
using nuv_web::catalog::LastTest;
using nuv_sdk::contracts::state_store::SnapshotSummary;
using nuv_core::state::NodeState;
using nuv_core::state::StateSnapshot;
using nuv_core::state::TestRecord;
using nuv_core::state::Timestamp;

Timestamp at(std::int64_t seconds) {
  return *Timestamp::from_seconds(seconds);
}

NodeState built(std::string run_id, std::int64_t seconds, std::optional<TestRecord> tested = std::nullopt) {
  NodeState state;
  state.run_id = std::move(run_id);
  state.built_at = at(seconds);
  state.tested = std::move(tested);
  return state;
}

TEST(LastBuilds, OneEntryPerRecordedNodeInIdOrder) {
  const auto manifest = state_support::manifest_of(
      state_support::model("model.shop.a") + "," + state_support::model("model.shop.b") + "," +
          state_support::model("model.shop.c") + "," + state_support::not_null_test("test.shop.nn_a", "model.shop.a") +
          "," + state_support::not_null_test("test.shop.nn_b", "model.shop.b"),
      "", state_support::k_test_macros);
  const nuv_provider_dbt::fingerprint::FingerprintIndex index(manifest);
  const std::string current = index.checks_digest("model.shop.a")->digest;

  StateSnapshot head;
  head.nodes.emplace("model.shop.b", built("r2", 20, TestRecord{"t2", at(21), std::string("an older digest")}));
  head.nodes.emplace("model.shop.a", built("r1", 10, TestRecord{"t1", at(11), current}));
  head.nodes.emplace("model.shop.c", built("r3", 30, TestRecord{"t3", at(31), std::nullopt}));
  head.nodes.emplace("model.shop.gone", built("r4", 40));
  // The history names the snapshots of r1 and r3 only.
  const std::vector<SnapshotSummary> history = {{{7}, std::nullopt, at(10), "r1", 3}, {{9}, {{7}}, at(30), "r3", 3}};

  const LastBuilds want = {
      {"model.shop.a", LastBuild{7, "r1", at(10), LastTest{"t1", at(11), current, true}}},
      {"model.shop.b", LastBuild{std::nullopt, "r2", at(20), LastTest{"t2", at(21), std::string("an older digest"), false}}},
      {"model.shop.c", LastBuild{9, "r3", at(30), LastTest{"t3", at(31), std::nullopt, false}}},
      {"model.shop.gone", LastBuild{std::nullopt, "r4", at(40), std::nullopt}},
  };
  EXPECT_EQ(last_builds(&head, history, manifest), want);
  EXPECT_TRUE(last_builds(nullptr, history, manifest).empty());
}

}  // namespace
