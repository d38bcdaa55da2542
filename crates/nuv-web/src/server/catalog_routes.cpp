// The catalog's routes. The work runs on the blocking pool: it plans (through the plan cache) and
// walks every catalog node; a job that throws answers 500 with an empty body.

#include <nuv_web/server/catalog_routes.hpp>

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/catalog_page/catalog_page.hpp>
#include <nuv_web/model_page/model_page.hpp>
#include <nuv_web/server/server.hpp>

namespace nuv_web::server {

namespace {

namespace sp = state_pages;

// An absent query string gives no pairs. Unlike read_query this never rejects: repeated and
// unknown keys are passed on.
query::Pairs pairs_of(std::optional<std::string_view> query) {
  return query ? query::form_pairs(*query) : query::Pairs{};
}

// The content type is copied into the header, while the body is moved out of the by-value answer.
Response page_response(sp::Answer answer) {
  Response response;
  response.status = answer.status;
  response.headers.emplace_back("Content-Type", std::string(answer.content_type));
  response.body = std::move(answer.body);
  return response;
}

// The route's work on the snapshot of this moment, one dashboard copy and one clock reading.
template <typename Work>
Handler catalog_handler(std::shared_ptr<AppState> state, Work work) {
  // The handler shares ownership of the state. `snapshot` and `dashboard` are declared before the
  // job made from them, so they outlive it. The try block covers taking the snapshot and copying
  // the dashboard too, not just `work`.
  return [state = std::move(state), work](const Call& call) -> Response {
    try {
      const std::shared_ptr<const Snapshot> snapshot = state->snapshot();
      const dashboard::Dashboard dashboard = snapshot->dashboard();
      const CatalogJob job{dashboard, *snapshot, state->loopback, state->generation(),
                           nuv_core::state::Timestamp::now()};
      return work(job, call);
    } catch (...) {
      return Response{500, {}, {}};
    }
  };
}

}  // namespace

// Filters the snapshot's catalog base by the query. No RowPage is passed, unlike in catalog_page.
// The routes below pass the state's loopback flag as `show_errors`.
Response catalog_answer(const Snapshot& snapshot, const dashboard::Dashboard& dashboard, const query::Pairs& pairs,
                        bool show_errors, nuv_core::state::Timestamp now) {
  const catalog::CatalogQuery query = catalog::CatalogQuery::from_pairs(pairs);
  return json(catalog::to_json(catalog::catalog_of(*snapshot.catalog_base(dashboard, show_errors, now), query)));
}

Response model_answer(const Snapshot& snapshot, const dashboard::Dashboard& dashboard,
                      std::optional<std::string_view> id, bool show_errors, nuv_core::state::Timestamp now) {
  // A missing id and an unknown one give the same 404, so a client can't tell the two apart.
  if (!id) return error(404, "no such node");
  const std::optional<catalog::NodeDocument> document = dashboard.model_at(snapshot, *id, show_errors, now);
  if (!document) return error(404, "no such node");
  return json(catalog::to_json(*document));
}

// Reads the same CatalogQuery as catalog_answer, but asks for a single page of rows and renders it
// as HTML.
sp::Answer catalog_page(const CatalogJob& job, std::optional<std::string_view> query) {
  const query::Pairs pairs = pairs_of(query);
  const catalog::CatalogQuery read = catalog::CatalogQuery::from_pairs(pairs);
  std::optional<std::string_view> page;
  // The first "page" counts: "page=2&page=5" asks for page 2, where read_record would report a
  // duplicate. `page` is a view into `pairs`, so `pairs` has to stay in place until page_number
  // has read it.
  for (const auto& [key, value] : pairs) {
    if (key == "page") {
      page = value;
      break;
    }
  }
  const catalog::CatalogDocument view =
      catalog::catalog_of(*job.snapshot.catalog_base(job.dashboard, job.loopback, job.now), read,
                          catalog::RowPage{catalog_page::page_number(page), catalog_page::k_rows_per_page});
  return {200, sp::k_html, catalog_page::catalog_page(job.dashboard.shell("catalog"), view, job.generation)};
}

// Three outcomes: no id gives a 404 page with the fixed invalid id text, an id without a model
// gives a 404 page that is handed that id, and otherwise the model is shown. `tab` is only read
// for a model that was found.
sp::Answer model_page(const CatalogJob& job, std::optional<std::string_view> id, std::optional<std::string_view> query) {
  const dashboard::Shell shell = job.dashboard.shell("catalog");
  if (!id) return {404, sp::k_html, model_page::not_found_page(shell, model_page::k_invalid_id, job.generation)};
  const std::optional<catalog::NodeDocument> view = job.dashboard.model_at(job.snapshot, *id, job.loopback, job.now);
  if (!view) return {404, sp::k_html, model_page::not_found_page(shell, *id, job.generation)};
  std::optional<std::string_view> tab;
  // Kept in a named local because `tab` points into it; as in catalog_page, the first of several
  // values is taken.
  const query::Pairs pairs = pairs_of(query);
  for (const auto& [key, value] : pairs) {
    if (key == "tab") {
      tab = value;
      break;
    }
  }
  return {200, sp::k_html, model_page::model_page(shell, *view, model_page::tab(tab), job.generation)};
}

// Gives nothing when the route has no parameter of that name. The view must not be used after
// `call` is gone.
std::optional<std::string_view> path_param(const Call& call, std::string_view name) {
  for (const auto& [key, value] : call.params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Each page and its /api counterpart go through catalog_handler and so get the same kind of job;
// only the rendering differs.
void add_catalog_routes(Router& router, const std::shared_ptr<AppState>& state) {
  router.add("/catalog", catalog_handler(state, [](const CatalogJob& job, const Call& call) {
               return page_response(catalog_page(job, call.query));
             }),
             Work::Pool);
  // `path_param` may find no id on this route; model_page takes that as an empty optional and
  // answers with its 404 page.
  router.add("/catalog/{id}", catalog_handler(state, [](const CatalogJob& job, const Call& call) {
               return page_response(model_page(job, path_param(call, "id"), call.query));
             }),
             Work::Pool, BadSegment::Omit);
  router.add("/api/catalog", catalog_handler(state, [](const CatalogJob& job, const Call& call) {
               return catalog_answer(job.snapshot, job.dashboard, pairs_of(call.query), job.loopback, job.now);
             }),
             Work::Pool);
  // Here too the id may be absent, and model_answer turns that into a JSON route's 404 instead of
  // a page.
  router.add("/api/catalog/{id}", catalog_handler(state, [](const CatalogJob& job, const Call& call) {
               return model_answer(job.snapshot, job.dashboard, path_param(call, "id"), job.loopback, job.now);
             }),
             Work::Pool, BadSegment::Omit);
}

}  // namespace nuv_web::server
