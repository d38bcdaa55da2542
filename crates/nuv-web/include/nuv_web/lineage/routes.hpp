#pragma once
// The lineage page's routes: `/lineage` and `/api/lineage/overlay`. Each job is a plain function
// of one snapshot, its dashboard, the loopback flag, the generation and the time, so the server
// and the dashboard probe answer alike.

#include <nuv_web/dashboard/model.hpp>

#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nuv_web::server {
class AppState;
class Router;
class Snapshot;
}  // namespace nuv_web::server

namespace nuv_web::lineage {

// The served lineage page, opening on `node` (an id or a unique name; not checked here).
[[nodiscard]] std::string page_for(const server::Snapshot& snapshot, const dashboard::Dashboard& dashboard,
                                   bool show_errors, std::uint64_t generation, nuv_core::state::Timestamp now,
                                   const std::optional<std::string>& node);

// The overlay document of `/api/lineage/overlay`, compact.
[[nodiscard]] std::string overlay_document(const server::Snapshot& snapshot, const dashboard::Dashboard& dashboard,
                                           bool show_errors, nuv_core::state::Timestamp now);

// Adds `/lineage` (query key `node`; other keys are the scripts') and `/api/lineage/overlay`,
// both on the blocking pool.
void routes(server::Router& router, const std::shared_ptr<server::AppState>& state);

}  // namespace nuv_web::lineage
