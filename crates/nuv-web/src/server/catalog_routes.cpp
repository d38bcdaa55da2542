// The catalog routes: each job takes the snapshot, its dashboard and the clock once, reads the
// query pairs, and answers the catalog or one node as a page or as JSON.

#include <nuv_web/server/catalog_routes.hpp>

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/catalog_page/catalog_page.hpp>
#include <nuv_web/model_page/model_page.hpp>
#include <nuv_web/query/query.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>

namespace nuv_web::server {

namespace {

namespace sp = state_pages;

catalog::CatalogQuery catalog_query(std::optional<std::string_view> query) {
  const query::Pairs pairs = query ? query::form_pairs(*query) : query::Pairs{};
  return catalog::CatalogQuery::from_pairs(pairs);
}

std::optional<std::string_view> tab_value(const query::Pairs& pairs) {
  for (const auto& [key, value] : pairs) {
    if (key == "tab") return value;
  }
  return std::nullopt;
}

Response response_of(sp::Answer answer) {
  Response response;
  response.status = answer.status;
  response.headers.emplace_back("Content-Type", std::string(answer.content_type));
  response.body = std::move(answer.body);
  return response;
}

std::optional<std::string_view> id_param(const Call& call) {
  for (const auto& [key, value] : call.params) {
    if (key == "id") return value;
  }
  return std::nullopt;
}

// The route's job on the snapshot of this moment; a job that throws answers 500, empty.
template <typename Work>
Handler job_handler(std::shared_ptr<AppState> state, Work work) {
  return [state = std::move(state), work](const Call& call) -> Response {
    try {
      const std::shared_ptr<const Snapshot> snapshot = state->snapshot();
      const dashboard::Dashboard dashboard = snapshot->dashboard();
      const CatalogJob job{dashboard, *snapshot, state->loopback, state->generation(),
                           nuv_core::state::Timestamp::now()};
      return response_of(work(job, call));
    } catch (...) {
      return Response{500, {}, {}};
    }
  };
}

}  // namespace

sp::Answer catalog_page(const CatalogJob& job, std::optional<std::string_view> query) {
  const catalog::CatalogDocument view = job.dashboard.catalog_at(job.snapshot, catalog_query(query), job.loopback, job.now);
  return {200, sp::k_html, catalog_page::catalog_page(job.dashboard.shell("catalog"), view, job.generation)};
}

sp::Answer catalog_json(const CatalogJob& job, std::optional<std::string_view> query) {
  const catalog::CatalogDocument view = job.dashboard.catalog_at(job.snapshot, catalog_query(query), job.loopback, job.now);
  return {200, sp::k_json, catalog::to_json(view)};
}

sp::Answer model_page(const CatalogJob& job, std::optional<std::string_view> id, std::optional<std::string_view> query) {
  const dashboard::Shell shell = job.dashboard.shell("catalog");
  if (!id) return {404, sp::k_html, model_page::not_found_page(shell, model_page::k_invalid_id, job.generation)};
  const std::optional<catalog::NodeDocument> view = job.dashboard.model_at(job.snapshot, *id, job.loopback, job.now);
  if (!view) return {404, sp::k_html, model_page::not_found_page(shell, *id, job.generation)};
  const query::Pairs pairs = query ? query::form_pairs(*query) : query::Pairs{};
  return {200, sp::k_html, model_page::model_page(shell, *view, model_page::tab(tab_value(pairs)), job.generation)};
}

sp::Answer model_json(const CatalogJob& job, std::optional<std::string_view> id) {
  if (!id) return sp::not_found("no such node");
  const std::optional<catalog::NodeDocument> view = job.dashboard.model_at(job.snapshot, *id, job.loopback, job.now);
  if (!view) return sp::not_found("no such node");
  return {200, sp::k_json, catalog::to_json(*view)};
}

void catalog_routes(Router& router, const std::shared_ptr<AppState>& state) {
  router.add("/catalog", job_handler(state, [](const CatalogJob& job, const Call& call) {
               return catalog_page(job, call.query);
             }),
             Work::Pool);
  router.add("/catalog/{id}", job_handler(state, [](const CatalogJob& job, const Call& call) {
               return model_page(job, id_param(call), call.query);
             }),
             Work::Pool, BadSegment::Omit);
  router.add("/api/catalog", job_handler(state, [](const CatalogJob& job, const Call& call) {
               return catalog_json(job, call.query);
             }),
             Work::Pool);
  router.add("/api/catalog/{id}", job_handler(state, [](const CatalogJob& job, const Call& call) {
               return model_json(job, id_param(call));
             }),
             Work::Pool, BadSegment::Omit);
}

}  // namespace nuv_web::server
