/*
 * Small helpers for project values: setting the digest of the checks, comparing it with a recorded
 * state, and starting a snapshot from the head's fields without its entries.
 */
#include <nuv_state/project.hpp>

#include <utility>

namespace nuv_state {

// Callable only on an rvalue: the node is moved through to the result, leaving the original moved
// from.
Node Node::with_checks(std::optional<std::string> digest) && {
  checks = std::move(digest);
  return std::move(*this);
}

bool Node::is_tested(const nuv_core::state::NodeState& state) const {
  return state.is_tested_with(checks ? std::optional<std::string_view>(*checks) : std::nullopt);
}

Source Source::with_checks(std::optional<std::string> digest) && {
  checks = std::move(digest);
  return std::move(*this);
}

nuv_core::state::StateSnapshot emptied_base(const nuv_core::state::StateSnapshot& head) {
  // Field by field, so the two maps are never copied only to be cleared.
  nuv_core::state::StateSnapshot base;
  base.schema_version = head.schema_version;
  base.parent = head.parent;
  base.created_at = head.created_at;
  base.run_id = head.run_id;
  base.target = head.target;
  return base;
}

}  // namespace nuv_state
