/*
 * Checks how recorded builds, column types and dbt artifacts become the data behind the catalog
 * pages. The first two cases work on values made in memory: a manifest with a state snapshot for
 * last_builds, and a small type map for the lookup that ignores case. The last one reads a real
 * project's artifacts from disk, passes them through catalog() into a dashboard snapshot, and
 * looks at one model both as a struct and as JSON. It is skipped where the fixtures are absent,
 * and the cases share no state.
 */
#include "commands/serve/catalog.hpp"
#include "state_support.hpp"

#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/server/server.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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

// Unwraps without a check, so seconds must be a value from_seconds accepts.
Timestamp at(std::int64_t seconds) {
  return *Timestamp::from_seconds(seconds);
}

// Leaving out tested gives a node that was built but has no test record.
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
  // Taken from the index rather than written out, so that the record for model a matches whatever
  // digest this manifest yields.
  const std::string current = index.checks_digest("model.shop.a")->digest;

  StateSnapshot head;
  // Each node is a different case: b was tested under another digest, a under the current one, c
  // without any digest, and gone is not in the manifest and has no test record.
  head.nodes.emplace("model.shop.b", built("r2", 20, TestRecord{"t2", at(21), std::string("an older digest")}));
  head.nodes.emplace("model.shop.a", built("r1", 10, TestRecord{"t1", at(11), current}));
  head.nodes.emplace("model.shop.c", built("r3", 30, TestRecord{"t3", at(31), std::nullopt}));
  head.nodes.emplace("model.shop.gone", built("r4", 40));
  // The history names the snapshots of r1 and r3 only.
  const std::vector<SnapshotSummary> history = {{{7}, std::nullopt, at(10), "r1", 3}, {{9}, {{7}}, at(30), "r3", 3}};

  // The snapshot number comes from the history entry with the same run id: r1 gives 7 and r3 gives
  // 9, while r2 and r4 have no entry and stay empty. The last flag of a test is true for a alone,
  // whose digest equals the current one; a missing digest counts as false. A node that left the
  // manifest keeps its entry.
  const LastBuilds want = {
      {"model.shop.a", LastBuild{7, "r1", at(10), LastTest{"t1", at(11), current, true}}},
      {"model.shop.b", LastBuild{std::nullopt, "r2", at(20), LastTest{"t2", at(21), std::string("an older digest"), false}}},
      {"model.shop.c", LastBuild{9, "r3", at(30), LastTest{"t3", at(31), std::nullopt, false}}},
      {"model.shop.gone", LastBuild{std::nullopt, "r4", at(40), std::nullopt}},
  };
  EXPECT_EQ(last_builds(&head, history, manifest), want);
  // Without a head there are no entries, even though the history still names runs.
  EXPECT_TRUE(last_builds(nullptr, history, manifest).empty());
}

TEST(CatalogLookup, IgnoringCaseTakesTheFirstInKeyOrder) {
  namespace sc = nuv_cli::commands::serve_catalog;
  // The entries are assigned directly and nothing sorts them here, so they have to be written in
  // key order.
  nuv_provider_dbt::SortedMap<std::string> types;
  // "AMOUNT" sorts before "Amount" bytewise, so it is the one found ignoring case.
  types.entries = {{"AMOUNT", "second"}, {"Amount", "first"}, {"id", "int"}};
  const sc::FoldedIndex index = sc::folded_index(types);
  const std::string exact = "exact";
  // A null exact means that no column matched by its exact name.
  struct Case {
    const std::string* exact;
    std::string name;
    std::optional<std::string> want;
  };
  // An exact match wins over the index, which would give "second" for the same name. "ID" finds
  // "id", so the name asked for is folded as well as the keys.
  const std::vector<Case> cases = {
      {&exact, "amount", "exact"},
      {nullptr, "amount", "second"},
      {nullptr, "ID", "int"},
      {nullptr, "missing", std::nullopt},
  };
  for (const Case& item : cases) EXPECT_EQ(sc::lookup_ignoring_case(item.exact, index, item.name), item.want) << item.name;
}

TEST(CatalogFixtures, JaffleShopOrdersListsItsUnitTest) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  // A path can't be built from a null pointer, so an unset variable becomes an empty string here
  // and is tested below.
  const std::filesystem::path dir =
      std::filesystem::path(fixtures == nullptr ? "" : fixtures) / "jaffle-shop-multiversion/v12-dbt1.12.0";
  if (fixtures == nullptr || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "NUV_FIXTURES is not set";
  auto manifest = nuv_provider_dbt::artifacts::Manifest::read(dir / "manifest.json");
  ASSERT_TRUE(manifest.has_value());
  // The error side of the choice carries the reason why there are no links.
  const nuv_cli::commands::relation_links::LinkerChoice no_links =
      std::unexpected(nuv_sdk::contracts::relation_link::NoRelationLink{
          nuv_sdk::contracts::relation_link::NoLinks{"duckdb"}});
  // Not const, because it is moved into the dashboard below.
  nuv_web::catalog::CatalogInput input = nuv_cli::commands::serve_catalog::catalog(*manifest, dir, {}, no_links);
  ASSERT_TRUE(input.warehouse_as_of.has_value());  // catalog.json was read
  const auto snapshot =
      nuv_web::server::Snapshot({}, "target", nuv_lineage::graph::ColumnGraph::from_nodes({}))
          .with_dashboard(nuv_web::dashboard::Dashboard("jaffle_shop", "dev").with_catalog(std::move(input)));
  // A fixed time keeps the result independent of the clock.
  const auto orders = snapshot.dashboard().model_at(snapshot, "model.jaffle_shop.orders", true, at(1'700'000'000));
  ASSERT_TRUE(orders.has_value());
  const auto unit = std::find_if(orders->tests.begin(), orders->tests.end(), [](const auto& test) {
    return test.id == "unit_test.jaffle_shop.orders.test_order_items_compute_to_bools_correctly";
  });
  // Has to stop the test here, since the lines below dereference the iterator.
  ASSERT_NE(unit, orders->tests.end());
  EXPECT_EQ(unit->kind, nuv_web::catalog::TestKind::Unit);
  EXPECT_EQ(unit->name, "test_order_items_compute_to_bools_correctly");
  // The unit test belongs to the model as a whole, so its column is null.
  EXPECT_NE(nuv_web::catalog::to_json(*orders).find(
                R"({"id":"unit_test.jaffle_shop.orders.test_order_items_compute_to_bools_correctly",)"
                R"("name":"test_order_items_compute_to_bools_correctly","column":null,"kind":"unit")"),
            std::string::npos);
  // Its warehouse columns carry catalog.json's types and time; its layer is its first folder.
  EXPECT_EQ(orders->layer, "marts");
  ASSERT_FALSE(orders->columns.empty());
  EXPECT_EQ(orders->columns.front().type_source, nuv_web::catalog::TypeSource::Warehouse);
  EXPECT_TRUE(orders->columns.front().type_as_of.has_value());
}

}  // namespace
