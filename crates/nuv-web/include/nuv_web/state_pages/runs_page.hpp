#pragma once
// The runs page and the pieces only it uses: the selection link, the outcome in words and as a
// glyph, the State section of a selected run and the note on the last run's failures.

#include <nuv_web/dashboard/runs.hpp>
#include <nuv_web/dashboard/views.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_web::state_pages {

// The whole document, in the page shell of the section "state".
[[nodiscard]] std::string runs_html(const dashboard::Shell& shell, const dashboard::state::RunsView& view,
                                    std::uint64_t generation);
// The query string that keeps the selected filters and selects the run.
[[nodiscard]] std::string run_link(const std::vector<dashboard::state::RunFacet>& facets, std::string_view run_id);
[[nodiscard]] std::string outcome_words(const dashboard::state::RunRow& row);
[[nodiscard]] std::string outcome_glyph(dashboard::state::RowOutcome outcome, std::string_view title);
[[nodiscard]] std::string state_section(const dashboard::state::RunRow& row);
// "; {names} failed or weren't recorded" and "; the tests of {names} failed", escaped.
[[nodiscard]] std::string failures_note(const dashboard::state::LastRunView& last);

}  // namespace nuv_web::state_pages
