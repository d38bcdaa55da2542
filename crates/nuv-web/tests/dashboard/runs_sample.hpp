/*
 * Describes one small shop in each form the run views read: snapshots, journal events, a last-run
 * record and a plan. The parts are tied together by the run and node ids they repeat, so a change
 * to one usually needs the same change in the others. JournalDir supplies the directory: a test
 * writes files with journal(), then hands journals() to shop(), which assembles the Dashboard. The
 * base times are constants, so ages and durations come out the same on each run.
 */
#pragma once
// Journaled runs for the run views' tests: a scratch journal directory, journal lines written from
// events with chosen modification times, and a recorded shop of two snapshots whose newer run
// kept a journal, a later failed run known only from its journal and the retry record of it.

#include "dashboard/sample.hpp"

#include <nuv_web/dashboard/journal.hpp>
#include <nuv_web/dashboard/model.hpp>

#include <nuv_sdk/contracts/error_catalogue.hpp>
#include <nuv_sdk/contracts/run_events.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nuv_web::dashboard::runs_sample {

namespace cs = nuv_core::state;
namespace events = nuv_sdk::contracts::run_events;
namespace errcat = nuv_sdk::contracts::error_catalogue;

// Used both as the default scope of event() and in failed_last_run(), so the journal and the retry
// record agree.
inline constexpr std::string_view k_scope = "shop/dev";
inline constexpr std::string_view k_new = sample::k_run;        // snapshot 7, with a journal
inline constexpr std::string_view k_old = sample::k_older_run;  // snapshot 6, no journal
inline constexpr std::string_view k_failed = "c3a1f0e2-8d4b-4c5a-9e6f-7a8b9c0d1e2f";  // journal only

// Milliseconds since the epoch as a TimestampMs.
inline cs::TimestampMs ms(std::int64_t millis) { return *cs::TimestampMs::from_millis(millis); }

// Takes milliseconds, while the shop's times below are in seconds and have to be multiplied by
// 1000 first. Pass std::nullopt as the scope for an event that names none.
inline events::RunEvent event(std::string_view run, std::int64_t at_ms, events::RunEventKind kind,
                              std::optional<std::string> scope = std::string(k_scope)) {
  events::RunEvent out;
  out.run_id = std::string(run);
  out.scope = std::move(scope);
  out.at = ms(at_ms);
  out.kind = std::move(kind);
  return out;
}

// Leave `rows` out for a node that reported no row count, which is different from reporting 0.
inline events::NodeRunStats finished(events::NodeRunStatus status, std::int64_t start_ms, std::int64_t end_ms,
                                     std::optional<std::uint64_t> rows = std::nullopt) {
  events::NodeRunStats stats;
  stats.status = status;
  stats.started_at = ms(start_ms);
  stats.finished_at = ms(end_ms);
  stats.rows_affected = rows;
  stats.thread = "Thread-1";
  return stats;
}

// A catalogue that recognises nothing and counts how often it is described.
class CountingCatalogue final : public errcat::ErrorCatalogue {
 public:
  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override { return {"test", "counting", "0", {}}; }
  [[nodiscard]] errcat::CatalogueInfo catalogue() const override {
    ++described;
    return errcat::CatalogueInfo{"test", "0", "dbt"};
  }
  // Ignores the error it is given and returns the same unrecognised database failure, so what a
  // view shows beyond that can't come from this catalogue.
  [[nodiscard]] errcat::Classification classify(const events::ErrorSummary&) const override {
    ++classified;
    return errcat::Classification{errcat::Unrecognised{nuv_core::failure::Category::Database}};
  }
  // The overrides are const, so the counters have to be mutable. They are atomic so that calls
  // from several threads are all counted.
  mutable std::atomic<int> described{0};
  mutable std::atomic<int> classified{0};
};

// Gives each test an empty journal directory and removes it afterwards, also when an ASSERT ended
// the test early.
class JournalDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The suite name is part of the path because suites built on this fixture may have tests with
    // the same name.
    dir_ = std::filesystem::temp_directory_path() /
           ("nuv-runs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the run's journal (one line per event, then `extra` as it is) modified at that second.
  void journal(std::string_view run, const std::vector<events::RunEvent>& lines, std::int64_t modified_seconds,
               std::string_view extra = "") const {
    // The file name is the run id plus .jsonl, the same rule that set_modified() uses to find it
    // again.
    const std::filesystem::path path = dir_ / (std::string(run) + ".jsonl");
    {
      // The inner block closes the stream before the time is set. A flush after that would move
      // the modification time to the present.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (const events::RunEvent& line : lines) out << events::to_json_line(line) << '\n';
      // Written without a newline of its own, so it can stand for a line that was cut off as well
      // as for unreadable ones.
      out << extra;
    }
    set_modified(run, modified_seconds);
  }
  // `nanos` allows two file times within the same second. What is finer than the system clock's
  // tick is cut off.
  void set_modified(std::string_view run, std::int64_t seconds, std::int64_t nanos = 0) const {
    const auto system = std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
    // The file clock may count from another epoch than the system clock, so the time has to be
    // converted and can't be passed on as a bare number.
    std::filesystem::last_write_time(dir_ / (std::string(run) + ".jsonl"), std::chrono::file_clock::from_sys(system));
  }
  [[nodiscard]] nuv_sdk::run_journal::Journals journals() const { return nuv_sdk::run_journal::Journals{dir_}; }

  std::filesystem::path dir_;
};

// Times of the shop's runs, in seconds since the epoch.
inline constexpr std::int64_t k_old_at = 1'699'900'000;
// The runs are in order: this one is 90,100 s after the old one, and the failed one 600 s after
// this.
inline constexpr std::int64_t k_new_at = 1'699'990'100;
inline constexpr std::int64_t k_failed_at = 1'699'990'700;
// 8,300 s after the failed run, so each run lies in the past.
inline constexpr std::int64_t k_now = 1'699'999'000;

// `run` is the run that built the node, which need not be the run of the snapshot holding it.
// `parents` maps each parent node to the run that built it.
inline cs::NodeState built_by(std::string_view run, std::string digest,
                              std::map<std::string, std::string, std::less<>> parents = {}) {
  cs::NodeState state = sample::node_state(run, {});
  // The digest stands for the node's code: a different one in the next snapshot means that the
  // code changed.
  state.fingerprint.components.emplace("sql", std::move(digest));
  state.parents = std::move(parents);
  return state;
}

inline cs::StateSnapshot old_snapshot() {
  cs::StateSnapshot snapshot;
  snapshot.run_id = std::string(k_old);
  snapshot.created_at = sample::at(k_old_at);
  snapshot.target = cs::TargetIdentity{.name = "dev", .kind = "duckdb"};
  snapshot.nodes.emplace("model.shop.stg_orders", built_by(k_old, "d1"));
  snapshot.nodes.emplace("model.shop.customers", built_by(k_old, "c1"));
  return snapshot;
}

// Next to the old snapshot this has one node of each sort: stg_orders built again with new code
// (d1 to d2), orders built for the first time, and customers carried over.
inline cs::StateSnapshot new_snapshot() {
  cs::StateSnapshot snapshot;
  snapshot.run_id = std::string(k_new);
  // Has to be the id that shop() gives to old_snapshot().
  snapshot.parent = cs::SnapshotId{6};
  snapshot.created_at = sample::at(k_new_at);
  snapshot.target = cs::TargetIdentity{.name = "dev", .kind = "duckdb"};
  snapshot.nodes.emplace("model.shop.stg_orders", built_by(k_new, "d2"));
  snapshot.nodes.emplace("model.shop.orders", built_by(k_new, "o1", {{"model.shop.stg_orders", std::string(k_new)}}));
  // Keeps the old run and digest, which makes the record for this run count two nodes as built and
  // one as kept.
  snapshot.nodes.emplace("model.shop.customers", built_by(k_old, "c1"));
  return snapshot;
}

// The newer recorded run's journal: two nodes built, rows reported by one.
inline std::vector<events::RunEvent> new_journal() {
  // The journal starts 4 s before the snapshot was created and its last event is at 3.1 s, so the
  // run ends 0.9 s before its snapshot.
  const std::int64_t start = k_new_at * 1000 - 4000;
  // stg_orders takes 1,200 ms and reports 10 rows; orders takes 1,600 ms and reports none.
  return {event(k_new, start, {events::RunStarted{{"model.shop.stg_orders", "model.shop.orders"},
                                                  events::ExecutionMode::Build, true}}),
          event(k_new, start + 100, {events::NodeFinished{"model.shop.stg_orders",
                                                          finished(events::NodeRunStatus::Success, start + 100,
                                                                   start + 1300, 10)}}),
          event(k_new, start + 1400, {events::NodeFinished{"model.shop.orders",
                                                           finished(events::NodeRunStatus::Success, start + 1400,
                                                                    start + 3000)}}),
          event(k_new, start + 3100, {events::RunFinished{events::RunOutcome::Succeeded}})};
}

// The failed run's journal: orders fails, customers is skipped, a test of stg_orders fails and
// one covering nothing fails.
inline std::vector<events::RunEvent> failed_journal() {
  // Here the base time is the start of the run, not its end, and the last event follows 1.1 s
  // later.
  const std::int64_t start = k_failed_at * 1000;
  events::NodeRunStats broken = finished(events::NodeRunStatus::Error, start + 500, start + 900);
  events::ErrorSummary error;
  error.kind = "Database Error";
  // The message repeats the kind and contains quotes, so views have to cope with both.
  error.message = "Database Error: relation \"raw.orders\" does not exist";
  error.details_at = "logs/dbt.log in /work/shop";
  broken.error = std::move(error);
  // A skipped node didn't run, so it has no times. The failed node in `blocked_by` is what
  // explains it.
  events::NodeRunStats skipped;
  skipped.status = events::NodeRunStatus::Skipped;
  skipped.blocked_by = {"model.shop.orders"};
  // This test covers a node that was itself built successfully, so its failure shows up apart from
  // any node's own error.
  events::CheckFinished test{"test.shop.unique_stg_orders_id", {"model.shop.stg_orders"}, events::CheckStatus::Failed,
                             2, std::nullopt};
  // With no covered nodes, this failure can't be placed under any of them.
  events::CheckFinished loose{"test.shop.loose", {}, events::CheckStatus::Failed, 1, std::nullopt};
  return {event(k_failed, start, {events::RunStarted{{"model.shop.stg_orders", "model.shop.orders",
                                                      "model.shop.customers"},
                                                     events::ExecutionMode::Build, true}}),
          event(k_failed, start + 100, {events::NodeFinished{"model.shop.stg_orders",
                                                             finished(events::NodeRunStatus::Success, start + 100,
                                                                      start + 400, 12)}}),
          event(k_failed, start + 900, {events::NodeFinished{"model.shop.orders", broken}}),
          event(k_failed, start + 950, {events::NodeFinished{"model.shop.customers", skipped}}),
          event(k_failed, start + 1000, {test}),
          event(k_failed, start + 1001, {loose}),
          event(k_failed, start + 1100, {events::RunFinished{events::RunOutcome::Failed}})};
}

// The same failure as in failed_journal(), seen from the retry record: orders failed and customers
// was held back. Both sources have to name the same nodes and run.
inline state::LastRun failed_last_run() {
  state::LastRun last;
  last.command_line = "nuv state build --state-db /work/shop/.nuv/state.db";
  last.command = "nuv state build";
  last.file = StoreLine{".nuv/state.db.last-run.json", "/work/shop/.nuv/state.db.last-run.json"};
  // Two seconds after the run began, which is 0.9 s after the journal's last event.
  last.recorded_at = sample::at(k_failed_at + 2);
  return std::move(last)
      .with_outcome(state::LastRunOutcome{{"model.shop.orders"}, {"model.shop.customers"}, {}})
      .with_run(std::string(k_scope), std::string(k_failed))
      .with_retry("nuv state retry", "nuv state retry --failed");
}

// Reuses every node, so the plan brings no pending builds into the run views.
inline cs::ExecutionPlan shop_plan() {
  cs::ExecutionPlan plan;
  // The id of the newer snapshot in shop().
  plan.based_on = cs::SnapshotId{7};
  plan.created_at = sample::at(k_now);
  plan.entries = {sample::entry("model.shop.stg_orders", "stg_orders", cs::PlanAction::Reuse, {}),
                  sample::entry("model.shop.orders", "orders", cs::PlanAction::Reuse, {}),
                  sample::entry("model.shop.customers", "customers", cs::PlanAction::Reuse, {})};
  return plan;
}

// The recorded shop over `dir`'s journals, with an explainer on `catalogue`.
inline Dashboard shop(const nuv_sdk::run_journal::Journals& journals,
                      std::shared_ptr<const errcat::ErrorCatalogue> catalogue, bool with_last_run = true) {
  // Newest first. The records below follow the same order and repeat the same ids.
  state::SnapshotList snapshots{{cs::SnapshotId{7}, new_snapshot()}, {cs::SnapshotId{6}, old_snapshot()}};
  // Reads the snapshots, so it has to stay ahead of the line that moves them into the history.
  std::vector<RunRecord> records{RunRecord::of(cs::SnapshotId{7}, snapshots[0].second),
                                 RunRecord::of(cs::SnapshotId{6}, snapshots[1].second)};
  // The history and the dashboard get the same journals, so both look at one directory. The
  // explainer is told that the artifacts belong to the failed run.
  state::History history = state::History(std::move(snapshots))
                               .with_journals(journals)
                               .with_explainer(explain::Explainer(std::move(catalogue))
                                                   .with_retry_state_db("/work/shop/.nuv/state.db")
                                                   .with_artifacts_from(std::string(k_failed)));
  // Passing false leaves the journal as the one source for the failed run, if the test wrote it.
  if (with_last_run) history = std::move(history).with_last_run(failed_last_run());
  // The 2 matches the number of snapshots above and has to change with it.
  Recorded recorded = Recorded(StoreLine{".nuv/state.db", "/work/shop/.nuv/state.db"}, std::move(records), 2,
                               std::make_shared<const cs::ExecutionPlan>(shop_plan()))
                          .with_history(std::move(history));
  return sample::dashboard(std::move(recorded)).with_journals(journals);
}

}  // namespace nuv_web::dashboard::runs_sample
