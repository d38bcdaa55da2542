/*
 * Gives the reason why a recorded build still needs its tests run, or nothing when it doesn't, as
 * for a node without a recorded state or without checks.
 */
#include <nuv_state/tests_due.hpp>

#include <fmt/format.h>

namespace nuv_state {

using nuv_core::state::Reason;
using nuv_core::state::ReasonCode;

std::optional<Reason> tests_due(const Node& node, const nuv_core::state::NodeState* recorded) {
  if (recorded == nullptr || !node.checks) return std::nullopt;
  // The recorder clears `tested` when it sets this mark, so testing `tested` first would report a
  // failure as an untested build.
  if (recorded->checks_failed_in) {
    return Reason{ReasonCode::ChecksFailed,
                  fmt::format("its tests failed in run {} and haven't passed since", *recorded->checks_failed_in)};
  }
  if (!recorded->tested) {
    return Reason{ReasonCode::NotTested, fmt::format("its build of run {} hasn't been tested", recorded->run_id)};
  }
  if (!node.is_tested(*recorded)) {
    return Reason{ReasonCode::ChecksChanged,
                  fmt::format("its tests changed since they passed in run {}", recorded->tested->run_id)};
  }
  return std::nullopt;
}

}  // namespace nuv_state
