#pragma once
// What the lineage pages inline: the layout library (dagre with graphlib, unchanged), the
// explorer script and the lineage style sheet, compiled in from assets/ (see CMakeLists.txt);
// and the live-run view's script and style sheet, which the served page carries between them.

#include "page/dashboard_assets.hpp"

#include <string_view>

namespace nuv_web::assets {

std::string_view dagre_js();
std::string_view lineage_js();
std::string_view lineage_css();
std::string_view offline_html();

}  // namespace nuv_web::assets

namespace nuv_web::lineage {

// The live-run view's script and style sheet, in the places the explorer relies on: the script
// registers its plugin before the explorer starts.
inline std::string_view live_view_js() { return assets::live_js(); }
inline std::string_view live_view_css() { return assets::live_css(); }

}  // namespace nuv_web::lineage
