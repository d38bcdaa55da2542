#pragma once
// The data half of a node's decision: reached for a node that was built before, has a complete
// fingerprint and no code change. Every `depends_on` entry is looked at through what is known of
// it now (a source's data version, an upstream node's decision and build) and filed into one of
// six lists; the lists, the node's policy and the time then give build or reuse with one reason.

#include <nuv_state/project.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuv_state::planner {

// What the plan has decided of one node so far; kept by node position.
struct Decided {
  nuv_core::state::PlanAction action = nuv_core::state::PlanAction::Build;
  nuv_core::state::ReasonCode code = nuv_core::state::ReasonCode::NeverBuilt;
  bool known = false;  // false until the node's turn in planning order
};

// Lookups built once per plan. Views point into the project, which outlives the plan.
struct PlanContext {
  const Project& project;
  const nuv_core::state::StateSnapshot* snapshot;
  std::unordered_map<std::string_view, std::size_t> node_at;    // node id to its position
  std::unordered_map<std::string_view, std::size_t> source_at;  // source id to its position
  std::vector<Decided> decided;                                 // by node position

  explicit PlanContext(const Project& of, const nuv_core::state::StateSnapshot* recorded);
};

struct Decision {
  nuv_core::state::PlanAction action = nuv_core::state::PlanAction::Build;
  nuv_core::state::Reason reason;
};

// Evaluates the node's inputs against its recorded state and decides; appends the evidence it
// gathers to `evidence`. Never fails.
[[nodiscard]] Decision decide_from_inputs(const PlanContext& context, const Node& node,
                                          const nuv_core::state::NodeState& recorded, nuv_core::state::Timestamp now,
                                          std::vector<nuv_core::state::Evidence>& evidence);

}  // namespace nuv_state::planner
