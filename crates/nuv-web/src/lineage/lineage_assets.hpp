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

// The live-run view is not part of this build yet: its script and style sheet are empty, and the
// page keeps their places in the order the explorer relies on.
inline std::string_view live_view_js() { return {}; }
inline std::string_view live_view_css() { return {}; }

}  // namespace nuv_web::lineage
