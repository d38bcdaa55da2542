#pragma once
// The state pages' routes (plan, runs, one run, the live card) and their JSON twins. Each job is
// a plain function of what one request reads once (the dashboard, the names, the loopback flag,
// the generation and the time) and the values it extracted, so the server and the dashboard
// probe answer alike.

#include <nuv_web/dashboard/model.hpp>
#include <nuv_web/query/query.hpp>

#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nuv_web::server {
class AppState;
class Router;
struct Response;
}  // namespace nuv_web::server

namespace nuv_web::dashboard {
struct Shell;
}

namespace nuv_web::state_pages {

// What one request works from: read once when its job starts.
struct Job {
  const dashboard::Dashboard& dashboard;
  const dashboard::Names& names;
  bool loopback = true;
  std::uint64_t generation = 0;
  nuv_core::state::Timestamp now;
  const nuv_lineage::exports::GraphDocument* document = nullptr;  // the served project, when loaded
};

// A job's answer.
struct Answer {
  unsigned status = 200;
  std::string_view content_type;
  std::string body;
};

inline constexpr std::string_view k_html = "text/html; charset=utf-8";
inline constexpr std::string_view k_json = "application/json";
inline constexpr std::string_view k_plain = "text/plain; charset=utf-8";

// The runs query with every present but empty value made absent.
[[nodiscard]] query::RunsQuery filter(query::RunsQuery query);

[[nodiscard]] Answer plan_page(const Job& job, const query::PlanQuery& query);
[[nodiscard]] Answer runs_page(const Job& job, query::RunsQuery query);
// 404 with the missing-run page for a run that isn't listed.
[[nodiscard]] Answer run_page(const Job& job, std::string_view run, const query::RunPageQuery& query);
// 404 "no such node in this run" when neither the run view nor the run's journal has the node.
[[nodiscard]] Answer run_card(const Job& job, std::string_view run, const query::RunCardQuery& query);
[[nodiscard]] Answer plan_json(const Job& job, const query::PlanQuery& query);
[[nodiscard]] Answer why_json(const Job& job, std::string_view node);
[[nodiscard]] Answer runs_json(const Job& job, query::RunsQuery query);
[[nodiscard]] Answer run_json(const Job& job, std::string_view run);

// 404 with {"error": message}.
[[nodiscard]] Answer not_found(std::string_view message);

// Adds the ten state routes under the router's base path, in order; every job but the two
// redirects runs on the blocking pool and answers 500 with an empty body when it fails.
void routes(server::Router& router, const std::shared_ptr<server::AppState>& state);

}  // namespace nuv_web::state_pages
