#pragma once
// Build or reuse, node by node. The planner orders the project's nodes so that every node comes
// after everything it reads, then decides each one against the latest recorded snapshot: never
// built, code changed, upstream changes, new source data, the node's freshness policy, a target
// change and whether its table is still there. Every entry carries exactly one reason with its
// message and the evidence it rests on. Pure: no I/O, no clock.

#include <nuv_state/project.hpp>

#include <nuv_core/graph/cycle.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace nuv_state::planner {

enum class PlanErrorKind : std::uint8_t { Cycle = 0, DuplicateNode = 1 };

struct PlanError {
  PlanErrorKind kind = PlanErrorKind::Cycle;
  nuv_core::graph::Cycle cycle{};  // Cycle: the ids along it
  std::string node{};              // DuplicateNode: the id found twice
  friend bool operator==(const PlanError&, const PlanError&) = default;
};

// "the dependency graph has a cycle: a → b → a"; "node `x` is defined twice".
[[nodiscard]] std::string to_string(const PlanError& error);

struct PlanOptions {
  bool full_refresh = false;       // the user asked for a full refresh
  bool relations_checked = false;  // relation results are in the nodes; NotChecked counts as unverified
  bool target_changed = false;     // the recorded state was built in another target
  // The sources' versions were read after every recorded build had ended (the planning command
  // measured them itself, holding the run lock): times are whole seconds, so a reading in the
  // same second as a build counts as after it. A reading from an earlier second never does.
  bool measured_after_builds = false;
  // The run builds without running tests (`nuv state run`, ...). Otherwise a reused node whose
  // tests are due (`tests_due`) but can't run without a build of it (`checks_need_build`) is
  // built instead, so that its tests run; every other due test runs on the reused build, which
  // is the run's business, not the plan's.
  bool without_tests = false;
};

// Whether a source's version read at `observed_at` tells about the data a build that ended at
// `built_at` read, that is, was read after it: the one rule by which a plan takes a source's
// version as evidence for reusing a node built from it. Times are whole seconds, so a reading in
// the second the build ended counts as after it only with `measured_after_builds` (the reading
// was taken after every recorded build had ended); a reading from an earlier second never does.
[[nodiscard]] bool observed_after_build(nuv_core::state::Timestamp observed_at, nuv_core::state::Timestamp built_at,
                                        bool measured_after_builds);

// One node in planning order: its position in the project's node list and its layer (the length
// of its longest upstream path of project nodes).
struct Placed {
  std::size_t node = 0;
  std::uint32_t layer = 0;
  friend bool operator==(const Placed&, const Placed&) = default;
};

// The nodes sorted by layer, then id as bytes; edges come from `depends_on` entries that name a
// node. Fails with DuplicateNode for the first id met twice in list order (before any ordering),
// else with Cycle when the nodes depend on each other in a circle.
[[nodiscard]] std::expected<std::vector<Placed>, PlanError> order(const std::vector<Node>& nodes);

// One entry per selected node, in planning order; unselected nodes are still decided, because
// their readers depend on the decisions. `based_on` is copied into the plan only when a snapshot
// is given. Fails only as `order` does.
[[nodiscard]] std::expected<nuv_core::state::ExecutionPlan, PlanError> plan_with(
    const Project& project, nuv_core::state::SnapshotId based_on, const nuv_core::state::StateSnapshot* snapshot,
    const IdSet& selected, nuv_core::state::Timestamp now, const PlanOptions& options);

// The ids, in planning order, of the nodes a plan of every node would reuse when no relation had
// been checked, no full refresh asked for and only `options.target_changed` kept: the relations
// the run commands check in the warehouse before planning for real.
[[nodiscard]] std::expected<std::vector<std::string>, PlanError> reuse_candidates(
    const Project& project, nuv_core::state::SnapshotId based_on, const nuv_core::state::StateSnapshot* snapshot,
    nuv_core::state::Timestamp now, const PlanOptions& options);

}  // namespace nuv_state::planner
