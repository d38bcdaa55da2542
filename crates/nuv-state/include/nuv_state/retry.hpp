#pragma once
// Narrowing a fresh plan to a retry of what failed last time. The retry builds the failed and
// skipped nodes that must still be built, and nothing that changed since: a target waits (is held
// back) while a node it reads will be built by the plan without being retried.

#include <nuv_state/project.hpp>

#include <nuv_core/state/plan.hpp>

#include <map>
#include <string>
#include <vector>

namespace nuv_state::retry {

struct HeldBack {
  std::string node;    // the target that is not built
  std::string parent;  // the first node it reads (in `depends_on` order) built but not retried
  friend bool operator==(const HeldBack&, const HeldBack&) = default;
};

struct RetrySplit {
  std::vector<std::string> retried;        // targets built, in plan order
  std::vector<std::string> reused;         // targets the fresh plan reuses, in plan order
  std::vector<HeldBack> held_back;         // in plan order
  std::vector<std::string> changed_since;  // not targets, but the command would build them; plan order
  std::vector<std::string> not_planned;    // targets without a plan entry, ascending
  friend bool operator==(const RetrySplit&, const RetrySplit&) = default;
};

using Actions = std::map<std::string, nuv_core::state::PlanAction, std::less<>>;

// `plan` is the fresh plan of the retried command (entries in dependency order), `targets` the
// last run's failed and skipped nodes, `to_build` what the command would build after its own
// selection, and `project_actions` the actions of a plan of the whole project, for upstream nodes
// the plan doesn't list. Never fails.
[[nodiscard]] RetrySplit split_retry(const nuv_core::state::ExecutionPlan& plan, const IdSet& targets,
                                     const IdSet& to_build, const Actions& project_actions);

}  // namespace nuv_state::retry
