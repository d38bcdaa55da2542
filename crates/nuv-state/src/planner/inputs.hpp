#pragma once
// What the planner's steps share: the lookups of one plan, kept by node position, the order over
// positions, and the data half of a node's decision. That half is reached for a node that was
// built before, has a complete fingerprint and no code change: every `depends_on` entry is looked
// at through what is known of it now (a source's data version, an upstream node's decision and
// build) and filed into one of six lists; the lists, the node's policy and the time then give
// build or reuse with one reason.

#include <nuv_state/planner.hpp>
#include <nuv_state/project.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuv_state::planner {

// What the plan has decided of one node so far; kept by node position.
struct Decided {
  nuv_core::state::PlanAction action = nuv_core::state::PlanAction::Build;
  nuv_core::state::ReasonCode code = nuv_core::state::ReasonCode::NeverBuilt;
  bool known = false;  // false until the node's turn in planning order
};

// What an id names: a node and/or a source, by position in their lists.
struct IdRef {
  static constexpr std::size_t k_none = static_cast<std::size_t>(-1);
  std::size_t node = k_none;
  std::size_t source = k_none;
};

using IdIndex = std::unordered_map<std::string_view, IdRef>;

// Every node id with its position; fails with DuplicateNode for the first id met twice.
[[nodiscard]] std::expected<IdIndex, PlanError> index_nodes(const std::vector<Node>& nodes);

// `order` over edges between node positions (from the parent to its reader).
[[nodiscard]] std::expected<std::vector<Placed>, PlanError> order_by_position(
    const std::vector<Node>& nodes, const std::vector<std::pair<std::size_t, std::size_t>>& edges);

// Lookups built once per plan, so every id is hashed once per use and every recorded state is
// found once. Views point into the project and the snapshot, which outlive the plan.
struct PlanContext {
  const Project& project;
  IdIndex ids;                                               // every node and source id
  // Each node's `depends_on` resolved once, in order: inputs[first_input[p]..first_input[p+1]).
  std::vector<IdRef> inputs;
  std::vector<std::size_t> first_input;
  std::vector<const nuv_core::state::NodeState*> recorded;   // by node position; nullptr when none
  std::vector<Decided> decided;                              // by node position
  // False when only the decisions count (the reuse check): no evidence is gathered and reason
  // messages stay empty, which saves most of the allocations of a plan.
  bool explain = true;
  // PlanOptions::measured_after_builds.
  bool measured_after_builds = false;

  // Takes the index of the project's nodes over and adds the sources.
  PlanContext(const Project& of, const nuv_core::state::StateSnapshot* snapshot, IdIndex node_index);
  // Parent to reader, for every input that is a node.
  [[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> node_edges() const;
};

// A reason whose message is formatted only when the plan explains itself.
template <typename... Args>
[[nodiscard]] nuv_core::state::Reason reason(const PlanContext& context, nuv_core::state::ReasonCode code,
                                             fmt::format_string<Args...> format, Args&&... args) {
  if (!context.explain) return {code, {}};
  return {code, fmt::format(format, std::forward<Args>(args)...)};
}

// The six lists of one node's inputs, in `depends_on` order. Names are views into the project,
// except where a bracketed explanation had to be added. One value serves every node of a plan,
// cleared before each, so its buffers are allocated once.
struct InputLists {
  std::vector<std::string_view> upstream_code;
  std::vector<std::string_view> upstream_full_refresh;
  std::vector<std::string_view> new_data;
  std::vector<std::string_view> unchanged;
  std::vector<std::string> no_evidence;
  std::vector<std::string_view> unrecognised;  // raw ids

  void clear();
};

struct Decision {
  nuv_core::state::PlanAction action = nuv_core::state::PlanAction::Build;
  nuv_core::state::Reason reason;
};

// Evaluates the node's inputs against its recorded state and decides; appends the evidence it
// gathers to `evidence`. `lists` is scratch space. Never fails.
[[nodiscard]] Decision decide_from_inputs(const PlanContext& context, std::size_t position,
                                          const nuv_core::state::NodeState& recorded, nuv_core::state::Timestamp now,
                                          InputLists& lists, std::vector<nuv_core::state::Evidence>& evidence);

}  // namespace nuv_state::planner
