#pragma once
// Where a deferred dbt run should read each node from. A node built here, with the code it has
// now, in the current target, whose table is still there, points at this target; everything else
// (a node whose tests failed there too: its table holds the failing data) points upstream, and
// what the project doesn't build as a table or view is never deferred to.

#include <nuv_state/defer/pointer_choice.hpp>
#include <nuv_state/project.hpp>

#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/target_identity.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_state::defer {

// One node of the dbt manifest the export looks at.
struct Candidate {
  std::string id;
  bool deferrable = false;  // a table or view the project builds
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

using RelationChecks = std::map<std::string, RelationCheck, std::less<>>;

// The project's nodes by id; views into the project.
[[nodiscard]] std::map<std::string_view, const Node*, std::less<>> by_id(const Project& project);

// The ids of the candidates that could point at this target once their tables are checked:
// sorted, without repeats.
[[nodiscard]] std::vector<std::string> defer_candidates(const Project& project, const std::vector<Candidate>& candidates,
                                                        const nuv_core::state::StateSnapshot* snapshot,
                                                        const nuv_core::state::TargetIdentity& current);

// One choice per candidate id, sorted by id (of repeated ids the first is kept). `checks` is
// nullptr when no relation was checked.
[[nodiscard]] std::vector<PointerChoice> choose_pointers(const Project& project,
                                                         const std::vector<Candidate>& candidates,
                                                         const nuv_core::state::StateSnapshot* snapshot,
                                                         const nuv_core::state::TargetIdentity& current,
                                                         const RelationChecks* checks);

}  // namespace nuv_state::defer
