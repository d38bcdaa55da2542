// State store benchmark: for snapshots of 5,000, 20,000 and 40,000 nodes, commits a chain of them
// and reads the head back, reporting the median of each step; then lists a history of 1,000 (and
// 2,000) small snapshots and runs the integrity check over them. Prints wall-clock figures; run a
// release build (`make bench`).
//
//   store_bench [--rounds N] [--nodes N[,N...]] [--no-history] [--keep] [DIR]
//   store_bench --latest DB
//   store_bench --commit DB
//
// DIR holds the database files (default: a directory under the system's temporary directory);
// --keep leaves them there. --latest opens one such database and reads its head once, as a state
// command does when it starts: run it under bench/compare.py for fresh-process figures. --commit
// reads the head the same way and then commits it again on top of itself, as a state command that
// records a run does; each such run adds one snapshot to the database.

#include <nuv_core/state/digest.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/snapshot_json.hpp>
#include <nuv_store_sqlite/store.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace nuv_core::state;
using nuv_sdk::contracts::state_store::StateScope;
using nuv_store_sqlite::SqliteStateStore;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_usage =
    "usage: store_bench [--rounds N] [--nodes N[,N...]] [--no-history] [--keep] [DIR]\n"
    "       store_bench --latest DB\n"
    "       store_bench --commit DB\n"
    "Commits snapshots of each node count (default 5000,20000,40000) N times (default 5) on top of\n"
    "one another and reads the head back as often, printing medians; then times a long history.\n"
    "--keep leaves the databases in DIR; --latest reads the head of one of them once, in a fresh\n"
    "process as a state command does; --commit reads it and commits it again on top of itself.\n";

// Clock is the steady clock, so a change to the system time during a run can't distort a figure.
// The result keeps fractions of a millisecond.
double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy to sort, so the caller's samples keep their order. The list must not be
// empty; main keeps rounds at 1 or more for that reason. With an even count the upper of the two
// middle values is returned, not their mean: of 4 samples, the third smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Builds the same nodes for the same count each time: digests depend on the index alone, and only
// the parent, the timestamps and the run id vary between calls.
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
    // The remainder limits the snapshot to 50 distinct sources: nodes 0, 50 and 100 all read
    // table_0, each recording its own index as the version.
    node.inputs.emplace(fmt::format("source.shop.raw.table_{}", index % 50),
                        DataVersion{fmt::format("{}", index), Exactness::Exact, "delta_versions"});
    // The nodes form one long chain: node 3 names model_00002 as its parent, and node 0 has none.
    if (index > 0) node.parents.emplace(fmt::format("model.shop.model_{:05}", index - 1), snapshot.run_id);
    node.tested = TestRecord{snapshot.run_id, snapshot.created_at, sha256_hex(fmt::format("checks {}", index))};
    // The node is moved into the map, so it has to be complete by this point.
    snapshot.nodes.emplace(fmt::format("model.shop.model_{:05}", index), std::move(node));
  }
  return snapshot;
}

int fail(const nuv_sdk::error::ProviderError& error) {
  fmt::print(stderr, "store_bench: {}\n", to_string(error));
  return 1;
}

// Times four steps per round and stops with 1 at the first error or mismatch. Each timer is read
// before its result is checked, so the comparisons don't count towards the figures.
int big_snapshots(const std::filesystem::path& dir, const StateScope& scope, std::size_t nodes, int rounds) {
  auto store = SqliteStateStore::open(dir / fmt::format("big-{}.db", nodes));
  if (!store) return fail(store.error());
  StateSnapshot snapshot = make_snapshot(std::nullopt, nodes, 0);
  std::vector<double> write_ms, parse_ms, commit_ms, latest_ms;
  std::size_t document_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    // Writing and parsing the document are timed here on their own, outside the store. The shares
    // printed beside commit and latest come from these separate runs.
    const std::string document = to_json(snapshot);
    write_ms.push_back(millis_since(start));
    document_bytes = document.size();
    start = Clock::now();
    auto parsed = read_snapshot(document);
    parse_ms.push_back(millis_since(start));
    if (!parsed || *parsed != snapshot) {
      fmt::print(stderr, "store_bench: the document did not read back equal\n");
      return 1;
    }
    start = Clock::now();
    auto id = store->commit(scope, snapshot);
    commit_ms.push_back(millis_since(start));
    if (!id) return fail(id.error());
    start = Clock::now();
    auto back = store->latest(scope);
    latest_ms.push_back(millis_since(start));
    if (!back) return fail(back.error());
    // The outer result holds an optional, so the error is ruled out first, then a missing head,
    // and only then is the snapshot compared.
    if (!back->has_value() || (*back)->snapshot != snapshot) {
      fmt::print(stderr, "store_bench: the head did not read back equal\n");
      return 1;
    }
    // The next round commits on top of this one, which makes a chain. Only the parent and the
    // snapshot's run id change; the nodes keep the run id they were built with, run-00000000.
    snapshot.parent = *id;
    snapshot.run_id = fmt::format("run-{:08}", round + 1);
  }
  fmt::print(
      "{:>6} nodes, document {:5.1f} MB: commit {:6.1f} ms, latest {:6.1f} ms "
      "(of which writing the document {:5.1f} ms, reading it {:5.1f} ms); medians of {}\n",
      nodes, static_cast<double>(document_bytes) / 1e6, median(commit_ms), median(latest_ms), median(write_ms),
      median(parse_ms), rounds);
  return 0;
}

// Each history length gets its own database file, so the second run doesn't build on the first.
int histories(const std::filesystem::path& dir, const StateScope& scope) {
  for (std::size_t count : {1'000u, 2'000u}) {
    const std::filesystem::path file = dir / fmt::format("history-{}.db", count);
    auto store = SqliteStateStore::open(file);
    if (!store) return fail(store.error());
    std::optional<SnapshotId> parent;
    auto start = Clock::now();
    for (std::size_t run = 0; run < count; ++run) {
      // The snapshot is built inside the timed loop, so the commit figure includes making 20 nodes
      // and computing four SHA-256 digests for each of them.
      auto id = store->commit(scope, make_snapshot(parent, 20, run));
      if (!id) return fail(id.error());
      parent = *id;
    }
    const double commits_ms = millis_since(start);
    start = Clock::now();
    auto listed = store->history(scope, count);
    const double history_ms = millis_since(start);
    // A failed call and a list of the wrong length end in the same message.
    if (!listed || listed->size() != count) {
      fmt::print(stderr, "store_bench: history came back short\n");
      return 1;
    }
    start = Clock::now();
    // Problems found by the check are only counted in the printed line; the function returns 1
    // only if the check itself fails.
    auto report = store->check();
    const double check_ms = millis_since(start);
    if (!report) return fail(report.error());
    fmt::print(
        "{} snapshots of 20 nodes: {} commits in {:.0f} ms ({:.2f} ms each); history of {} in {:.2f} ms; "
        "check in {:.0f} ms ({} problems)\n",
        count, count, commits_ms, commits_ms / static_cast<double>(count), count, history_ms, check_ms,
        report->problems.size());
  }
  return 0;
}

int read_head_once(const std::filesystem::path& file, const StateScope& scope, bool commit) {
  auto store = SqliteStateStore::open(file);
  if (!store) return fail(store.error());
  // The timer starts after the database is open, so opening it is not part of the latest figure.
  const auto start = Clock::now();
  auto head = store->latest(scope);
  const double latest_ms = millis_since(start);
  if (!head) return fail(head.error());
  if (!head->has_value()) {
    fmt::print(stderr, "store_bench: {} has no head\n", file.string());
    return 1;
  }
  fmt::print("latest of {} nodes: {:.1f} ms\n", (*head)->snapshot.nodes.size(), latest_ms);
  if (!commit) return 0;
  // Moves the nodes out instead of copying them. The node count was printed before this, and the
  // id is a separate member that can still be read on the next line.
  StateSnapshot next = std::move((*head)->snapshot);
  next.parent = (*head)->id;
  next.created_at = Timestamp::now();
  const auto committing = Clock::now();
  auto id = store->commit(scope, next);
  const double commit_ms = millis_since(committing);
  if (!id) return fail(id.error());
  fmt::print("commit of {} nodes: {:.1f} ms\n", next.nodes.size(), commit_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<std::size_t> node_counts = {5'000, 20'000, 40'000};
  bool history = true;
  bool keep = false;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "nuv-store-bench";
  for (int index = 1; index < argc; ++index) {
    const std::string_view arg = argv[index];
    if (arg == "--help") {
      fmt::print("{}", k_usage);
      return 0;
    }
    if (arg == "--rounds" && index + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++index]));
    } else if (arg == "--nodes" && index + 1 < argc) {
      node_counts.clear();
      // Cuts one number off the front per pass: "5000,20000" gives 5000 and leaves "20000", which
      // has no comma and so is taken whole and ends the loop. The copy into a string is needed
      // because atol reads up to a terminating null, which a view cut at a comma lacks.
      std::string_view list = argv[++index];
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        node_counts.push_back(static_cast<std::size_t>(std::atol(std::string(list.substr(0, comma)).c_str())));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if ((arg == "--latest" || arg == "--commit") && index + 1 < argc) {
      // Returns at once, before the directory is cleared below, so the given database survives and
      // any later words are ignored. The scope must equal the one the benchmark commits under, or
      // its head would not be found.
      return read_head_once(argv[index + 1], *StateScope::create("shop", "prod"), arg == "--commit");
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--no-history") {
      history = false;
    } else if (!arg.starts_with("--")) {
      dir = argv[index];
    } else {
      // Also reached when --rounds, --nodes, --latest or --commit is the last word and has no
      // value.
      fmt::print(stderr, "{}", k_usage);
      return 2;
    }
  }
  // File names depend only on the counts, so databases kept by an earlier run would be reopened
  // and added to if the directory weren't emptied first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const StateScope scope = *StateScope::create("shop", "prod");
  for (std::size_t nodes : node_counts) {
    // A failure leaves before the final removal, so the databases stay in the directory even
    // without --keep.
    if (int failed = big_snapshots(dir, scope, nodes, rounds)) return failed;
  }
  if (history) {
    if (int failed = histories(dir, scope)) return failed;
  }
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
