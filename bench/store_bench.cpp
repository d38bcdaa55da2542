// State store benchmark: commit and read back one snapshot of 20,000 nodes, then list a history of
// 1,000 (and 2,000) snapshots, and run the integrity check over them. Prints wall-clock figures;
// run a release build (`make bench`) with an optional directory argument for the database files.

#include <nuv_core/state/digest.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/snapshot_json.hpp>
#include <nuv_store_sqlite/store.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace nuv_core::state;
using nuv_sdk::contracts::state_store::StateScope;
using nuv_store_sqlite::SqliteStateStore;
using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

StateSnapshot make_snapshot(std::optional<SnapshotId> parent, std::size_t node_count, std::size_t run) {
  StateSnapshot snapshot;
  snapshot.parent = parent;
  snapshot.created_at = Timestamp::now();
  snapshot.run_id = fmt::format("run-{:08}", run);
  for (std::size_t index = 0; index < node_count; ++index) {
    NodeState node;
    DigestMap components;
    components.emplace("code", sha256_hex(fmt::format("code {}", index)));
    components.emplace("config", sha256_hex(fmt::format("config {}", index)));
    components.emplace("scheme", "dbt/2");
    node.fingerprint = Fingerprint::from_digests(std::move(components));
    node.fingerprint.cosmetic.emplace("sql", sha256_hex(fmt::format("sql {}", index)));
    node.built_at = snapshot.created_at;
    node.run_id = snapshot.run_id;
    node.inputs.emplace(fmt::format("source.shop.raw.table_{}", index % 50),
                        DataVersion{fmt::format("{}", index), Exactness::Exact, "delta_versions"});
    if (index > 0) node.parents.emplace(fmt::format("model.shop.model_{:05}", index - 1), snapshot.run_id);
    node.tested = TestRecord{snapshot.run_id, snapshot.created_at, sha256_hex(fmt::format("checks {}", index))};
    snapshot.nodes.emplace(fmt::format("model.shop.model_{:05}", index), std::move(node));
  }
  return snapshot;
}

int fail(const nuv_sdk::error::ProviderError& error) {
  fmt::print(stderr, "store_bench: {}\n", to_string(error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "nuv-store-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const StateScope scope = *StateScope::create("shop", "prod");

  // One big snapshot.
  {
    auto store = SqliteStateStore::open(dir / "big.db");
    if (!store) return fail(store.error());
    StateSnapshot big = make_snapshot(std::nullopt, 20'000, 0);
    auto start = Clock::now();
    std::string document = to_json(big);
    const double write_ms = millis_since(start);
    start = Clock::now();
    auto id = store->commit(scope, big);
    const double commit_ms = millis_since(start);
    if (!id) return fail(id.error());
    start = Clock::now();
    auto back = store->latest(scope);
    const double latest_ms = millis_since(start);
    if (!back) return fail(back.error());
    start = Clock::now();
    auto parsed = read_snapshot(document);
    const double parse_ms = millis_since(start);
    if (!parsed || !back->has_value() || (*back)->snapshot != big) {
      fmt::print(stderr, "store_bench: the snapshot did not read back equal\n");
      return 1;
    }
    fmt::print("20,000-node snapshot: document {:.1f} MB, written in {:.1f} ms, parsed in {:.1f} ms\n",
               static_cast<double>(document.size()) / 1e6, write_ms, parse_ms);
    fmt::print("  commit (serialize + insert + head move): {:.1f} ms\n", commit_ms);
    fmt::print("  latest (select + decode + version check): {:.1f} ms\n", latest_ms);
  }

  // Long histories, to show that listing grows linearly.
  for (std::size_t count : {1'000u, 2'000u}) {
    const std::filesystem::path file = dir / fmt::format("history-{}.db", count);
    auto store = SqliteStateStore::open(file);
    if (!store) return fail(store.error());
    std::optional<SnapshotId> parent;
    auto start = Clock::now();
    for (std::size_t run = 0; run < count; ++run) {
      auto id = store->commit(scope, make_snapshot(parent, 20, run));
      if (!id) return fail(id.error());
      parent = *id;
    }
    const double commits_ms = millis_since(start);
    start = Clock::now();
    auto listed = store->history(scope, count);
    const double history_ms = millis_since(start);
    if (!listed || listed->size() != count) {
      fmt::print(stderr, "store_bench: history came back short\n");
      return 1;
    }
    start = Clock::now();
    auto report = store->check();
    const double check_ms = millis_since(start);
    if (!report) return fail(report.error());
    fmt::print(
        "{} snapshots of 20 nodes: {} commits in {:.0f} ms ({:.2f} ms each); history of {} in {:.2f} ms; "
        "check in {:.0f} ms ({} problems)\n",
        count, count, commits_ms, commits_ms / static_cast<double>(count), count, history_ms, check_ms,
        report->problems.size());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
