#pragma once
// The catalog routes: the catalog page and its JSON, one node's page and its JSON. Each job is a
// plain function of what one request reads once, so the server and the dashboard probe answer
// alike.

#include <nuv_web/state_pages/routes.hpp>

#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace nuv_web::server {

class AppState;
class Router;
class Snapshot;

struct CatalogJob {
  const dashboard::Dashboard& dashboard;
  const Snapshot& snapshot;
  bool loopback = true;
  std::uint64_t generation = 0;
  nuv_core::state::Timestamp now;
};

// The raw query string read as form pairs; none gives no pairs.
[[nodiscard]] state_pages::Answer catalog_page(const CatalogJob& job, std::optional<std::string_view> query);
[[nodiscard]] state_pages::Answer catalog_json(const CatalogJob& job, std::optional<std::string_view> query);
// No id (one that couldn't be decoded) or an id naming no node: 404 with the not-found page.
[[nodiscard]] state_pages::Answer model_page(const CatalogJob& job, std::optional<std::string_view> id,
                                             std::optional<std::string_view> query);
// 404 {"error":"no such node"} without a node.
[[nodiscard]] state_pages::Answer model_json(const CatalogJob& job, std::optional<std::string_view> id);

// Adds /catalog, /catalog/{id}, /api/catalog and /api/catalog/{id} under the router's base path;
// each job runs on the blocking pool and answers 500 with an empty body when it fails.
void catalog_routes(Router& router, const std::shared_ptr<AppState>& state);

}  // namespace nuv_web::server
