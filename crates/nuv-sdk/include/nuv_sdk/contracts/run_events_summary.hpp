#pragma once
// A run's events folded into one summary, and the in-memory sink that keeps a running build's
// events until they are folded. The fold itself walks the events and calls the operations below;
// these records only know how to take one node or one finished check in.

#include <nuv_core/json/writer.hpp>
#include <nuv_sdk/contracts/name_index.hpp>
#include <nuv_sdk/contracts/run_events.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_sdk::contracts::run_events {

// The last check_finished event of one check, kept whole.
struct CheckSummary {
  std::string check;
  std::vector<std::string> covers;
  CheckStatus status = CheckStatus::Unknown;
  std::optional<std::uint64_t> failures;
  std::optional<ErrorSummary> error;
  friend bool operator==(const CheckSummary&, const CheckSummary&) = default;
};

// One node of a run.
struct NodeSummary {
  std::string node;
  bool requested = false;  // listed by the run's run_started event; fixed when the entry is made
  NodeRunStats stats;      // everything the events said about the node, merged
  friend bool operator==(const NodeSummary&, const NodeSummary&) = default;
};

// Counts over the nodes of a summary, filled once after the last event.
struct RunTotals {
  std::optional<std::uint64_t> duration_ms;          // finished minus started, when known and not negative
  std::map<NodeRunStatus, std::uint64_t> by_status;  // only statuses with at least one node
  std::uint64_t rows_affected = 0;                   // saturating sum
  std::uint64_t rows_unreported = 0;  // running, success, error or unknown nodes without rows_affected
  bool rows_at_least = false;         // rows_unreported != 0: rows_affected is a lower bound

  // The number of nodes in that status; 0 when none.
  [[nodiscard]] std::uint64_t count(NodeRunStatus status) const;

  friend bool operator==(const RunTotals&, const RunTotals&) = default;
};

// Lets hashed sets and maps of node and check names be searched with a string_view.
struct CheckNameHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// Node id -> position in RunSummary::nodes. Owned by whoever folds the events.
using NodeIndex = NameIndex;

struct RunSummary {
  std::optional<std::string> run_id;  // of the first event; none only without events
  std::optional<std::string> scope;   // of the first event that has one
  std::optional<ExecutionMode> mode;
  bool live = false;
  std::optional<TimestampMs> started_at;
  std::optional<TimestampMs> finished_at;
  std::optional<RunOutcome> outcome;  // none while the run has not said how it ended
  std::vector<NodeSummary> nodes;     // in the order the nodes first appeared
  RunTotals totals;
  std::vector<CheckSummary> checks;   // one per check name, in order of first appearance
  // Check name -> position in `checks`, kept by check_finished so a run with many checks folds in
  // linear time. `check` and `check_finished` fall back to a scan when a caller filled `checks`
  // without it.
  NameIndex check_positions;

  // The node's entry for change: the existing one unchanged (its `requested` untouched), else a
  // new queued entry appended and indexed.
  NodeSummary& node(NodeIndex& index, std::string_view node_id, bool requested);
  // The first entry of that node, or none (a scan of `nodes`).
  [[nodiscard]] const NodeSummary* get(std::string_view node_id) const;
  // The check's summary, or none.
  [[nodiscard]] const CheckSummary* check(std::string_view check_name) const;
  // Folds one finished check in: an earlier result of the same check is taken back from the
  // covered nodes' test counts first, so a check that finishes twice counts once, with its last
  // status. Covered nodes the index does not know are passed over.
  void check_finished(NodeIndex& index, CheckSummary summary);

  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

// `later` completed from `earlier`: absent times, rows and thread, an empty adapter map, and (for
// a skipped or failed later) blockers or error are taken from `earlier`; test counts are added
// when `earlier` was still queued or running.
[[nodiscard]] NodeRunStats finish_over(const NodeRunStats& earlier, NodeRunStats later);

// Applies the events in the order given and fills the totals after the last one. Any sequence
// gives a summary: a node first seen in any event gets an entry, a later run_started or
// run_finished overwrites what an earlier one set, and no events give the empty summary. Pure;
// linear in the events (node and check lookups go through indexes).
[[nodiscard]] RunSummary run_summary(std::span<const RunEvent> events);

// The same fold one event at a time, for events read one by one (a journal streamed from disk,
// so that its events are never all held at once). `finish` computes the totals.
class RunFold {
 public:
  void apply(const RunEvent& event);
  // The same, moving the event's texts into the summary instead of copying them.
  void apply(RunEvent&& event);
  [[nodiscard]] RunSummary finish() &&;

 private:
  RunSummary summary_;
  NodeIndex index_;
};

// Keys run_id, scope, mode, live, started_at, finished_at, outcome, nodes, totals (checks are
// never written); optional values as null.
void write_json(nuv_core::json::Writer& out, const RunSummary& summary);
void write_json(nuv_core::json::Writer& out, const NodeSummary& summary);
void write_json(nuv_core::json::Writer& out, const RunTotals& totals);

// Keeps every event of one run in memory, in the order emitted. Safe to share between the thread
// that emits and the one that reads.
class CollectedEvents final : public RunEventSink {
 public:
  void emit(RunEvent event) override;
  // A copy of everything collected so far; the collector keeps its events.
  [[nodiscard]] std::vector<RunEvent> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RunEvent> events_;
};

}  // namespace nuv_sdk::contracts::run_events
