#pragma once
// The target change of two snapshots, shared by the state diff and the node history.

#include <nuv_state/explain/diff.hpp>

#include <nuv_core/state/snapshot.hpp>

#include <optional>

namespace nuv_state::explain {

// None when neither snapshot records a target or both record the same one (all six fields);
// otherwise each side's display text, absent on a side without a target.
[[nodiscard]] std::optional<TargetChange> target_change(const nuv_core::state::StateSnapshot& older,
                                                        const nuv_core::state::StateSnapshot& newer);

}  // namespace nuv_state::explain
