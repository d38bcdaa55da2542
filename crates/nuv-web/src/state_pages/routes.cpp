// The state routes: two relative redirects, and eight jobs on the blocking pool that each read
// the snapshot, its dashboard and the clock once and answer from them alone.

#include <nuv_web/state_pages/routes.hpp>

#include <nuv_web/dashboard/runs.hpp>
#include <nuv_web/dashboard/views.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>
#include <nuv_web/state_pages/live_card.hpp>
#include <nuv_web/state_pages/plan_page.hpp>
#include <nuv_web/state_pages/run_page.hpp>
#include <nuv_web/state_pages/runs_page.hpp>

#include <nuv_core/json/writer.hpp>

#include <algorithm>

namespace nuv_web::state_pages {

namespace {

namespace db = dashboard;
namespace q = nuv_web::query;
using nuv_sdk::contracts::run_events::NodeRunStatus;

Answer html_answer(unsigned status, std::string body) { return {status, k_html, std::move(body)}; }

// The view writes its own JSON straight into the answer's body. The status is fixed at 200, so a
// caller with nothing to show must return not_found before it gets here.
template <typename View>
Answer json_answer(const View& view) {
  Answer answer{200, k_json, {}};
  view.write(answer.body);
  return answer;
}

// A value that is present but empty becomes absent, so later code has one form of "not given" to
// handle.
void clear_if_empty(std::optional<std::string>& value) {
  if (value && value->empty()) value.reset();
}

// What the card shows of the node from the served project.
void project_facts(const Job& job, std::string_view node, live_card::CardFacts& facts) {
  // Without a served project, or without the node in it, the facts stay as the caller set them. An
  // empty relation is also not copied over.
  if (job.document == nullptr) return;
  const auto& nodes = job.document->nodes;
  const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const auto& entry) { return entry.id == node; });
  if (found == nodes.end()) return;
  if (!found->relation.empty()) facts.relation = found->relation;
}

server::Response response_of(Answer answer) {
  server::Response response;
  response.status = answer.status;
  response.headers.emplace_back("Content-Type", std::string(answer.content_type));
  response.body = std::move(answer.body);
  return response;
}

// A 307 makes the client repeat the same method at the new place. The location is sent as given,
// so a relative one resolves against the requested path.
server::Response redirect_307(std::string location) {
  server::Response response;
  response.status = 307;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

// The result is a view into the call, so it must not outlive it. A name the route pattern doesn't
// capture gives an empty view, not an error.
std::string_view param(const server::Call& call, std::string_view name) {
  for (const auto& [key, value] : call.params) {
    if (key == name) return value;
  }
  return {};
}

// The route's job on the snapshot of this moment: one snapshot, one dashboard, one time.
template <typename Work>
server::Response with_job(const server::AppState& state, Work work) {
  // The shared pointer keeps this snapshot alive until the work is done, even if the state moves
  // on to a newer one. The job holds a raw pointer to its document, so nothing in the answer may
  // refer back to the job.
  const std::shared_ptr<const server::Snapshot> snapshot = state.snapshot();
  const db::Dashboard dashboard = snapshot->dashboard();
  const Job job{dashboard, snapshot->lookup(), state.loopback, state.generation(), nuv_core::state::Timestamp::now(),
                &snapshot->document};
  return response_of(work(job));
}

// A handler that reads its query record first and answers 400 when it can't, then runs the job;
// a job that throws answers 500 with an empty body.
template <typename Record, typename Work>
server::Handler query_handler(std::shared_ptr<server::AppState> state, Work work) {
  // The handler owns a share of the state, so the state lives at least as long as the registered
  // route.
  return [state = std::move(state), work](const server::Call& call) -> server::Response {
    // Reading the query comes before any snapshot is taken, so a bad query costs no dashboard.
    // This step is outside the try block, which covers only the job.
    auto record = Record::read(call.query);
    if (!record) return server::plain(400, q::rejection_text(record.error()));
    try {
      // Capturing by reference is fine here because with_job runs the work before it returns,
      // while the call and the record still exist.
      return with_job(*state, [&](const Job& job) { return work(job, call, *record); });
    } catch (...) {
      return server::Response{500, {}, {}};
    }
  };
}

// Stands in as the record of routes that take everything from the path. Its read can't fail and
// ignores the query, so extra parameters on those routes don't lead to a 400.
struct NoQuery {
  static std::expected<NoQuery, std::string> read(std::optional<std::string_view>) { return NoQuery{}; }
};

}  // namespace

// Only these four fields are normalised: an outcome of "" with a target of "prod" leaves the
// target as the one filter of the two. The page and the JSON route both pass through here, so they
// filter alike.
q::RunsQuery filter(q::RunsQuery query) {
  clear_if_empty(query.outcome);
  clear_if_empty(query.target);
  clear_if_empty(query.date);
  clear_if_empty(query.run);
  return query;
}

// The message goes through the JSON writer, which quotes it, and ends up as an object with the
// single key "error".
Answer not_found(std::string_view message) {
  nuv_core::json::Writer out;
  out.begin_object().key("error").string(message).end_object();
  return {404, k_json, out.take()};
}

// Builds the view with the same arguments as plan_json, so for one job and query the page and the
// API describe the same plan.
Answer plan_page(const Job& job, const q::PlanQuery& query) {
  const db::state::PlanView view = job.dashboard.plan_view(job.loopback, job.now, query.action, query.node, job.names);
  return html_answer(200, plan_html(job.dashboard.shell("state"), view, query.json_view(), job.generation));
}

Answer plan_json(const Job& job, const q::PlanQuery& query) {
  return json_answer(job.dashboard.plan_view(job.loopback, job.now, query.action, query.node, job.names));
}

// An empty view covers both an unknown node and a missing plan, which is why the message names
// both.
Answer why_json(const Job& job, std::string_view node) {
  const std::optional<db::WhyView> view = job.dashboard.why_view(job.now, node, job.names);
  if (!view) return not_found("no such planned node, or no plan: see /api/state/plan");
  return json_answer(*view);
}

Answer runs_page(const Job& job, q::RunsQuery query) {
  const db::state::RunsView view = job.dashboard.runs_view(job.loopback, job.now, filter(std::move(query)), job.names);
  return html_answer(200, runs_html(job.dashboard.shell("state"), view, job.generation));
}

Answer runs_json(const Job& job, q::RunsQuery query) {
  return json_answer(job.dashboard.runs_view(job.loopback, job.now, filter(std::move(query)), job.names));
}

// The shell is built before the run is looked up because the 404 page needs it too. Only a tab of
// exactly "nodes" turns the nodes flag on.
Answer run_page(const Job& job, std::string_view run, const q::RunPageQuery& query) {
  const db::Shell shell = job.dashboard.shell("state");
  const std::optional<db::state::RunView> view = job.dashboard.run_view_at(job.loopback, job.now, run, job.names);
  if (!view) return html_answer(404, missing_run_html(shell, run, job.generation));
  return html_answer(200, run_html(shell, *view, query.tab == "nodes", job.generation));
}

Answer run_json(const Job& job, std::string_view run) {
  const std::optional<db::state::RunView> view = job.dashboard.run_view_at(job.loopback, job.now, run, job.names);
  if (!view) return not_found("no such run among the listed ones: see /api/state/runs");
  return json_answer(*view);
}

// Looks for the node first in the dashboard's view of the run, then in the run's journal, and
// answers 404 when neither has a row for it.
Answer run_card(const Job& job, std::string_view run, const q::RunCardQuery& query) {
  const std::optional<db::state::RunView> view = job.dashboard.run_view_at(job.loopback, job.now, run, job.names);
  const std::shared_ptr<const db::journal::JournalRun> journal = job.dashboard.journals.run_of(run);
  // The pointer leads into the vector passed in, so that vector must outlive its use. Null means
  // no row for the node.
  const auto find = [&](const std::vector<db::journal::NodeStatsView>& rows) -> const db::journal::NodeStatsView* {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.node == query.node; });
    return found == rows.end() ? nullptr : &*found;
  };
  live_card::CardFacts facts;
  facts.why_note = "what changed since its previous recorded build";
  project_facts(job, query.node, facts);
  // Mode and finished come from the journal alone and keep their defaults without one. A run with
  // no outcome in its journal counts as unfinished.
  if (journal) {
    facts.mode = journal->run.mode;
    facts.finished = journal->run.outcome.has_value();
  }
  Answer answer{200, k_html, {}};
  if (view) {
    if (const db::journal::NodeStatsView* row = find(view->nodes)) {
      for (const db::state::BuiltWhy& built : view->built) {
        if (built.node == query.node) facts.why = built.why;
      }
      // The relation link is known only to the view, so a card built from the journal below has
      // none.
      const auto link = view->relation_links.find(query.node);
      if (link != view->relation_links.end()) facts.link = link->second;
      live_card::card(answer.body, *row, view->nodes, facts);
      return answer;
    }
  }
  // Reached when the run isn't in the dashboard's view, or when that view has no row for the node.
  if (journal) {
    // An id without a known name is shown as itself.
    const auto name = [&](std::string_view id) {
      const auto found = job.names.find(id);
      return found == job.names.end() ? std::string(id) : found->second;
    };
    const auto kind = [](std::string_view) { return std::optional<std::string>(); };
    // All rows of the run are built, not just the wanted one, because the card takes its siblings
    // as well.
    const std::vector<db::journal::NodeStatsView> rows =
        db::journal::node_stats_rows(*journal, journal->run.started_at, name, kind, job.loopback);
    if (const db::journal::NodeStatsView* row = find(rows)) {
      live_card::card(answer.body, *row, rows, facts);
      return answer;
    }
  }
  return {404, k_plain, "no such node in this run"};
}

// Plan routes are queued as Pool work and every route about runs as Journals work; the two
// redirects name no kind of work.
void routes(server::Router& router, const std::shared_ptr<server::AppState>& state) {
  using server::Call;
  // Relative to "/state", "state/plan" resolves to "/state/plan". The next route has a trailing
  // slash, so there "plan" alone leads to the same page.
  router.add("/state", [](const Call&) { return redirect_307("state/plan"); });
  router.add("/state/", [](const Call&) { return redirect_307("plan"); });
  router.add("/state/plan",
             query_handler<q::PlanQuery>(state, [](const Job& job, const Call&, const q::PlanQuery& record) {
               return plan_page(job, record);
             }),
             server::Work::Pool);
  router.add("/state/runs",
             query_handler<q::RunsQuery>(state, [](const Job& job, const Call&, const q::RunsQuery& record) {
               return runs_page(job, record);
             }),
             server::Work::Journals);
  // The name in braces must match the one given to param below, or the run id would arrive empty.
  router.add("/state/runs/{run}",
             query_handler<q::RunPageQuery>(state, [](const Job& job, const Call& call, const q::RunPageQuery& record) {
               return run_page(job, param(call, "run"), record);
             }),
             server::Work::Journals);
  router.add("/state/runs/{run}/card",
             query_handler<q::RunCardQuery>(state, [](const Job& job, const Call& call, const q::RunCardQuery& record) {
               return run_card(job, param(call, "run"), record);
             }),
             server::Work::Journals);
  router.add("/api/state/plan",
             query_handler<q::PlanQuery>(state, [](const Job& job, const Call&, const q::PlanQuery& record) {
               return plan_json(job, record);
             }),
             server::Work::Pool);
  router.add("/api/state/plan/{node}",
             query_handler<NoQuery>(state, [](const Job& job, const Call& call, const NoQuery&) {
               return why_json(job, param(call, "node"));
             }),
             server::Work::Pool);
  router.add("/api/state/runs",
             query_handler<q::RunsQuery>(state, [](const Job& job, const Call&, const q::RunsQuery& record) {
               return runs_json(job, record);
             }),
             server::Work::Journals);
  router.add("/api/state/runs/{run}",
             query_handler<NoQuery>(state, [](const Job& job, const Call& call, const NoQuery&) {
               return run_json(job, param(call, "run"));
             }),
             server::Work::Journals);
}

}  // namespace nuv_web::state_pages
