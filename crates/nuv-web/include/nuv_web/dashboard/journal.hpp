#pragma once
// Run journals as the pages see them: one run read back and folded, the note on how it ended,
// and the duration text. `JournalSource` (in model.hpp) reads them through its cache.

#include <nuv_web/dashboard/model.hpp>

#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace nuv_web::dashboard::journal {

// One journal read back: its events folded into per-node statistics and totals (the outcome is
// set when the journal holds a run_finished event), the lines that couldn't be read, and the
// file's modification time.
struct JournalRun {
  nuv_sdk::contracts::run_events::RunSummary run;
  std::uint64_t unreadable_lines = 0;
  std::chrono::system_clock::time_point modified;
  // The ids of `run.nodes`, filled once when the journal is read so that the run rows of every
  // request ask whether the journal names a node without hashing all its ids again. Empty in a
  // run made by hand, whose rows make the set themselves.
  std::unordered_set<std::string, nuv_sdk::contracts::run_events::CheckNameHash, std::equal_to<>> node_ids;
};

// How a journaled run ended, in words: `outcome` is "succeeded", "partial", "failed", "unknown"
// or "unfinished"; `stopped` is set only for a silent unfinished run taken to have stopped.
struct OutcomeNote {
  std::string text;
  std::string_view outcome;
  bool stopped = false;
  friend bool operator==(const OutcomeNote&, const OutcomeNote&) = default;
};

// A run without a run_finished event counts as stopped once its journal has been silent this long.
inline constexpr std::int64_t k_silence_seconds = 600;

// The note of a run at `now_seconds` (whole seconds since the Unix epoch).
[[nodiscard]] OutcomeNote outcome_note(const JournalRun& run, std::int64_t now_seconds);

// "999ms", "1.9s" (half up to a tenth), "62m 03s" (half up to a second, no hours).
[[nodiscard]] std::string duration(std::uint64_t millis);

}  // namespace nuv_web::dashboard::journal
