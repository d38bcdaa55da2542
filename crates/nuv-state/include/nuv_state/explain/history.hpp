#pragma once
// A node's story across the recorded snapshots of its scope, and the explanation of one plan
// decision traced to its upstream causes.

#include <nuv_state/explain/diff.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuv_state::explain {

// The snapshot holds a new build of the node. `first` is true when the snapshot just before did
// not hold the node (or there was none). `checks_failed_in` is the mark the build still carries:
// it was built untested after its tests failed in that run.
struct BuiltEvent {
  nuv_core::state::SnapshotId snapshot;
  std::string run_id;
  nuv_core::state::Timestamp built_at;
  bool first = false;
  std::vector<Change> changes;
  std::optional<std::string> checks_failed_in{};
  friend bool operator==(const BuiltEvent&, const BuiltEvent&) = default;
};

// The node was not rebuilt, but its tests were recorded again: the test record's run and time.
struct TestedEvent {
  nuv_core::state::SnapshotId snapshot;
  std::string run_id;
  nuv_core::state::Timestamp at;
  friend bool operator==(const TestedEvent&, const TestedEvent&) = default;
};

// The node was not rebuilt, but its recorded build was marked: its tests (or the build it kept
// instead of one whose tests failed) failed in `run_id`, recorded at `at` (the snapshot's time).
struct TestsFailedEvent {
  nuv_core::state::SnapshotId snapshot;
  std::string run_id;
  nuv_core::state::Timestamp at;
  friend bool operator==(const TestsFailedEvent&, const TestsFailedEvent&) = default;
};

// The node was in the snapshot just before and is not in this one.
struct DroppedEvent {
  nuv_core::state::SnapshotId snapshot;
  friend bool operator==(const DroppedEvent&, const DroppedEvent&) = default;
};

// One event of a node's history, of the kinds built, tested, dropped and tests failed (in this
// order).
using NodeEvent = std::variant<BuiltEvent, TestedEvent, DroppedEvent, TestsFailedEvent>;

// The explanation of one plan entry: the entry, and the upstream entries that explain it, in
// the order of the entry's `depends_on`. `repeated` marks a node already explained earlier in
// the same answer; its causes are then left empty.
struct Explanation {
  nuv_core::state::PlanEntry entry;
  std::vector<Explanation> causes;
  bool repeated = false;
  friend bool operator==(const Explanation&, const Explanation&) = default;
};

// The node's events across a scope's history, given oldest snapshot first, returned newest first:
// at most one event per snapshot (a new build with its changes, tests recorded again, a mark for
// failed tests, or the node leaving the recorded state). A node no snapshot holds has no events.
[[nodiscard]] std::vector<NodeEvent> node_history(
    std::span<const std::pair<nuv_core::state::SnapshotId, nuv_core::state::StateSnapshot>> history,
    std::string_view node);

// The node's plan entry with the upstream builds that caused it, traced depth first in
// `depends_on` order to the root causes; a node met again anywhere in the same answer is shown
// with `repeated` true and no causes, so each node is expanded once and a cycle can't loop. None
// when no entry has that node id.
[[nodiscard]] std::optional<Explanation> explain(const nuv_core::state::ExecutionPlan& plan, std::string_view node);

// "built", "tested", "dropped", "tests_failed".
[[nodiscard]] std::string_view event_name(const NodeEvent& event);

// JSON forms. An event is one object tagged by "event" first, then its kind's keys in field
// order; a built event's `checks_failed_in` only when set. An explanation is {entry, causes, repeated}, with `repeated` written only when true;
// the tree is written depth first without recursion, so its depth is bounded only by memory.
void write_json(nuv_core::json::Writer& out, const NodeEvent& event);
void write_json(nuv_core::json::Writer& out, const Explanation& explanation);

}  // namespace nuv_state::explain
