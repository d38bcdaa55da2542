#pragma once
// Pieces of the retry record kept beside the state database: what the last run left to retry,
// how its recording time is read, and the two questions the retry command asks of the recorded
// arguments.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_retry {

// What the last run did not finish: nodes that failed, nodes skipped because of them, and
// sources whose tests failed. All empty after a fully successful run.
struct LastOutcome {
  std::vector<std::string> failed;
  std::vector<std::string> skipped;
  std::vector<std::string> failed_source_tests;
  friend bool operator==(const LastOutcome&, const LastOutcome&) = default;
};

// {failed, skipped, failed_source_tests}, each key left out when its list is empty, so a
// successful run is written as {}.
void write_json(nuv_core::json::Writer& out, const LastOutcome& outcome);
// Reads the object back; a missing key is an empty list, unknown keys are skipped, a key given
// twice or a value of the wrong type fails.
[[nodiscard]] std::expected<LastOutcome, nuv_core::json::ParseError> read_last_outcome(nuv_core::json::Cursor& in);

// The keys of the retry record; the reader ignores every other key.
inline constexpr std::array<std::string_view, 8> k_record_keys = {
    "schema_version", "command", "args", "withheld", "recorded_at", "outcome", "scope", "run_id"};

// Reads the record's `recorded_at` text; a text that is not RFC 3339 fails the whole read with
// the time parser's message.
[[nodiscard]] std::expected<nuv_core::state::Timestamp, nuv_core::json::ParseError> read_recorded_at(
    nuv_core::json::Cursor& in);

// Whether one recorded argument is exactly "--state-db" / exactly "--dry-run".
[[nodiscard]] bool names_state_db(std::span<const std::string> args);
[[nodiscard]] bool names_dry_run(std::span<const std::string> args);

}  // namespace nuv_cli::commands::state_retry
