#pragma once
// Turning a finished dbt run into the next state snapshot of its scope. A node's recorded state
// advances only when it built successfully with a complete fingerprint; everything else keeps
// its last good state (a failed build loses its test record), so the next plan rebuilds exactly
// what didn't advance. Pure: the caller commits the snapshot.

#include <nuv_state/project.hpp>

#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuv_state::recorder {

enum class RunStatus : std::uint8_t { Succeeded = 0, Failed = 1, Skipped = 2 };

// One node's result in the run.
struct NodeRun {
  std::string node;  // unique id
  RunStatus status = RunStatus::Failed;
  std::optional<nuv_core::state::Timestamp> finished_at{};
  bool checks_passed = false;  // its data tests ran in this run and all passed
  bool checks_failed = false;  // its data tests ran in this run and one of them failed
  friend bool operator==(const NodeRun&, const NodeRun&) = default;
};

struct RecordOutcome {
  nuv_core::state::StateSnapshot snapshot;
  std::vector<std::string> advanced;  // ascending, no repeats
  std::vector<std::string> ignored;   // ids that are no project node; ascending, no repeats
  // Nodes that ran but kept their last good state, with why.
  std::map<std::string, std::string, std::less<>> notes;
};

// What test results did to the states they name.
struct TestedLists {
  std::vector<std::string> passed;   // now tested; ascending, repeats kept
  std::vector<std::string> failed;   // now marked; ascending, repeats kept
  std::vector<std::string> ignored;  // no project node, no recorded state, or no checks; ascending
};

struct TestOutcome {
  nuv_core::state::StateSnapshot snapshot;
  std::vector<std::string> passed;   // ascending, repeats kept
  std::vector<std::string> failed;   // ascending, repeats kept
  std::vector<std::string> ignored;  // ascending, repeats kept
};

// The snapshot after a build-type run, on top of `snapshot` (its `parent` is `based_on` when a
// snapshot is given). Runs are applied in order. A node marked for failed tests loses its mark
// only when its tests ran and passed; built without that, its state records the build and keeps
// the mark. A node built on a marked node that didn't build records the mark's run as the build
// it read. `versions_apply` says whether the sources' current versions describe the data this run
// read; without it the inputs are recorded without versions. The snapshot has no target: the run
// commands set it. Never fails.
[[nodiscard]] RecordOutcome record(const Project& project, nuv_core::state::SnapshotId based_on,
                                   const nuv_core::state::StateSnapshot* snapshot, const std::vector<NodeRun>& runs,
                                   const std::string& run_id, nuv_core::state::Timestamp at, bool versions_apply);

// The snapshot after a test run: test records set for nodes whose checks passed (with their
// current checks digest, and a failed-test mark cleared); a node whose checks failed loses its
// test record and is marked with this run, as a build whose tests fail is, and its recorded
// readers that read the failing build record this run as the build they read. `status` is not
// read. Parent and target are the head's.
[[nodiscard]] TestOutcome record_tests(const std::vector<Node>& nodes, nuv_core::state::SnapshotId head_id,
                                       const nuv_core::state::StateSnapshot& head, const std::vector<NodeRun>& runs,
                                       const std::string& run_id, nuv_core::state::Timestamp at);

// The tests that ran in a build on builds it reused, applied to the build's snapshot `next` as
// `record_tests` applies them (under `next`'s run id; results without a time take `at`); the
// snapshot's schema version follows its marks.
TestedLists record_reused_tests(nuv_core::state::StateSnapshot& next, const std::vector<Node>& nodes,
                                const std::vector<NodeRun>& runs, nuv_core::state::Timestamp at);

}  // namespace nuv_state::recorder
