#pragma once
// The catalog's routes: the catalog and one catalog node, as pages and as JSON. Each answer is
// made from one snapshot, its dashboard and one reading of the clock, on the blocking pool; the
// answer functions are the routes' own work, so a caller holding a snapshot answers exactly as
// the server does.

#include <nuv_web/dashboard/model.hpp>
#include <nuv_web/query/query.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/state_pages/routes.hpp>

#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace nuv_web::server {

// /api/catalog: the catalog view of the query pairs, as JSON.
[[nodiscard]] Response catalog_answer(const Snapshot& snapshot, const dashboard::Dashboard& dashboard,
                                      const query::Pairs& pairs, bool show_errors, nuv_core::state::Timestamp now);

// /api/catalog/{id}: the model view of the node, as JSON; 404 {"error": "no such node"} when the
// id is absent (its path segment couldn't be decoded) or names no catalog node.
[[nodiscard]] Response model_answer(const Snapshot& snapshot, const dashboard::Dashboard& dashboard,
                                    std::optional<std::string_view> id, bool show_errors,
                                    nuv_core::state::Timestamp now);

// What one page request works from: read once when its job starts.
struct CatalogJob {
  const dashboard::Dashboard& dashboard;
  const Snapshot& snapshot;
  bool loopback = true;
  std::uint64_t generation = 0;
  nuv_core::state::Timestamp now;
};

// /catalog: the catalog page of the raw query string (none: no pairs).
[[nodiscard]] state_pages::Answer catalog_page(const CatalogJob& job, std::optional<std::string_view> query);
// /catalog/{id}: the node's page on the query's `tab`; no id (one that couldn't be decoded) or an
// id naming no node gives 404 with the not-found page.
[[nodiscard]] state_pages::Answer model_page(const CatalogJob& job, std::optional<std::string_view> id,
                                             std::optional<std::string_view> query);

// The path parameter of that name, or none when the router left it out.
[[nodiscard]] std::optional<std::string_view> path_param(const Call& call, std::string_view name);

// Registers /catalog, /catalog/{id}, /api/catalog and /api/catalog/{id}.
void add_catalog_routes(Router& router, const std::shared_ptr<AppState>& state);

}  // namespace nuv_web::server
