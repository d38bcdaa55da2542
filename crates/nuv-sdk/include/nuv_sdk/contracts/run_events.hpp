#pragma once
// Run events: what the executor reports while (or after) the engine builds. Each event goes to a
// `RunEventSink`; the run commands print it, append it to the run's journal as one compact JSON
// object per line and keep it to fold into a run summary.
//
// Written form: one JSON object without whitespace between tokens, keys "schema_version",
// "run_id", "scope", "at", "kind", then the kind's fields in their declaration order; "scope" and
// "thread" are always written (null when none), "failures" and "error" (of check_finished and
// run_finished) are left out when none.
// Read form: keys in any order ("kind" anywhere), unknown keys ignored at every level, a second
// envelope key, a missing or repeated "kind", an unknown kind or enumeration name, a missing
// required field or a value of the wrong type make the event unreadable. Which schema versions
// are accepted is a separate check (`is_readable_version`), made after a successful read.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/value.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/schema_version.hpp>
#include <nuv_core/state/timestamp.hpp>
#include <nuv_sdk/contracts/executor_mode.hpp>
#include <nuv_sdk/contracts/run_events_stats.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_sdk::contracts::run_events {

using executor::ExecutionMode;

// The version every event is created with, and the newest minor a reader accepts.
inline constexpr nuv_core::SchemaVersion k_event_schema_version{1, 2};

// Written by name in lower case. Never renumber.
enum class CheckStatus : std::uint8_t { Passed = 0, Failed = 1, Warned = 2, Skipped = 3, Unknown = 4 };
enum class RunOutcome : std::uint8_t { Succeeded = 0, Failed = 1, Unknown = 2 };

[[nodiscard]] std::string_view to_string(CheckStatus status);  // "passed", ...
[[nodiscard]] std::string_view to_string(RunOutcome outcome);  // "succeeded", ...
[[nodiscard]] std::optional<CheckStatus> parse_check_status(std::string_view text);
[[nodiscard]] std::optional<RunOutcome> parse_run_outcome(std::string_view text);

// The alternatives of RunEventKind, in declaration order (their position numbers).
struct RunStarted {
  std::vector<std::string> nodes;  // unique ids the run was asked to execute
  ExecutionMode mode = ExecutionMode::Build;
  bool live = false;  // true when reported while the nodes ran, false when rebuilt afterwards
  friend bool operator==(const RunStarted&, const RunStarted&) = default;
};
struct NodeQueued {
  std::string node;
  friend bool operator==(const NodeQueued&, const NodeQueued&) = default;
};
struct NodeStarted {
  std::string node;
  std::optional<std::string> thread;  // the engine's worker, when it names one
  friend bool operator==(const NodeStarted&, const NodeStarted&) = default;
};
struct NodeFinished {
  std::string node;
  NodeRunStats stats;
  friend bool operator==(const NodeFinished&, const NodeFinished&) = default;
};
struct CheckFinished {
  std::string check;                // the check's unique id
  std::vector<std::string> covers;  // unique ids of the nodes it tests
  CheckStatus status = CheckStatus::Unknown;
  std::optional<std::uint64_t> failures;
  std::optional<ErrorSummary> error;
  friend bool operator==(const CheckFinished&, const CheckFinished&) = default;
};
struct RunFinished {
  RunOutcome outcome = RunOutcome::Unknown;
  // What failed once the engine's run had ended, when something did (the compile after a build
  // failed or was stopped): then this event follows the engine's own run_finished. Written only
  // when present, so readers that don't know it read the event as before.
  std::optional<ErrorSummary> error = std::nullopt;
  friend bool operator==(const RunFinished&, const RunFinished&) = default;
};

// What happened. The alternatives are also reachable as RunEventKind::RunStarted and so on.
struct RunEventKind {
  using RunStarted = run_events::RunStarted;
  using NodeQueued = run_events::NodeQueued;
  using NodeStarted = run_events::NodeStarted;
  using NodeFinished = run_events::NodeFinished;
  using CheckFinished = run_events::CheckFinished;
  using RunFinished = run_events::RunFinished;

  std::variant<RunStarted, NodeQueued, NodeStarted, NodeFinished, CheckFinished, RunFinished> value;

  friend bool operator==(const RunEventKind&, const RunEventKind&) = default;
};

// "run_started", "node_queued", "node_started", "node_finished", "check_finished", "run_finished".
[[nodiscard]] std::string_view to_string(const RunEventKind& kind);

struct ReadRunEvent;

// One event. It owns everything it carries; events are moved into sinks and copied where a second
// holder needs one.
struct RunEvent {
  nuv_core::SchemaVersion schema_version = k_event_schema_version;
  std::string run_id;                // the same for every event of one run
  std::optional<std::string> scope;  // the text of the state scope the run records into
  TimestampMs at;
  RunEventKind kind;

  // The texts the event carries cut and redacted again: a node_started thread, node_finished
  // statistics and a check_finished or run_finished error. The envelope is never changed. Never
  // fails.
  [[nodiscard]] RunEvent sanitized() &&;

  // The event as an object whose members keep the written order, for a caller that replaces,
  // removes or appends members before writing it out.
  [[nodiscard]] nuv_core::json::Value serialize() const;
  // Reads one event object after any leading whitespace and says how far it read; what follows
  // the object is not looked at.
  [[nodiscard]] static std::expected<ReadRunEvent, nuv_core::json::ParseError> deserialize(std::string_view text);

  friend bool operator==(const RunEvent&, const RunEvent&) = default;
};

struct ReadRunEvent {
  RunEvent event;
  std::size_t consumed = 0;  // bytes up to and including the object's closing brace
};

// Whether a reader takes an event of that version: major 1 with minor 0, 1 or 2.
[[nodiscard]] constexpr bool is_readable_version(nuv_core::SchemaVersion version) {
  return version.major == k_event_schema_version.major && version.minor <= k_event_schema_version.minor;
}

void write_json(nuv_core::json::Writer& out, const RunEvent& event);
// The compact one-line text of the event, without a line feed.
[[nodiscard]] std::string to_json_line(const RunEvent& event);

// Reads one event from a text holding one JSON object, optionally followed by whitespace. The
// schema version is not checked here. Nothing shows the error's text; callers only count.
[[nodiscard]] std::expected<RunEvent, nuv_core::json::ParseError> read_run_event(std::string_view text);

// Receives the events of a run in order, each by value. It may be handed to code on another
// thread, so an implementation that keeps state guards it itself. A sink that cannot record an
// event deals with that on its own: the producer never learns of it and goes on emitting.
class RunEventSink {
 public:
  virtual ~RunEventSink() = default;
  virtual void emit(RunEvent event) = 0;
};

}  // namespace nuv_sdk::contracts::run_events
