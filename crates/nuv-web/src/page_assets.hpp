#pragma once
// The explorer page's files, compiled in from assets/ (see CMakeLists.txt).

#include <string_view>

namespace nuv_web::assets {

// The page's template: the styles, the script, the source marker, the document and the pages'
// allowed connections go where @@STYLE@@, @@SCRIPT@@, @@SOURCE@@, @@GRAPH@@ and @@CONNECT@@ stand.
std::string_view explorer_html();
std::string_view explorer_css();
std::string_view explorer_js();

}  // namespace nuv_web::assets
