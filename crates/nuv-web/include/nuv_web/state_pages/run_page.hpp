#pragma once
// The page of one run, its side panel, the sections drawn from the last run's record, and the
// page shown for a run that isn't listed.

#include <nuv_web/dashboard/runs.hpp>
#include <nuv_web/dashboard/views.hpp>

#include <nuv_core/state/snapshot.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_web::state_pages {

// The whole document; `nodes_tab` opens it on the node table instead of the timeline.
[[nodiscard]] std::string run_html(const dashboard::Shell& shell, const dashboard::state::RunView& view, bool nodes_tab,
                                   std::uint64_t generation);
void run_side_panel(std::string& out, const dashboard::state::RunView& view, bool nodes_tab);
// The failures, state and next step the last run's record tells, linked from `root`.
void last_run_sections(std::string& out, const dashboard::state::LastRunView& last,
                       std::optional<nuv_core::state::SnapshotId> snapshot, bool failures_known, std::string_view root);
// The 404 page of a run id no listed run has.
[[nodiscard]] std::string missing_run_html(const dashboard::Shell& shell, std::string_view run_id,
                                           std::uint64_t generation);

}  // namespace nuv_web::state_pages
