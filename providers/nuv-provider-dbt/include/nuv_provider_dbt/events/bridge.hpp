#pragma once
// The events bridge: dbt's JSON log lines of one build step become run events, handed to the
// run's sink as each line is read, and the lines meant for the user come back to be shown. Once
// dbt has exited and its results are read, `finish` reconciles the log with the results, so that
// every requested node ends with a node_finished whose status agrees with the report, every
// check in the results has one check_finished, and the run ends with run_finished. A bridge
// that never saw a log line (dbt logged in another format) sends everything from `finish`.
//
// Event times never go backwards: each event takes the later of its own time and the last one
// sent, and an event without a time of its own takes the last one (or the current time).

#include <nuv_provider_dbt/events/coverage.hpp>
#include <nuv_provider_dbt/events/dbt_line.hpp>
#include <nuv_provider_dbt/events/log_helpers.hpp>
#include <nuv_provider_dbt/events/log_level.hpp>
#include <nuv_provider_dbt/runs/run_results.hpp>

#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/contracts/run_events.hpp>

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_provider_dbt::events {

using nuv_core::state::TimestampMs;
using nuv_sdk::contracts::run_events::CheckStatus;
using nuv_sdk::contracts::run_events::NodeRunStats;
using nuv_sdk::contracts::run_events::NodeRunStatus;

// What a shown line becomes when it can't be shown safely (a log line that isn't one).
inline constexpr std::string_view k_hidden_line = "[an unreadable dbt log line is hidden]";

// What one node's run result says: a log line's "run_result", or its entry in run_results.json.
struct ResultDetails {
  std::optional<std::uint64_t> execution_ms;
  std::optional<std::uint64_t> failures;
  std::vector<TimingEntry> timing;
  std::optional<std::string> thread;   // never empty
  std::optional<std::string> message;  // never empty
  std::optional<nuv_core::json::Value> adapter_response;
  friend bool operator==(const ResultDetails&, const ResultDetails&) = default;
};

// The details of a log line's "run_result" value; members of the wrong type count as absent.
[[nodiscard]] ResultDetails result_details(const nuv_core::json::Value& run_result);
// The details run_results.json gives for one node.
[[nodiscard]] ResultDetails result_details(const runs::NodeResult& result);

// dbt's status word as a node status and as a check status ("warn" is a success of a node and a
// warning of a check); unknown words give `unknown`.
[[nodiscard]] NodeRunStatus node_status(std::string_view status);
[[nodiscard]] CheckStatus check_status(std::string_view status);

// The statistics of one finished node: its thread for every status; times, durations, rows and
// up to 16 adapter values for a success or an error; the error's summary for an error.
[[nodiscard]] NodeRunStats node_stats(NodeRunStatus status, const ResultDetails& details);

// The eight characters of the time of day in a log line's "ts" (bytes 11 to 18), when they are
// digits and colons.
[[nodiscard]] std::optional<std::string> clock_time(std::string_view ts);

class Bridge {
 public:
  using RunEventSink = nuv_sdk::contracts::run_events::RunEventSink;
  using RunEventKind = nuv_sdk::contracts::run_events::RunEventKind;

  // The sink must outlive the bridge. The request's node ids, scope and mode are copied.
  Bridge(RunEventSink& sink, const nuv_sdk::contracts::executor::ExecutionRequest& request, Coverage coverage,
         LogLevel echo_level);

  // One line of dbt's standard output, without its line ending: may send events, and gives what
  // to show of it. Never fails: an unreadable line is hidden or ignored.
  [[nodiscard]] std::optional<DbtLine> line(std::string_view text);

  // Sends the closing events from the step's report and dbt's results; only the first call does
  // anything.
  void finish(const nuv_sdk::contracts::executor::ExecutionReport& report, const runs::RunResults& results);

  // Ends a run that failed before its results could be read: a run that dbt announced (by its
  // invocation id) is started if it wasn't, and a started run ends with outcome `unknown`. A run
  // dbt never announced sends nothing.
  void close_unfinished();

  [[nodiscard]] bool started() const { return run_id_.has_value(); }
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  struct Pending {
    std::string invocation_id;
    std::optional<TimestampMs> at;
  };

  void emit(std::optional<TimestampMs> at, RunEventKind kind);
  void start_run(std::string run_id, std::optional<TimestampMs> at, bool live);
  void node_started(const std::string& node, std::optional<TimestampMs> at, std::optional<std::string> thread);
  void node_finished(const std::string& node, const nuv_core::json::Value* run_result, std::optional<TimestampMs> at);
  // Whether a NodeFinished line of this node or check would send an event.
  [[nodiscard]] bool awaits_end(std::string_view node) const;
  void check_finished(const std::string& check, std::string_view status, const ResultDetails& details,
                      std::optional<TimestampMs> at);
  [[nodiscard]] std::vector<std::string> covers(std::string_view check) const;

  RunEventSink& sink_;
  std::vector<std::string> requested_;
  std::set<std::string, std::less<>> requested_set_;
  std::optional<std::string> scope_;
  nuv_sdk::contracts::executor::ExecutionMode mode_;
  Coverage coverage_;
  LogLevel echo_level_;
  std::optional<TimestampMs> last_at_;
  std::optional<Pending> pending_;
  std::optional<std::string> run_id_;
  std::map<std::string, NodeRunStats, std::less<>> finished_nodes_;
  std::set<std::string, std::less<>> reported_checks_;
  bool finished_ = false;
};

}  // namespace nuv_provider_dbt::events
