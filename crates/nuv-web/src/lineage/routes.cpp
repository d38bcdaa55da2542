// The lineage routes: each job reads the snapshot, its dashboard and the clock once.

#include <nuv_web/lineage/routes.hpp>

#include <nuv_web/dashboard/views.hpp>
#include <nuv_web/lineage/overlay.hpp>
#include <nuv_web/lineage/page.hpp>
#include <nuv_web/query/query.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>

namespace nuv_web::lineage {

namespace {

// A graph document larger than this is not embedded in the page: the explorer fetches it once,
// under its tag, and the browser keeps it while the page reloads for every new generation.
constexpr std::size_t k_embedded_graph_limit = std::size_t{1} << 20;

}  // namespace

std::string page_for(const server::Snapshot& snapshot, const dashboard::Dashboard& dashboard, bool show_errors,
                     std::uint64_t generation, nuv_core::state::Timestamp now, const std::optional<std::string>& node) {
  const std::shared_ptr<const server::Snapshot::OverlayText> overlay = snapshot.overlay(dashboard, show_errors, now);
  if (snapshot.graph_size() > k_embedded_graph_limit) {
    // The overlay of such a graph is as large: fetched too, so the page is only the explorer.
    return lineage_page(dashboard.shell("lineage"), {}, PageOverlay{{}, overlay->based_on, "api/lineage/overlay"}, node,
                        generation, "api/graph?v=" + std::string(snapshot.graph_tag()));
  }
  const std::string json = overlay->text();
  return lineage_page(dashboard.shell("lineage"), snapshot.graph_page_json(), PageOverlay{json, overlay->based_on, {}},
                      node, generation);
}

std::string overlay_document(const server::Snapshot& snapshot, const dashboard::Dashboard& dashboard, bool show_errors,
                             nuv_core::state::Timestamp now) {
  return snapshot.overlay(dashboard, show_errors, now)->text();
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
      [state](const server::Call& call) {
        const std::shared_ptr<const server::Snapshot> snapshot = state->snapshot();
        const dashboard::Dashboard dashboard = snapshot->dashboard();
        const std::shared_ptr<const server::Snapshot::OverlayText> overlay =
            snapshot->overlay(dashboard, state->loopback, nuv_core::state::Timestamp::now());
        server::Response response = server::json({});
        if (!overlay->gzip) {
          response.shared = std::shared_ptr<const std::string>(overlay, &overlay->json);
        } else {
          // Kept as gzip: sent so to a client that takes it, else inflated as it is written.
          response.headers.emplace_back("Vary", "Accept-Encoding");
          if (server::accepts_gzip(call.request.accept_encoding)) {
            response.headers.emplace_back("Content-Encoding", "gzip");
            response.shared = overlay->gzip;
          } else {
            response.inflated = server::Inflated{overlay->gzip, overlay->size};
          }
        }
        return response;
      },
      server::Work::Pool);
}

}  // namespace nuv_web::lineage
