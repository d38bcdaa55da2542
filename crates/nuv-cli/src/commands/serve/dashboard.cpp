// One load of `nuv serve`'s dashboard from a loaded project: the graph document with its
// relation links, the workspace of the state commands, the state read, the planner, and the
// dashboard model built from them. What can't be read becomes a state the dashboard shows.

#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_cli/commands/state/served_project.hpp>

#include <nuv_cli/logging.hpp>

#include "commands/serve/catalog.hpp"

#include <nuv_web/catalog/catalog.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>
#include <nuv_provider_dbt/errors/catalogue.hpp>

#include <fmt/format.h>

#include <system_error>

namespace nuv_cli::commands::serve_dashboard {

namespace {

namespace db = nuv_web::dashboard;
namespace store = nuv_sdk::contracts::state_store;
using nuv_core::state::Timestamp;

constexpr std::string_view k_log_target = "nuv_cli::commands::serve_dashboard";
constexpr std::string_view k_unreadable_hint =
    "check the files named above (`--sources`, `--target-dir`); the page reloads when they change";

void warn(std::string_view message, std::string_view error) {
  logging::event(logging::Level::Warn, k_log_target, message, {{"error", error}});
}

db::StoreLine store_line(const ShownPath& path) { return db::StoreLine{path.shown, path.absolute}; }

// The history with the last run from the retry record, when there is one.
db::state::History with_last_run(const std::filesystem::path& state_db, db::state::History history) {
  std::optional<db::state::LastRun> last = state_plan::served_last_run(state_db);
  if (!last) return history;
  last->file = store_line(shown_path(last->file.full));
  return std::move(history).with_last_run(std::move(*last));
}

db::explain::Explainer explainer_of(const nuv_lineage::graph::ColumnGraph& graph, state_plan::ServedProject& project,
                                    const DbtSettings& settings) {
  std::map<std::string, std::vector<nuv_core::failure::MissingColumn>, std::less<>> missing;
  for (const auto& [id, node] : graph.nodes()) {
    auto columns = graph.missing_columns(id);
    if (!columns.empty()) missing.emplace(id, std::move(columns));
  }
  const bool chosen = std::holds_alternative<origin::Flag>(settings.state_db.origin) ||
                      std::holds_alternative<origin::Env>(settings.state_db.origin);
  return db::explain::Explainer(std::make_shared<const nuv_provider_dbt::error_catalogue::DbtErrorCatalogue>())
      .with_missing_columns(std::move(missing))
      .with_parents(std::move(project.parents))
      .with_artifacts_from(project.invocation_id)
      .with_retry_state_db(chosen ? std::optional<std::filesystem::path>(settings.state_db.value) : std::nullopt)
      .with_index(std::move(project.index));
}

}  // namespace

std::vector<db::Module> modules(bool recorded) {
  return {{"Lineage (column-level)", db::ModuleState::Ready, std::nullopt},
          recorded ? db::Module{"State", db::ModuleState::Ready, std::nullopt}
                   : db::Module{"State", db::ModuleState::NotSetUp, "record a first run"},
          {"ERD", db::ModuleState::Available, "nuv erd"},
          {"Usage", db::ModuleState::Planned, std::nullopt}};
}

std::vector<OpaqueCandidate> opaque_candidates(const nuv_lineage::exports::GraphDocument& document) {
  std::vector<OpaqueCandidate> candidates;
  for (const auto& node : document.nodes) {
    if (!node.opaque) continue;
    candidates.push_back({node.id, node.name,
                          node.diagnostics.empty() ? std::nullopt : std::optional<std::string>(node.diagnostics.front())});
  }
  return candidates;
}

std::vector<db::OpaqueNode> opaque_models(std::vector<OpaqueCandidate> candidates,
                                          const std::map<std::string, std::string, std::less<>>& languages) {
  std::vector<db::OpaqueNode> rows;
  rows.reserve(candidates.size());
  for (OpaqueCandidate& candidate : candidates) {
    std::string note;
    const auto language = languages.find(candidate.id);
    if (language != languages.end() && language->second != "sql") {
      note = fmt::format("{} model: column lineage unknown", capitalized(language->second));
    } else if (candidate.diagnostic) {
      note = fmt::format("column lineage unknown: {}", *candidate.diagnostic);
    } else {
      note = "its SQL couldn't be analyzed: column lineage unknown";
    }
    rows.push_back({std::move(candidate.id), std::move(candidate.name), std::move(note)});
  }
  return rows;
}

db::PlannerResult dashboard_plan(const Planner& planner, Timestamp now) {
  // The head is only read by the planner, so the one the load read is planned against as it is.
  auto made = state_plan::plan_served_project(*planner.project, planner.settings, planner.head.get(), now);
  if (!made) {
    warn("dashboard: the plan can't be made", exit::to_string(made.error()));
    return std::unexpected(made.error().message);
  }
  return std::move(*made);
}

namespace {

// The snapshot of the loaded project, whose column graph `take` gives once the dashboard is made.
template <typename Take>
nuv_web::server::Snapshot snapshot_of(const DashboardSource& source, const lineage::Loaded& loaded, std::string label,
                                      Take take) {
  const relation_links::LinkerChoice linker = relation_links::linker(loaded.adapter_type, source.workspaces);
  nuv_lineage::exports::GraphDocument document =
      loaded.graph.document([&loaded](std::string_view id) { return loaded.short_name(id); }, {});
  relation_links::attach_links(linker, document.nodes, loaded.relations);
  db::Dashboard built = source.model(document, loaded.graph, linker);
  return nuv_web::server::Snapshot(std::move(document), std::move(label), take()).with_dashboard(std::move(built));
}

}  // namespace

nuv_web::server::Snapshot DashboardSource::dashboard(const lineage::Loaded& loaded, std::string label) const {
  return snapshot_of(*this, loaded, std::move(label), [&loaded] { return loaded.graph; });
}

nuv_web::server::Snapshot DashboardSource::dashboard(lineage::Loaded&& loaded, std::string label) const {
  return snapshot_of(*this, loaded, std::move(label), [&loaded] {
    return std::make_shared<const nuv_lineage::graph::ColumnGraph>(std::move(loaded.graph));
  });
}

db::Dashboard DashboardSource::model(const nuv_lineage::exports::GraphDocument& document,
                                     const nuv_lineage::graph::ColumnGraph& graph,
                                     const relation_links::LinkerChoice& linker) const {
  std::vector<OpaqueCandidate> candidates = opaque_candidates(document);
  const std::string environment = settings.environment.value;

  auto served = state_plan::load_served_project(matches, settings);
  if (!served) {
    warn("dashboard: the project can't be read", exit::to_string(served.error()));
    return db::Dashboard("project", environment)
        .with_state(db::ProjectUnreadable{served.error().message,
                                          served.error().hint.value_or(std::string(k_unreadable_hint))})
        .with_modules(modules(false));
  }
  // The planner keeps the workspace alone: the artifacts and what the explainer and the home page
  // take are this load's, so the held snapshot doesn't keep a second copy of them.
  const std::shared_ptr<const nuv_provider_dbt::artifacts::Artifacts> artifacts = std::move(served->artifacts);
  std::vector<db::OpaqueNode> opaque = opaque_models(std::move(candidates), served->languages);
  served->languages.clear();
  auto project = std::make_shared<const state_plan::ServedProject>(
      state_plan::ServedProject{.workspace = served->workspace,
                                .artifacts = nullptr,
                                .project_name = served->project_name,
                                .scope = served->scope,
                                .state_db = served->state_db,
                                .target_dir = served->target_dir,
                                .adapter_type = served->adapter_type,
                                .invocation_id = served->invocation_id,
                                .node_kinds = {},
                                .parents = {},
                                .languages = {},
                                .index = {}});

  const ShownPath store_path = shown_path(project->state_db);
  const auto journals = nuv_sdk::run_journal::Journals::beside(project->state_db);
  db::StoreInput state = db::NoStore{store_line(store_path)};
  bool recorded = false;
  nuv_web::catalog::LastBuilds last_builds;
  std::error_code failed;
  if (!std::filesystem::is_regular_file(project->state_db, failed)) {
    state_memo->forget();
  } else {
    auto memo = state_memo->read(project->state_db, project->scope);
    if (!memo) {
      warn("dashboard: the state store can't be read", memo.error());
      state = db::Unreadable{store_line(store_path), memo.error()};
    } else {
      const std::shared_ptr<const DashboardState>& read = memo->state;
      recorded = !read->recent.empty();
      last_builds = serve_catalog::last_builds(read->head ? &read->head->snapshot : nullptr, read->summaries,
                                               artifacts->manifest);
      // The planner shares the head with the read it comes from.
      std::shared_ptr<const store::StoredSnapshot> head;
      if (read->head) head = std::shared_ptr<const store::StoredSnapshot>(read, &*read->head);
      auto planner = std::make_shared<const Planner>(Planner{std::move(head), settings, project});
      db::PlannerResult first = dashboard_plan(*planner, Timestamp::now());
      db::PlanResult plan = std::unexpected(std::string());
      std::vector<std::string> warnings;
      if (first) {
        plan = std::make_shared<const nuv_core::state::ExecutionPlan>(std::move(first->first));
        warnings = std::move(first->second);
      } else {
        plan = std::unexpected(std::move(first.error()));
      }
      db::Recorded part(store_line(store_path), read->recent, read->listed, std::move(plan));
      part.more_snapshots = read->listed >= 51;
      state = std::move(part)
                  .with_warnings(std::move(warnings))
                  .with_planner([planner](Timestamp now) { return dashboard_plan(*planner, now); })
                  .with_history(with_last_run(project->state_db, db::state::History(read->snapshots))
                                    .with_journals(journals)
                                    .with_explainer(explainer_of(graph, *served, settings)));
    }
  }

  db::Dashboard built(project->project_name, environment);
  built.scope = project->scope.text();
  return std::move(built)
      .with_target(settings.target ? settings.target->value : environment, project->adapter_type)
      .with_node_kinds(std::move(served->node_kinds))
      .with_opaque(std::move(opaque))
      .with_state(std::move(state))
      .with_modules(modules(recorded))
      .with_catalog(serve_catalog::catalog(artifacts->manifest, project->target_dir,
                                           std::move(last_builds), linker))
      .with_journals(journals);
}

}  // namespace nuv_cli::commands::serve_dashboard
