// The home page and the documents of the whole project. Pages and the home document are made on
// the blocking pool from one snapshot, one copy of its dashboard and one reading of the clock;
// the light documents on the request's worker.

#include "server/dashboard_routes.hpp"

#include <nuv_web/dashboard/views.hpp>
#include <nuv_web/fonts.hpp>
#include <nuv_web/home.hpp>
#include <nuv_web/live/live_run.hpp>
#include <nuv_web/query/query.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <chrono>
#include <string>

namespace nuv_web::server {

namespace {

using nuv_core::state::Timestamp;

constexpr std::string_view k_hidden_reload_error = "reload failed; see the server log";

Response html(std::string body) {
  Response response;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(body);
  return response;
}

Response home_route(const AppState& state) {
  const std::shared_ptr<const Snapshot> snapshot = state.snapshot();
  const dashboard::Dashboard dashboard = snapshot->dashboard();
  const Timestamp now = Timestamp::now();
  const live::LiveRuns live = dashboard.live_runs(std::chrono::system_clock::now());
  return html(
      home::home_page(dashboard.shell("home"), dashboard.home_at(state.loopback, now), live.runs, state.generation()));
}

Response home_document(const AppState& state) {
  const std::shared_ptr<const Snapshot> snapshot = state.snapshot();
  const dashboard::Dashboard dashboard = snapshot->dashboard();
  Response response = json({});
  dashboard.home_at(state.loopback, Timestamp::now()).write(response.body);
  return response;
}

Response shell_document(const AppState& state) {
  Response response = json({});
  state.snapshot()->dashboard().shell("home").write(response.body);
  return response;
}

Response version_document(const AppState& state) {
  live::SourceStatus status;
  status.last_error = state.last_error();
  status.generation = state.generation();
  if (state.loopback) {
    status.source = state.snapshot()->source;
  } else if (status.last_error) {
    status.last_error = std::string(k_hidden_reload_error);
  }
  Response response = json({});
  status.write(response.body);
  return response;
}

// The graph document: the same bytes for every request of a snapshot, kept once as gzip and sent
// so to a client that takes it; a client that doesn't gets them inflated as they are written.
// Asked for under the document's tag (`v`, as the lineage page asks), the answer may be kept for
// good, since another document has another tag.
Response graph_document(const AppState& state, const Call& call) {
  const std::shared_ptr<const Snapshot> snapshot = state.snapshot();
  Response response = json({});
  response.headers.emplace_back("Vary", "Accept-Encoding");
  std::shared_ptr<const std::string> packed = snapshot->graph_gzip();
  if (!packed) {
    response.body = snapshot->graph_json();  // zlib failed: the document written for this answer
  } else if (accepts_gzip(call.request.accept_encoding)) {
    response.headers.emplace_back("Content-Encoding", "gzip");
    response.shared = std::move(packed);
  } else {
    response.inflated = Inflated{std::move(packed), snapshot->graph_size()};
  }
  if (call.query) {
    for (const auto& [key, value] : query::form_pairs(*call.query)) {
      if (key != "v") continue;
      if (value == snapshot->graph_tag()) response.headers.emplace_back("Cache-Control", "private, max-age=31536000, immutable");
      break;
    }
  }
  return response;
}

Response font_file(const Call& call) {
  const std::string* file = nullptr;
  for (const auto& [name, value] : call.params) {
    if (name == "file") file = &value;
  }
  const fonts::Font* font = file != nullptr ? fonts::font(*file) : nullptr;
  if (font == nullptr) return Response{404, {}, {}};
  Response response;
  response.headers.emplace_back("Content-Type", "font/woff2");
  response.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  response.body = std::string(font->bytes);
  return response;
}

}  // namespace

void add_dashboard_routes(Router& router, const std::shared_ptr<AppState>& state) {
  // The home page lists the live runs, read from their journals.
  router.add("/", [state](const Call&) { return home_route(*state); }, Work::Journals);
  router.add("/index.html", [state](const Call&) { return home_route(*state); }, Work::Journals);
  router.add("/api/home", [state](const Call&) { return home_document(*state); }, Work::Pool);
  router.add("/api/shell", [state](const Call&) { return shell_document(*state); });
  router.add("/api/version", [state](const Call&) { return version_document(*state); });
  // The first request of a snapshot makes the document's gzip, and a client that doesn't take
  // gzip has it inflated: not on a worker.
  router.add("/api/graph", [state](const Call& call) { return graph_document(*state, call); }, Work::Pool);
  router.add("/assets/fonts/{file}", [](const Call& call) { return font_file(call); });
  // Browsers ask for an icon on their own; no content answers them without a console error.
  router.add("/favicon.ico", [](const Call&) { return Response{204, {{"Cache-Control", "public, max-age=86400"}}, {}}; });
}

}  // namespace nuv_web::server
