// The catalog's JSON routes. The work runs on the blocking pool: it plans (through the plan
// cache) and walks every catalog node.

#include <nuv_web/server/catalog_routes.hpp>

#include <nuv_web/catalog/views.hpp>

namespace nuv_web::server {

Response catalog_answer(const Snapshot& snapshot, const dashboard::Dashboard& dashboard, const query::Pairs& pairs,
                        bool show_errors, nuv_core::state::Timestamp now) {
  const catalog::CatalogQuery query = catalog::CatalogQuery::from_pairs(pairs);
  return json(catalog::to_json(dashboard.catalog_at(snapshot, query, show_errors, now)));
}

Response model_answer(const Snapshot& snapshot, const dashboard::Dashboard& dashboard,
                      std::optional<std::string_view> id, bool show_errors, nuv_core::state::Timestamp now) {
  if (!id) return error(404, "no such node");
  const std::optional<catalog::NodeDocument> document = dashboard.model_at(snapshot, *id, show_errors, now);
  if (!document) return error(404, "no such node");
  return json(catalog::to_json(*document));
}

std::optional<std::string_view> path_param(const Call& call, std::string_view name) {
  for (const auto& [key, value] : call.params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void add_catalog_routes(Router& router, const std::shared_ptr<AppState>& state) {
  router.add(
      "/api/catalog",
      [state](const Call& call) {
        const std::shared_ptr<const Snapshot> snapshot = state->snapshot();
        const query::Pairs pairs = query::form_pairs(call.query.value_or(std::string_view()));
        return catalog_answer(*snapshot, snapshot->dashboard(), pairs, state->loopback,
                              nuv_core::state::Timestamp::now());
      },
      Work::Pool);
  router.add(
      "/api/catalog/{id}",
      [state](const Call& call) {
        const std::shared_ptr<const Snapshot> snapshot = state->snapshot();
        return model_answer(*snapshot, snapshot->dashboard(), path_param(call, "id"), state->loopback,
                            nuv_core::state::Timestamp::now());
      },
      Work::Pool, BadSegment::Omit);
}

}  // namespace nuv_web::server
