#pragma once
// The label rule of `node_label` over an entry already found, for callers with the run's lookups.

#include <nuv_sdk/contracts/error_catalogue.hpp>

#include <nuv_core/state/plan.hpp>

#include <string>
#include <string_view>

namespace nuv_state::failure {

// `node_label` with the plan's first entry for the id given (none when the plan has none).
[[nodiscard]] std::string label_with(const nuv_core::state::PlanEntry* entry,
                                     const nuv_sdk::contracts::error_catalogue::ProjectIndex* index,
                                     std::string_view id);

}  // namespace nuv_state::failure
