#pragma once
// The dashboard's front page: live banners, the last run, tiles, recent runs, what needs
// attention with the plan's summary, and the health, coverage and modules cards.

#include <nuv_web/dashboard/views.hpp>
#include <nuv_web/live/live_run.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace nuv_web::home {

// The whole document, in the page shell of the section "home".
[[nodiscard]] std::string home_page(const dashboard::Shell& shell, const dashboard::HomeView& view,
                                    std::span<const live::LiveRun> live_runs, std::uint64_t generation);

}  // namespace nuv_web::home
