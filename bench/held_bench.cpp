// Held-history benchmark: reads a state database the way `nuv serve` does at its start (the
// scope's newest 51 snapshots decoded node by node straight into their held form, the summaries
// and the head) and prints how long that took and what the held snapshots take: their records,
// their pool, and both per node of each snapshot. Then the same read with every snapshot decoded
// whole first and held from that, for the cost of the whole decode beside. Prints wall-clock
// figures; run a release build (`make bench`).
//
//   held_bench [--rounds N] [--project NAME] [--environment NAME] DB
//
// The scope defaults to the bench projects' (`bench` in `default`). Never run it on a database in use.

#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_store_sqlite/store.hpp>

#include <nuv_web/dashboard/held.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace held = nuv_web::dashboard::state;
using nuv_sdk::contracts::state_store::StateScope;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_usage = "usage: held_bench [--rounds N] [--project NAME] [--environment NAME] DB\n";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string project = "bench";
  std::string environment = "default";
  std::filesystem::path db;
  for (int index = 1; index < argc; ++index) {
    const std::string_view arg = argv[index];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", k_usage);
      return 0;
    }
    if ((arg == "--rounds" || arg == "--project" || arg == "--environment") && index + 1 < argc) {
      const std::string value = argv[++index];
      if (arg == "--rounds") rounds = std::max(1, std::atoi(value.c_str()));
      if (arg == "--project") project = value;
      if (arg == "--environment") environment = value;
      continue;
    }
    db = std::string(arg);
  }
  if (db.empty()) {
    fmt::print(stderr, "{}", k_usage);
    return 2;
  }
  auto scope = StateScope::create(project, environment);
  if (!scope) {
    fmt::print(stderr, "not a scope: {} {}\n", project, environment);
    return 2;
  }

  std::vector<double> times;
  std::shared_ptr<const nuv_cli::commands::serve_dashboard::DashboardState> kept;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point start = Clock::now();
    auto read = nuv_cli::commands::serve_dashboard::read_state(db, *scope);
    times.push_back(seconds_since(start));
    if (!read) {
      fmt::print(stderr, "{}\n", read.error());
      return 1;
    }
    kept = std::make_shared<const nuv_cli::commands::serve_dashboard::DashboardState>(std::move(*read));
  }
  std::size_t nodes = 0;
  std::size_t record_bytes = 0;
  std::set<const held::HeldPool*> pools;
  for (const auto& snapshot : kept->snapshots) {
    nodes += snapshot->records.size();
    record_bytes += snapshot->records.capacity() * sizeof(held::HeldRecord) + sizeof(held::HeldSnapshot);
    pools.insert(snapshot->pool.get());
  }
  std::size_t pool_bytes = 0;
  std::size_t texts = 0;
  std::size_t parts = 0;
  for (const held::HeldPool* pool : pools) {
    pool_bytes += pool->bytes();
    texts += pool->text_count();
    parts += pool->part_count();
  }
  const double per_node =
      nodes == 0 ? 0.0 : static_cast<double>(record_bytes + pool_bytes) / static_cast<double>(nodes);
  fmt::print("read: {} snapshots, {} nodes in all; median of {} reads {:.3f} s\n", kept->snapshots.size(), nodes,
             rounds, median(times));
  fmt::print("held: records {:.1f} MiB, pool {:.1f} MiB ({} texts, {} parts): {:.1f} bytes per node per snapshot\n",
             static_cast<double>(record_bytes) / (1 << 20), static_cast<double>(pool_bytes) / (1 << 20), texts, parts,
             per_node);
  fmt::print("head: {}\n", !kept->head ? "none" : kept->head->held ? "a held snapshot" : "decoded on its own");

  // The whole decode beside it: each listed snapshot read with `get`, then held from the record.
  auto store = nuv_store_sqlite::SqliteStateStore::open_existing(db, nuv_store_sqlite::Reading::Read);
  if (!store) return 1;
  auto listed = store->history(*scope, 51);
  if (!listed) return 1;
  std::vector<double> whole;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point start = Clock::now();
    auto pool = std::make_shared<held::HeldPool>();
    held::HeldList list;
    for (const auto& summary : *listed) {
      auto got = store->get(*scope, summary.id);
      if (!got || !*got) continue;
      list.push_back(
          held::HeldSnapshot::hold((*got)->id, (*got)->snapshot, pool, list.empty() ? nullptr : list.back().get()));
    }
    whole.push_back(seconds_since(start));
  }
  fmt::print("the same snapshots decoded whole, one after another, then held: median {:.3f} s\n", median(whole));
  std::move(*store).close();
  return 0;
}
