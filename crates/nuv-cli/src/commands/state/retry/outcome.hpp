#pragma once
// Pieces of the retry record kept beside the state database: what the last run left to retry,
// how its recording time is read, and the two questions the retry command asks of the recorded
// arguments.

#include <nuv_sdk/contracts/executor.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <array>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_retry {

using IdSet = std::set<std::string, std::less<>>;

// What the last run did not finish: nodes that failed, nodes skipped because of them (or held
// back by a retry), and sources whose tests failed. All empty after a fully successful run.
struct LastOutcome {
  IdSet failed;
  IdSet skipped;
  IdSet failed_source_tests;

  // What an execution left to do. When its results were recorded: the nodes that failed or
  // failed a check, the skipped ones, and the sources that failed or failed a check. When nothing
  // was recorded, every node that wasn't skipped counts as failed, and every source.
  [[nodiscard]] static LastOutcome of(const nuv_sdk::contracts::executor::ExecutionReport& execution, bool recorded);

  [[nodiscard]] bool empty() const { return failed.empty() && skipped.empty() && failed_source_tests.empty(); }
  friend bool operator==(const LastOutcome&, const LastOutcome&) = default;
};

// {failed, skipped, failed_source_tests}, each key left out when its set is empty, so a
// successful run is written as {}. Ids in byte order.
void write_json(nuv_core::json::Writer& out, const LastOutcome& outcome);
// Reads the object back; a missing key is an empty set, unknown keys are skipped, a key given
// twice or a value of the wrong type fails.
[[nodiscard]] std::expected<LastOutcome, nuv_core::json::ParseError> read_last_outcome(nuv_core::json::Cursor& in);

// The keys of the retry record; the reader ignores every other key.
inline constexpr std::array<std::string_view, 9> k_record_keys = {
    "schema_version", "command", "args", "withheld", "recorded_at", "outcome", "scope", "run_id", "lock_holder"};

// Reads the record's `recorded_at` text; a text that is not RFC 3339 fails the whole read with
// the time parser's message.
[[nodiscard]] std::expected<nuv_core::state::Timestamp, nuv_core::json::ParseError> read_recorded_at(
    nuv_core::json::Cursor& in);

// Whether one recorded argument is exactly "--state-db" / exactly "--dry-run".
[[nodiscard]] bool names_state_db(std::span<const std::string> args);
[[nodiscard]] bool names_dry_run(std::span<const std::string> args);

}  // namespace nuv_cli::commands::state_retry
