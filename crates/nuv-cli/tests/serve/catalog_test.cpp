#include "commands/serve/catalog.hpp"
#include "state_support.hpp"

#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include <gtest/gtest.h>

namespace {

using nuv_cli::commands::serve_catalog::last_builds;
using nuv_cli::commands::serve_catalog::LastBuild;
using nuv_cli::commands::serve_catalog::LastTest;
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
  const std::vector<std::string> catalog = {"model.shop.c", "model.shop.a", "model.shop.b"};

  const std::vector<LastBuild> want = {
      {"model.shop.a", 1, "r1", at(10), LastTest{"t1", at(11), current, true}},
      {"model.shop.b", 2, "r2", at(20), LastTest{"t2", at(21), std::string("an older digest"), false}},
      {"model.shop.c", 0, "r3", at(30), LastTest{"t3", at(31), std::nullopt, false}},
      {"model.shop.gone", std::nullopt, "r4", at(40), std::nullopt},
  };
  EXPECT_EQ(last_builds(&head, catalog, manifest), want);
  EXPECT_TRUE(last_builds(nullptr, catalog, manifest).empty());
}

}  // namespace
