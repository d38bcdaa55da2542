#pragma once
// The dashboard pages' style sheets, scripts and fonts, compiled in from assets/ (see
// CMakeLists.txt).

#include <string_view>

namespace nuv_web::assets {

std::string_view dashboard_css();
std::string_view state_css();
std::string_view dashboard_js();
std::string_view state_js();
// The lineage page's live-run view (its script defines `NuvLive` and the explorer plugin).
std::string_view live_js();
std::string_view live_css();
std::string_view catalog_css();
std::string_view catalog_js();
std::string_view model_js();

std::string_view plex_sans_regular();
std::string_view plex_sans_medium();
std::string_view plex_sans_semibold();
std::string_view plex_mono_regular();
std::string_view plex_mono_medium();

}  // namespace nuv_web::assets
