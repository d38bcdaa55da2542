#pragma once
// What one node's run reported: its statistics, one short error and its test counts. Every text
// these records carry has been cut and redacted (nuv_core::redact) before it is stored, and is
// cut and redacted again by `sanitized` whenever an event is printed, journaled, kept or read
// back, so values a warehouse echoes into an error never reach a journal or a screen.
//
// JSON form: keys in declaration order when written; when read, keys in any order, unknown keys
// skipped, a key given twice, a value of the wrong type, a negative, fractional or too large
// number and an unparsable timestamp all fail the whole record.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_sdk::contracts::run_events {

using nuv_core::state::TimestampMs;

// Text limits, in characters (Unicode scalar values).
inline constexpr std::size_t k_message_width = 200;
inline constexpr std::size_t k_kind_width = 40;
inline constexpr std::size_t k_details_at_width = 120;
inline constexpr std::size_t k_thread_width = 64;
inline constexpr std::size_t k_adapter_key_width = 64;
inline constexpr std::size_t k_adapter_value_width = 120;
inline constexpr std::size_t k_max_adapter_entries = 16;

// Written by name; the order is the order run totals list statuses in. Never renumber.
enum class NodeRunStatus : std::uint8_t { Queued = 0, Running = 1, Success = 2, Error = 3, Skipped = 4, Unknown = 5 };

// "queued", "running", "success", "error", "skipped", "unknown".
[[nodiscard]] std::string_view to_string(NodeRunStatus status);
// Exactly one of the six names.
[[nodiscard]] std::optional<NodeRunStatus> parse_node_run_status(std::string_view text);

// The tests run on one node in one run.
struct TestCounts {
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::uint32_t warned = 0;
  std::uint32_t skipped = 0;  // a run summary counts checks of unknown status here too
  friend bool operator==(const TestCounts&, const TestCounts&) = default;
};

// One error of a node or a check, already cut and redacted.
struct ErrorSummary {
  std::optional<std::string> kind;        // summary line of at most 40 characters
  std::optional<std::string> outer_kind;  // likewise; never equal to `kind` when set by the builder
  std::string message;                    // summary line of at most 200 characters
  std::optional<std::string> details_at;  // value line of at most 120 characters
  std::optional<std::uint32_t> line;      // never 0 when set by the builder

  // The summary line of the engine's raw text as `message`, with the class prefix before the
  // first ": " as `kind` when it looks like a class name; none when the text shows nothing.
  [[nodiscard]] static std::optional<ErrorSummary> from_message(std::string_view text);

  // Each builder replaces one field; see the comments for what it does with its argument.
  [[nodiscard]] ErrorSummary with_kind(std::string_view text) &&;        // summary line, 40
  [[nodiscard]] ErrorSummary with_outer_kind(std::string_view text) &&;  // none when equal to `kind`
  [[nodiscard]] ErrorSummary with_details_at(std::string_view text) &&;  // value line, 120
  [[nodiscard]] ErrorSummary with_line(std::optional<std::uint32_t> line) &&;  // 0 becomes none

  // Every text cut and redacted again; `message` becomes empty when nothing is left of it.
  [[nodiscard]] ErrorSummary sanitized() &&;

  friend bool operator==(const ErrorSummary&, const ErrorSummary&) = default;
};

// The statistics of one node's run. Made from nothing it is queued with nothing else known.
struct NodeRunStats {
  NodeRunStatus status = NodeRunStatus::Queued;
  std::optional<TimestampMs> started_at;
  std::optional<TimestampMs> finished_at;
  std::optional<std::uint64_t> duration_ms;  // the engine's own figure for the whole node
  std::optional<std::uint64_t> compile_ms;
  std::optional<std::uint64_t> execute_ms;
  std::optional<std::uint64_t> rows_affected;
  std::map<std::string, std::string> adapter;  // at most 16 entries once sanitized
  std::optional<std::string> thread;           // value line of at most 64 characters
  std::optional<ErrorSummary> error;
  std::optional<TestCounts> tests;
  std::vector<std::string> blocked_by;  // node ids whose failure kept this node from running

  [[nodiscard]] NodeRunStats with_error(std::optional<ErrorSummary> summary) &&;
  // The node's duration: `duration_ms`, else finished minus started when both are known and the
  // difference is not negative, else none.
  [[nodiscard]] std::optional<std::uint64_t> took_ms() const;
  // Adapter facts, thread and error cut and redacted again; the rest unchanged.
  [[nodiscard]] NodeRunStats sanitized() &&;

  friend bool operator==(const NodeRunStats&, const NodeRunStats&) = default;
};

void write_json(nuv_core::json::Writer& out, const TestCounts& counts);
void write_json(nuv_core::json::Writer& out, const ErrorSummary& summary);
void write_json(nuv_core::json::Writer& out, const NodeRunStats& stats);

// Each reads one value at the cursor (see the file comment for the rules).
[[nodiscard]] std::expected<TestCounts, nuv_core::json::ParseError> read_test_counts(nuv_core::json::Cursor& in);
[[nodiscard]] std::expected<ErrorSummary, nuv_core::json::ParseError> read_error_summary(nuv_core::json::Cursor& in);
[[nodiscard]] std::expected<NodeRunStats, nuv_core::json::ParseError> read_node_run_stats(nuv_core::json::Cursor& in);

}  // namespace nuv_sdk::contracts::run_events
