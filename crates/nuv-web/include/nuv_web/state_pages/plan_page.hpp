#pragma once
// The plan page: what the next build would do with every node and why, with the why panel of one
// selected node beside the decisions.

#include <nuv_web/dashboard/views.hpp>

#include <cstdint>
#include <string>

namespace nuv_web::state_pages {

// The whole document, in the page shell of the section "state". `as_json` shows the why panel's
// data as its JSON document.
[[nodiscard]] std::string plan_html(const dashboard::Shell& shell, const dashboard::state::PlanView& view,
                                    bool as_json, std::uint64_t generation);

// The why panel's reason chain: one nested list item per line, closing only the levels really
// opened, so a chain whose depth jumps or starts above 0 still gives well-formed markup.
void reason_chain(std::string& out, const std::vector<dashboard::state::ChainLine>& chain);

}  // namespace nuv_web::state_pages
