#pragma once
// Whether a node's recorded build still has to be tested: the rule behind reusing a build only
// once it passed the tests the project has now, which `nuv state build` applies to the builds it
// reuses and `nuv state test` to the builds it tests.

#include <nuv_state/project.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <optional>

namespace nuv_state {

// Why the tests of the node's recorded build are due, or none when they aren't. A build counts as
// tested only when its tests passed on that very build (a build starts without a test record, and
// only a test run of it makes one) with the checks digest the node has now, and none failed on it
// since (a failure marks the state and drops its test record). So, first match:
// - no recorded build, or a node without tests: none;
// - a marked build: `checks_failed`, "its tests failed in run {} and haven't passed since";
// - no test record: `not_tested`, "its build of run {} hasn't been tested";
// - a test record of other checks, or of checks it doesn't name: `checks_changed`, "its tests
//   changed since they passed in run {}";
// - otherwise none.
[[nodiscard]] std::optional<nuv_core::state::Reason> tests_due(const Node& node,
                                                               const nuv_core::state::NodeState* recorded);

}  // namespace nuv_state
