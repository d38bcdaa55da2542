// The dashboard's read of the state database against the store's own reader: every snapshot it
// holds, every node of it and the head are what `get` and `latest` give, on generated histories
// and on histories recorded from the shared fixtures' manifests; the head is the held snapshot of
// its id; and a pool that served many reloads is left for a new one.

#include <nuv_cli/commands/serve/dashboard.hpp>
#include <nuv_cli/commands/state/planner_input.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_state/recorder.hpp>

#include <nuv_store_sqlite/store.hpp>

#include <gtest/gtest.h>

#include <nuv_testing/fixtures.hpp>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace nuv_cli::commands::serve_dashboard {
namespace {

namespace fs = std::filesystem;
namespace cs = nuv_core::state;
using nuv_sdk::contracts::state_store::StateScope;
using nuv_store_sqlite::SqliteStateStore;

cs::Timestamp seconds(std::int64_t value) {
  return *cs::Timestamp::from_seconds(value);
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Commits the snapshots in order, each on top of the one before.
void commit_all(const fs::path& db, const StateScope& scope, std::vector<cs::StateSnapshot> snapshots) {
  auto store = SqliteStateStore::open(db);
  ASSERT_TRUE(store.has_value());
  auto head = store->latest(scope);
  ASSERT_TRUE(head.has_value());
  std::optional<cs::SnapshotId> parent = *head ? std::optional((*head)->id) : std::nullopt;
  for (cs::StateSnapshot& snapshot : snapshots) {
    snapshot.parent = parent;
    auto id = store->commit(scope, snapshot);
    ASSERT_TRUE(id.has_value()) << nuv_sdk::error::to_string(id.error());
    parent = *id;
  }
  std::move(*store).close();
}

// Every snapshot read, each of its nodes and the head, against the store's own reader.
void expect_read_as_stored(const fs::path& db, const StateScope& scope, const DashboardState& read,
                           const std::string& label) {
  auto store = SqliteStateStore::open_existing(db, nuv_store_sqlite::Reading::Read);
  ASSERT_TRUE(store.has_value());
  auto listed = store->history(scope, 51);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(read.snapshots.size(), listed->size()) << label;
  for (std::size_t index = 0; index < read.snapshots.size(); ++index) {
    const nuv_web::dashboard::state::HeldSnapshot& held = *read.snapshots[index];
    auto got = store->get(scope, (*listed)[index].id);
    ASSERT_TRUE(got.has_value() && got->has_value()) << label;
    const cs::StateSnapshot& stored = (*got)->snapshot;
    EXPECT_EQ(held.id, (*got)->id) << label;
    EXPECT_EQ(held.full(), stored) << label << " " << index;
    ASSERT_EQ(held.nodes().size(), stored.nodes.size()) << label;
    for (const auto& [id, state] : stored.nodes) {
      const auto node = held.find(id);
      ASSERT_TRUE(node.has_value()) << label << " " << id;
      EXPECT_EQ(node->state(), state) << label << " " << index << " " << id;
    }
  }
  auto latest = store->latest(scope);
  ASSERT_TRUE(latest.has_value());
  ASSERT_EQ(read.head.has_value(), latest->has_value()) << label;
  if (read.head) {
    EXPECT_EQ(read.head->id, (*latest)->id) << label;
    EXPECT_EQ(read.head->stored(), **latest) << label;
  }
  std::move(*store).close();
}

// A history as runs make it: each run rebuilds some nodes (some from new code) and keeps the
// others, adds and drops a few; parents carry the run of their build, so kept nodes name parents
// of older runs; tests, failed-check marks, inputs, sources and targets come and go.
std::vector<cs::StateSnapshot> made_history(std::uint32_t seed, std::size_t runs, std::size_t nodes) {
  std::mt19937 random(seed);
  const auto chance = [&](unsigned percent) { return random() % 100 < percent; };
  std::vector<cs::StateSnapshot> history;
  cs::StateSnapshot state;
  std::vector<int> code(nodes, 0);
  for (std::size_t run = 0; run < runs; ++run) {
    cs::StateSnapshot next = state;
    next.run_id = "run-" + std::to_string(seed) + "-" + std::to_string(run);
    next.created_at = seconds(1'700'000'000 + static_cast<std::int64_t>(run) * 60);
    next.target = chance(80) ? std::optional(cs::TargetIdentity{.name = "dev", .kind = "duckdb"}) : std::nullopt;
    for (std::size_t index = 0; index < nodes; ++index) {
      const std::string id = "model.shop.m" + std::to_string(index);
      if (chance(4)) {
        next.nodes.erase(id);
        continue;
      }
      if (next.nodes.contains(id) && !chance(50)) {
        if (chance(8)) next.nodes.at(id).checks_failed_in = next.run_id;
        continue;
      }
      if (chance(25)) ++code[index];
      cs::NodeState node;
      node.fingerprint = cs::Fingerprint::from_digests({{"code", std::to_string(code[index])}, {"scheme", "dbt/2"}});
      if (chance(50)) node.fingerprint.cosmetic = {{"description", std::to_string(code[index] % 3)}};
      node.built_at = seconds(1'700'000'000 + static_cast<std::int64_t>(run * 60 + index));
      node.run_id = next.run_id;
      for (std::size_t parent = index / 2; parent < index; parent += 1 + index % 3) {
        const auto found = next.nodes.find("model.shop.m" + std::to_string(parent));
        if (found != next.nodes.end()) node.parents.emplace(found->first, found->second.run_id);
      }
      if (index % 5 == 0) {
        node.inputs.emplace(
            "source.shop.raw.orders",
            chance(50) ? std::optional(cs::DataVersion{std::to_string(run / 4), cs::Exactness::Exact, "max_loaded_at"})
                       : std::nullopt);
      }
      if (chance(40)) node.tested = cs::TestRecord{next.run_id, node.built_at, std::string(64, 'c')};
      next.nodes.insert_or_assign(id, std::move(node));
    }
    if (chance(30)) {
      next.sources.insert_or_assign(
          "source.shop.raw.orders",
          cs::SourceState{cs::DataVersion{std::to_string(run), cs::Exactness::Exact, "freshness"}, next.created_at,
                          cs::TestRecord{next.run_id, next.created_at}});
    }
    next.schema_version = next.needed_version();
    history.push_back(next);
    state = std::move(next);
  }
  return history;
}

TEST(ReadState, HoldsWhatTheStoreGivesOnGeneratedHistories) {
  const fs::path dir = fresh_dir("nuv-read-state-generated");
  const auto scope = *StateScope::create("shop", "dev");
  const auto other = *StateScope::create("shop", "prod");
  struct Case {
    std::uint32_t seed;
    std::size_t runs;
    std::size_t nodes;
  };
  for (const Case& each : {Case{1, 3, 40}, Case{2, 56, 24}, Case{3, 20, 1}}) {
    const std::string label = "seed " + std::to_string(each.seed);
    const fs::path db = dir / (std::to_string(each.seed) + ".db");
    commit_all(db, other, made_history(each.seed + 100, 2, 5));
    commit_all(db, scope, made_history(each.seed, each.runs, each.nodes));
    auto read = read_state(db, scope);
    ASSERT_TRUE(read.has_value()) << read.error();
    expect_read_as_stored(db, scope, *read, label);
    // The head is the newest snapshot, and the one held for it.
    ASSERT_TRUE(read->head.has_value());
    EXPECT_EQ(read->head->held, read->snapshots.front()) << label;
    EXPECT_EQ(read->head->decoded, nullptr) << label;
  }
  fs::remove_all(dir);
}

// Sets the scope's head in the database as no store operation would.
void set_head(const fs::path& db, const StateScope& scope, std::int64_t id) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  const std::string sql =
      "UPDATE heads SET snapshot_id = " + std::to_string(id) + " WHERE scope = '" + scope.text() + "'";
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
}

// A head that isn't the newest snapshot is the held snapshot of its id; one older than every
// snapshot held is decoded on its own, as `latest` gives it.
TEST(ReadState, TheHeadIsTheHeldSnapshotOfItsIdOrDecoded) {
  const fs::path dir = fresh_dir("nuv-read-state-head");
  const fs::path db = dir / "state.db";
  const auto scope = *StateScope::create("shop", "dev");
  commit_all(db, scope, made_history(7, 54, 12));
  for (const std::int64_t head : {50, 2}) {
    set_head(db, scope, head);
    auto read = read_state(db, scope);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->head.has_value());
    EXPECT_EQ(read->head->id, cs::SnapshotId{static_cast<std::uint64_t>(head)});
    if (head == 50) {
      ASSERT_NE(read->head->held, nullptr);
      EXPECT_EQ(read->head->held->id, read->head->id);
      EXPECT_EQ(read->head->decoded, nullptr);
    } else {
      EXPECT_EQ(read->head->held, nullptr);
      ASSERT_NE(read->head->decoded, nullptr);
    }
    expect_read_as_stored(db, scope, *read, "head " + std::to_string(head));
  }
  fs::remove_all(dir);
}

// Over many reloads that each find one more snapshot, the read takes in only the new one, and
// once its pool has taken in twice the listing it holds what it keeps in a new pool: the old one
// goes with the last snapshot held in it, so a long-lived server doesn't keep the texts of every
// snapshot it ever read.
TEST(StateMemo, APoolThatTookInManySnapshotsIsLeftForANewOne) {
  const fs::path dir = fresh_dir("nuv-state-memo-pool");
  const fs::path db = dir / "state.db";
  const auto scope = *StateScope::create("shop", "dev");
  const std::vector<cs::StateSnapshot> history = made_history(11, 120, 3);
  const std::shared_ptr<StateMemo> memo = new_state_memo();
  std::vector<std::weak_ptr<nuv_web::dashboard::state::HeldPool>> pools;
  std::shared_ptr<const DashboardState> last;
  for (std::size_t index = 0; index < history.size(); ++index) {
    commit_all(db, scope, {history[index]});
    auto read = memo->read(db, scope);
    ASSERT_TRUE(read.has_value()) << read.error();
    last = read->state;
    const auto& pool = last->snapshots.front()->pool;
    for (const auto& snapshot : last->snapshots) EXPECT_EQ(snapshot->pool, pool) << index;
    EXPECT_LE(pool->snapshots_held(), 102U) << index;
    if (pools.empty() || pools.back().lock() != pool) pools.push_back(pool);
  }
  // 51 kept and moved, then 51 new: a pool a little more often than every 51 reloads.
  EXPECT_GE(pools.size(), 2U);
  EXPECT_LE(pools.size(), 4U);
  for (std::size_t index = 0; index + 1 < pools.size(); ++index) EXPECT_TRUE(pools[index].expired()) << index;
  auto fresh = read_state(db, scope);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  expect_read_as_stored(db, scope, *last, "after the reloads");
  ASSERT_EQ(last->snapshots.size(), fresh->snapshots.size());
  for (std::size_t index = 0; index < last->snapshots.size(); ++index) {
    EXPECT_EQ(last->snapshots[index]->full(), fresh->snapshots[index]->full()) << index;
  }
  fs::remove_all(dir);
}

using nuv_testing::fixture_manifests;

// Two runs recorded from every fixture manifest that reads, one on top of the other in one
// scope: the first builds everything (some nodes tested), the second fails every third node
// (which keeps its earlier build, its parents' runs older than its children's) and marks failed
// checks on some others.
TEST(ReadState, HoldsWhatTheStoreGivesOnTheFixturesRecordedRuns) {
  const std::vector<fs::path> manifests = fixture_manifests();
  if (manifests.empty()) GTEST_SKIP() << "NUV_FIXTURES is not set";
  const fs::path dir = fresh_dir("nuv-read-state-fixtures");
  const fs::path db = dir / "state.db";
  const auto scope = *StateScope::create("fixtures", "dev");
  std::optional<cs::StateSnapshot> head;
  cs::SnapshotId head_id{0};
  std::size_t recorded = 0;
  std::int64_t clock = 1'700'000'000;
  for (const fs::path& path : manifests) {
    auto manifest = nuv_provider_dbt::artifacts::Manifest::read(path);
    if (!manifest) continue;  // a schema the readers don't support
    const nuv_provider_dbt::fingerprint::FingerprintIndex fingerprints(*manifest);
    const nuv_state::Project project{
        state_plan::planner_nodes(*manifest, nuv_provider_dbt::state_config::resolve(manifest->nodes), fingerprints),
        state_plan::planner_sources(*manifest, fingerprints)};
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<nuv_state::recorder::NodeRun> runs;
      std::size_t index = 0;
      for (const nuv_state::Node& node : project.nodes) {
        nuv_state::recorder::NodeRun run{node.id, nuv_state::recorder::RunStatus::Succeeded, seconds(++clock)};
        if (pass == 1 && index % 3 == 0) run.status = nuv_state::recorder::RunStatus::Failed;
        run.checks_passed = index % 2 == 0 && !(pass == 1 && index % 5 == 1);
        run.checks_failed = pass == 1 && index % 5 == 1;
        runs.push_back(std::move(run));
        ++index;
      }
      const std::string run_id = path.parent_path().filename().string() + "-" + std::to_string(pass);
      cs::StateSnapshot snapshot = nuv_state::recorder::record(project, head_id, head ? &*head : nullptr, runs, run_id,
                                                               seconds(++clock), pass == 0)
                                       .snapshot;
      snapshot.schema_version = snapshot.needed_version();
      commit_all(db, scope, {snapshot});
      auto store = SqliteStateStore::open_existing(db, nuv_store_sqlite::Reading::Read);
      ASSERT_TRUE(store.has_value());
      auto latest = store->latest(scope);
      ASSERT_TRUE(latest.has_value() && latest->has_value());
      head_id = (*latest)->id;
      head = std::move((*latest)->snapshot);
      std::move(*store).close();
    }
    ++recorded;
  }
  EXPECT_GE(recorded, 10U);
  auto read = read_state(db, scope);
  ASSERT_TRUE(read.has_value()) << read.error();
  expect_read_as_stored(db, scope, *read, "fixtures");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nuv_cli::commands::serve_dashboard
