/*
 * Checks how a run's statistics are derived from its journal, using journal files written by hand
 * into a scratch directory. The helpers build lines in the on-disk JSON form and put them where
 * the state database's journals live, so `run_stats_of` goes through the real path lookup and
 * parser. The cases cover a finished run, a run cut off after its start, and journals that can't
 * be named, found or read.
 */
#include <nuv_cli/commands/state/history/run_summary.hpp>

#include "commands/state/journal/journal.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "state_support.hpp"

#include <fstream>
#include <string>

#include <stdlib.h>

namespace nuv_cli::commands::state_plan {
namespace {

namespace fs = std::filesystem;
namespace events = nuv_sdk::contracts::run_events;

using TempDir = state_support::ScratchDir;

// `kind_fields` is spliced in as raw JSON members, without braces of its own. The doubled braces
// are fmt escapes for literal ones, and the newline ends the record.
std::string line(std::string_view at, std::string_view kind_fields) {
  return fmt::format(R"({{"schema_version":{{"major":1,"minor":2}},"run_id":"run-7","scope":"shop/dev","at":"{}",{}}})",
                     at, kind_fields) +
         "\n";
}

// `path_for` is dereferenced unchecked, so `run_id` must be able to name a file. The stream is a
// temporary, so the text is flushed and closed before the caller reads it back.
void write_journal(const fs::path& state_db, std::string_view run_id, std::string_view text) {
  fs::create_directories(nuv_sdk::run_journal::dir_for(state_db));
  std::ofstream(*nuv_sdk::run_journal::path_for(state_db, run_id), std::ios::binary) << text;
}

std::string stats_json(const RunStats& stats) {
  nuv_core::json::Writer out(true);
  write_json(out, stats);
  return out.take();
}

TEST(RunStatsOf, FoldsTheJournalSkippingUnreadableLines) {
  TempDir dir;
  const fs::path state_db = dir.path() / "state.db";
  // The broken line and the blank one sit between good records, so the fold has to carry on past
  // them. From 09:30:00.000 to 09:30:02.250 gives the 2250 ms expected below.
  write_journal(
      state_db, "run-7",
      line("2026-03-01T09:30:00.000Z",
           R"("kind":"run_started","nodes":["model.shop.orders"],"mode":"build","live":true)") +
          "not json\n\n" +
          line("2026-03-01T09:30:01.500Z",
               R"("kind":"node_finished","node":"model.shop.orders","stats":{"status":"success","rows_affected":12})") +
          line("2026-03-01T09:30:02.250Z", R"("kind":"run_finished","outcome":"succeeded")"));
  const std::optional<RunStats> stats = run_stats_of(state_db, "run-7");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats_json(*stats), R"({
  "outcome": "succeeded",
  "duration_ms": 2250,
  "live": true,
  "totals": {
    "duration_ms": 2250,
    "by_status": {
      "success": 1
    },
    "rows_affected": 12,
    "rows_unreported": 0,
    "rows_at_least": false
  }
})");
}

TEST(RunStatsOf, AKilledRunHasNoOutcomeOrDuration) {
  TempDir dir;
  const fs::path state_db = dir.path() / "state.db";
  // With nothing after `run_started`, the requested node stays queued and there is no end time to
  // measure a duration to.
  write_journal(state_db, "run-7",
                line("2026-03-01T09:30:00.000Z",
                     R"("kind":"run_started","nodes":["model.shop.orders"],"mode":"run","live":true)"));
  const std::optional<RunStats> stats = run_stats_of(state_db, "run-7");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->outcome, std::nullopt);
  EXPECT_EQ(stats->duration_ms, std::nullopt);
  EXPECT_TRUE(stats->live);
  EXPECT_EQ(stats->totals.count(events::NodeRunStatus::Queued), 1U);
}

TEST(RunStatsOf, NoStatsWithoutAUsableJournal) {
  TempDir dir;
  const fs::path state_db = dir.path() / "state.db";
  EXPECT_EQ(run_stats_of(state_db, "../a"), std::nullopt);    // can't name a journal
  EXPECT_EQ(run_stats_of(state_db, "pruned"), std::nullopt);  // no such journal
  fs::create_directories(nuv_sdk::run_journal::dir_for(state_db) / "dir.jsonl");
  EXPECT_EQ(run_stats_of(state_db, "dir"), std::nullopt);  // unreadable: dropped, not reported
}

}  // namespace
}  // namespace nuv_cli::commands::state_plan
