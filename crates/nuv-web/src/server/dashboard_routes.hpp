#pragma once
// The dashboard's own routes: the home page, the home and shell documents, the snapshot status
// the pages poll, the graph document and the font files.

#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>

#include <memory>

namespace nuv_web::server {

// Registers /, /index.html, /api/home, /api/shell, /api/version, /api/graph and
// /assets/fonts/{file}.
void add_dashboard_routes(Router& router, const std::shared_ptr<AppState>& state);

}  // namespace nuv_web::server
