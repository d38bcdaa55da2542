// The lineage routes: each job reads the snapshot, its dashboard and the clock once.

#include <nuv_web/lineage/routes.hpp>

#include <nuv_web/dashboard/views.hpp>
#include <nuv_web/lineage/overlay.hpp>
#include <nuv_web/lineage/page.hpp>
#include <nuv_web/query/query.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>

namespace nuv_web::lineage {

std::string page_for(const server::Snapshot& snapshot, const dashboard::Dashboard& dashboard, bool show_errors,
                     std::uint64_t generation, nuv_core::state::Timestamp now, const std::optional<std::string>& node) {
  const LineageOverlay overlay = dashboard.lineage_overlay_at(snapshot, show_errors, now);
  return lineage_page(dashboard.shell("lineage"), snapshot.graph_page_json(), overlay, node, generation);
}

std::string overlay_document(const server::Snapshot& snapshot, const dashboard::Dashboard& dashboard, bool show_errors,
                             nuv_core::state::Timestamp now) {
  std::string out;
  dashboard.lineage_overlay_at(snapshot, show_errors, now).write(out);
  return out;
}

void routes(server::Router& router, const std::shared_ptr<server::AppState>& state) {
  router.add(
      "/lineage",
      [state](const server::Call& call) {
        auto record = query::LineagePageQuery::read(call.query);
        if (!record) return server::plain(400, query::rejection_text(record.error()));
        const std::shared_ptr<const server::Snapshot> snapshot = state->snapshot();
        const dashboard::Dashboard dashboard = snapshot->dashboard();
        server::Response response;
        response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        response.body = page_for(*snapshot, dashboard, state->loopback, state->generation(),
                                 nuv_core::state::Timestamp::now(), record->node);
        return response;
      },
      server::Work::Pool);
  router.add(
      "/api/lineage/overlay",
      [state](const server::Call&) {
        const std::shared_ptr<const server::Snapshot> snapshot = state->snapshot();
        const dashboard::Dashboard dashboard = snapshot->dashboard();
        return server::json(overlay_document(*snapshot, dashboard, state->loopback, nuv_core::state::Timestamp::now()));
      },
      server::Work::Pool);
}

}  // namespace nuv_web::lineage
