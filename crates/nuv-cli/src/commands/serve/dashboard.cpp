// One load of `nuv serve`'s dashboard from a loaded project: the graph document with its
// relation links, the workspace of the state commands, the state read, the planner, and the
// dashboard model built from them. What can't be read becomes a state the dashboard shows.

#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_cli/commands/lineage/kept_project.hpp>
#include <nuv_cli/commands/state/served_project.hpp>

#include <nuv_cli/logging.hpp>

#include "commands/serve/catalog.hpp"

#include <nuv_web/catalog/catalog.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>
#include <nuv_provider_dbt/errors/catalogue.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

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

using MissingColumns = std::map<std::string, std::vector<nuv_core::failure::MissingColumn>, std::less<>>;

db::explain::Explainer explainer_of(MissingColumns missing, const state_plan::ServedProject& project,
                                    const DbtSettings& settings) {
  const bool chosen = std::holds_alternative<origin::Flag>(settings.state_db.origin) ||
                      std::holds_alternative<origin::Env>(settings.state_db.origin);
  return db::explain::Explainer(std::make_shared<const nuv_provider_dbt::error_catalogue::DbtErrorCatalogue>())
      .with_missing_columns(std::move(missing))
      .with_parents(project.parents)
      .with_artifacts_from(project.invocation_id)
      .with_retry_state_db(chosen ? std::optional<std::filesystem::path>(settings.state_db.value) : std::nullopt)
      .with_index(project.index);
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
  std::optional<store::StoredSnapshot> head;
  if (planner.head) head = planner.head->stored();
  return dashboard_plan(planner, head ? &*head : nullptr, now);
}

db::PlannerResult dashboard_plan(const Planner& planner, const store::StoredSnapshot* head, Timestamp now) {
  auto made = state_plan::plan_served_project(*planner.project, planner.settings, head, now);
  if (!made) {
    warn("dashboard: the plan can't be made", exit::to_string(made.error()));
    return std::unexpected(made.error().message);
  }
  return std::move(*made);
}

namespace {

// The missing columns of every node of the graph that has some, in id order.
MissingColumns missing_columns_of(const nuv_lineage::graph::ColumnGraph& graph) {
  MissingColumns missing;
  for (const auto& [id, node] : graph.nodes()) {
    auto columns = graph.missing_columns(id);
    if (!columns.empty()) missing.emplace_hint(missing.end(), id, std::move(columns));
  }
  return missing;
}

// What the dashboard takes of the workspace and the state database, made before the parts that
// need the column graph: the recorded form's history waits for its explainer.
struct StatePart {
  std::optional<exit::CliError> unreadable;  // the workspace's failure
  std::shared_ptr<const state_plan::ServedProject> project;
  // What the planner holds of it (no artifacts), when a recorded state was read.
  std::shared_ptr<const state_plan::ServedProject> planned;
  db::StoreInput state = db::NoStore{};
  std::optional<db::Recorded> recorded;
  std::optional<db::state::History> history;
  std::shared_ptr<const nuv_web::catalog::CatalogInput> catalog;
  std::optional<nuv_sdk::run_journal::Journals> journals;
};

// The catalog made of the artifacts, or the earlier load's when it is the same.
std::shared_ptr<const nuv_web::catalog::CatalogInput> catalog_of(
    const state_plan::ServedProject& project, nuv_web::catalog::LastBuilds last_builds,
    const relation_links::LinkerChoice& linker, const std::shared_ptr<const nuv_web::catalog::CatalogInput>& earlier) {
  auto made = std::make_shared<const nuv_web::catalog::CatalogInput>(serve_catalog::catalog(
      state_plan::served_manifest(project), project.target_dir, std::move(last_builds), linker));
  // The last builds first: after a new run they are what differs, and they are the shorter part.
  if (earlier && earlier->last_builds == made->last_builds && earlier->names == made->names &&
      earlier->warehouse_as_of == made->warehouse_as_of && earlier->layer_note == made->layer_note &&
      earlier->nodes == made->nodes) {
    return earlier;
  }
  return made;
}

// Not const: the load lets the artifacts go once the catalog is made of them.
using SharedProject = std::expected<std::shared_ptr<state_plan::ServedProject>, exit::CliError>;

SharedProject shared_project(std::expected<state_plan::ServedProject, exit::CliError> served) {
  if (!served) return std::unexpected(std::move(served.error()));
  return std::make_shared<state_plan::ServedProject>(std::move(*served));
}

StatePart state_part(const DashboardSource& source, SharedProject served, const relation_links::LinkerChoice& linker,
                     const std::shared_ptr<const nuv_web::catalog::CatalogInput>& earlier_catalog) {
  const DbtSettings& settings = source.settings;
  StateMemo& state_memo = *source.state_memo;
  StatePart part;
  if (!served) {
    part.unreadable = std::move(served.error());
    return part;
  }
  std::shared_ptr<state_plan::ServedProject> project = std::move(*served);
  part.project = project;

  const ShownPath store_path = shown_path(project->state_db);
  const auto journals = nuv_sdk::run_journal::Journals::beside(project->state_db);
  part.journals = journals;
  part.state = db::NoStore{store_line(store_path)};
  nuv_web::catalog::LastBuilds last_builds;
  std::error_code failed;
  if (!std::filesystem::is_regular_file(project->state_db, failed)) {
    state_memo.forget();
  } else {
    auto memo = state_memo.read(project->state_db, project->scope);
    if (!memo) {
      warn("dashboard: the state store can't be read", memo.error());
      part.state = db::Unreadable{store_line(store_path), memo.error()};
    } else {
      const std::shared_ptr<const DashboardState>& read = memo->state;
      // The head's whole snapshot lives through the load only: the last builds and the first plan
      // read it, and later plans make it again from the held snapshot it shares.
      std::optional<store::StoredSnapshot> head;
      if (read->head) head = read->head->stored();
      last_builds = serve_catalog::last_builds(head ? &head->snapshot : nullptr, read->summaries,
                                               state_plan::served_manifest(*project));
      // The catalog is the last part made of the artifacts: they go before the plan is made.
      part.catalog = catalog_of(*project, std::move(last_builds), linker, earlier_catalog);
      project->artifacts.reset();
      // The planner keeps the workspace alone: the artifacts and what the explainer and the home
      // page take of them are this load's, so the held snapshot keeps no second copy of them.
      part.planned = std::make_shared<const state_plan::ServedProject>(state_plan::planner_project(*project));
      auto planner = std::make_shared<const Planner>(Planner{read->head, settings, part.planned});
      db::PlannerResult first = dashboard_plan(*planner, head ? &*head : nullptr, Timestamp::now());
      head.reset();
      db::PlanResult plan = std::unexpected(std::string());
      std::vector<std::string> warnings;
      if (first) {
        plan = std::make_shared<const nuv_core::state::ExecutionPlan>(std::move(first->first));
        warnings = std::move(first->second);
      } else {
        plan = std::unexpected(std::move(first.error()));
      }
      db::Recorded recorded(store_line(store_path), read->recent, read->listed, std::move(plan));
      recorded.more_snapshots = read->listed >= 51;
      part.recorded = std::move(recorded)
                          .with_warnings(std::move(warnings))
                          .with_planner([planner](Timestamp now) { return dashboard_plan(*planner, now); });
      part.history = with_last_run(project->state_db, db::state::History(read->snapshots)).with_journals(journals);
    }
  }
  if (project->artifacts) part.catalog = catalog_of(*project, std::move(last_builds), linker, earlier_catalog);
  return part;
}

// The dashboard of the state part, the document's opaque nodes and the graph's missing columns
// (asked for only when a history needs them).
db::Dashboard assemble(const DashboardSource& source, StatePart part, std::vector<OpaqueCandidate> candidates,
                       const std::function<MissingColumns()>& missing) {
  const DbtSettings& settings = source.settings;
  const std::string environment = settings.environment.value;
  if (part.unreadable) {
    const exit::CliError& failure = *part.unreadable;
    warn("dashboard: the project can't be read", exit::to_string(failure));
    return db::Dashboard("project", environment)
        .with_state(db::ProjectUnreadable{failure.message, failure.hint.value_or(std::string(k_unreadable_hint))})
        .with_modules(modules(false));
  }
  const state_plan::ServedProject& project = *part.project;
  std::vector<db::OpaqueNode> opaque = opaque_models(std::move(candidates), project.languages);
  bool recorded = false;
  if (part.recorded) {
    recorded = !part.recorded->runs->empty();
    part.state = std::move(*part.recorded)
                     .with_history(std::move(*part.history).with_explainer(explainer_of(missing(), project, settings)));
  }

  db::Dashboard built(project.project_name, environment);
  built.scope = project.scope.text();
  return std::move(built)
      .with_target(settings.target ? settings.target->value : environment, project.adapter_type)
      .with_node_kinds(project.node_kinds)
      .with_opaque(std::move(opaque))
      .with_state(std::move(part.state))
      .with_modules(modules(recorded))
      .with_catalog(std::move(part.catalog))
      .with_journals(*part.journals);
}

// The whole graph document of the loaded project, with its relation links; made after the
// snapshot `earlier` shows, when given.
nuv_lineage::exports::GraphDocument linked_document(const lineage::Loaded& loaded,
                                                    const relation_links::LinkerChoice& linker,
                                                    const nuv_web::server::Snapshot* earlier = nullptr) {
  const auto name_of = [&loaded](std::string_view id) { return loaded.short_name(id); };
  nuv_lineage::exports::GraphDocument document = earlier != nullptr
                                                     ? loaded.graph.document_after(earlier->index, earlier->document, name_of)
                                                     : loaded.graph.document(name_of, {});
  relation_links::attach_links(linker, document.nodes, loaded.relations);
  return document;
}

// Whether the loaded project shows as `earlier` does: the same column graph, every node named and
// linked as there, and the same label. The document it would make is then `earlier`'s.
bool shows_as(const lineage::Loaded& loaded, const relation_links::LinkerChoice& linker, const std::string& label,
              const nuv_web::server::Snapshot& earlier) {
  const std::vector<nuv_lineage::exports::GraphNode>& nodes = earlier.document.nodes;
  if (label != earlier.source || nodes.size() != loaded.graph.nodes().size() || !(loaded.graph == earlier.index)) return false;
  return std::all_of(nodes.begin(), nodes.end(), [&](const nuv_lineage::exports::GraphNode& node) {
    const auto relation = loaded.relations.find(node.id);
    return node.name == loaded.short_name(node.id) &&
           node.links == relation_links::link_fields(linker, relation != loaded.relations.end() ? &relation->second : nullptr);
  });
}

// The snapshot of the loaded project, whose column graph `take` gives once the dashboard is made.
template <typename Take>
nuv_web::server::Snapshot snapshot_of(const DashboardSource& source, const lineage::Loaded& loaded, std::string label,
                                      Take take) {
  const relation_links::LinkerChoice linker = relation_links::linker(loaded.adapter_type, source.workspaces);
  nuv_lineage::exports::GraphDocument document = linked_document(loaded, linker);
  db::Dashboard built = source.model(document, loaded.graph, linker);
  return nuv_web::server::Snapshot(std::move(document), std::move(label), take()).with_dashboard(std::move(built));
}

}  // namespace

nuv_web::server::Snapshot DashboardSource::dashboard(const lineage::Loaded& loaded, std::string label) const {
  return snapshot_of(*this, loaded, std::move(label), [&loaded] { return loaded.graph; });
}

nuv_web::server::Snapshot DashboardSource::dashboard(lineage::Loaded&& loaded, std::string label) const {
  return snapshot_of(*this, loaded, std::move(label), [&loaded] { return std::move(loaded.graph); });
}

struct DashboardSource::Kept {
  nuv_web::server::Snapshot lineage;  // without a dashboard
  lineage::Summary summary;
  relation_links::LinkerChoice linker;
  std::vector<OpaqueCandidate> candidates;
  MissingColumns missing;
  // The workspace the dashboard's planner holds; none when it holds none (nothing recorded read).
  std::shared_ptr<const state_plan::ServedProject> project;
  std::shared_ptr<const nuv_web::catalog::CatalogInput> catalog;  // the dashboard's
};

namespace {

// The dashboard's own workspace, when its planner holds one.
std::shared_ptr<const state_plan::ServedProject> held_project(const StatePart& part) {
  return part.recorded ? part.planned : nullptr;
}

}  // namespace

DashboardSource::Served DashboardSource::reload_state(const Kept& kept) const {
  // The workspace stands while the project's files do; its artifacts are read again for the
  // catalog and the last builds, which the planner doesn't keep.
  std::optional<SharedProject> project;
  if (kept.project) {
    auto artifacts = nuv_provider_dbt::artifacts::Artifacts::load_with(settings.target_dir.value,
                                                                       state_plan::served_artifact_source(matches));
    if (artifacts) {
      project.emplace(std::make_shared<state_plan::ServedProject>(state_plan::served_project(
          kept.project->workspace,
          std::make_shared<const nuv_provider_dbt::artifacts::Artifacts>(std::move(*artifacts)), settings)));
    }
  }
  if (!project) project.emplace(shared_project(state_plan::load_served_project(matches, settings)));
  StatePart state = state_part(*this, std::move(*project), kept.linker, kept.catalog);
  auto again = std::make_shared<Kept>(kept);
  again->project = held_project(state);
  again->catalog = state.catalog;
  db::Dashboard built = assemble(*this, std::move(state), kept.candidates, [&kept] { return kept.missing; });
  return Served{kept.lineage.same_lineage().with_dashboard(std::move(built)), kept.summary, std::move(again)};
}

std::expected<DashboardSource::Served, exit::CliError> DashboardSource::load(
    const std::filesystem::path& target_dir, const lineage::SourceArgs& source,
    const nuv_lineage::cache::MemoryCache& cache, std::string label, const Kept* earlier) const {
  const nuv_web::server::Snapshot* before = earlier != nullptr ? &earlier->lineage : nullptr;
  const auto mode = lineage::artifact_source(source.artifacts);
  if (target_dir != settings.target_dir.value || mode != state_plan::served_artifact_source(matches)) {
    // Two readings of the artifacts: each half reads its own.
    auto loaded = lineage::Loaded::from_dir(target_dir, source, cache, before != nullptr ? &before->index : nullptr);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    lineage::Summary summary = loaded->summary();
    return Served{dashboard(std::move(*loaded), std::move(label)), std::move(summary), nullptr};
  }
  auto artifacts = nuv_provider_dbt::artifacts::Artifacts::load_with(target_dir, mode);
  if (!artifacts) return std::unexpected(lineage::artifacts_error(artifacts.error()));
  const relation_links::LinkerChoice linker = relation_links::linker(artifacts->manifest.adapter_type, workspaces);

  // The state half: the workspace is made of the artifacts while the lineage half reads them
  // too, and takes them over once that half is done with them.
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  const auto release = [&] {
    const std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  };
  std::optional<StatePart> state;
  std::exception_ptr state_failure;
  const auto state_half = [&] {
    try {
      SharedProject served = shared_project(state_plan::served_project(matches, settings, *artifacts, [&] {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return released; });
        return std::move(*artifacts);
      }));
      state.emplace(state_part(*this, std::move(served), linker, earlier != nullptr ? earlier->catalog : nullptr));
    } catch (...) {
      state_failure = std::current_exception();
    }
  };
  std::thread helper;
  try {
    helper = std::thread(state_half);
  } catch (const std::system_error&) {
    // No second thread: the state half follows the lineage half.
  }
  // Whatever ends the lineage half, the state half is let go on and waited for.
  struct Join {
    std::thread& helper;
    const std::function<void()> release;
    ~Join() {
      release();
      if (helper.joinable()) helper.join();
    }
  };
  std::optional<nuv_lineage::graph::ColumnGraph> graph;
  std::optional<lineage::Summary> loaded_summary;
  std::optional<nuv_lineage::exports::GraphDocument> document;
  std::vector<OpaqueCandidate> candidates;
  MissingColumns missing;
  std::optional<exit::CliError> lineage_failure;
  bool as_before = false;  // the earlier load's lineage part stands
  {
    const Join join{helper, release};
    auto read = lineage::Loaded::from_shared_artifacts(target_dir, *artifacts, source, cache, release,
                                                       before != nullptr ? &before->index : nullptr);
    if (!read) {
      lineage_failure = std::move(read.error());
    } else {
      // What the snapshot doesn't keep of the loaded project goes before the state half is waited for.
      lineage::Loaded loaded = std::move(*read);
      loaded_summary = loaded.summary();
      as_before = before != nullptr && shows_as(loaded, linker, label, *before);
      if (as_before) {
        candidates = earlier->candidates;
        missing = earlier->missing;
      } else {
        document.emplace(linked_document(loaded, linker, before));
        candidates = opaque_candidates(*document);
        missing = missing_columns_of(loaded.graph);
        graph.emplace(std::move(loaded.graph));
      }
    }
  }
  if (lineage_failure) return std::unexpected(std::move(*lineage_failure));
  if (!helper.joinable() && !state && !state_failure) state_half();
  if (state_failure) std::rethrow_exception(state_failure);

  nuv_web::server::Snapshot shown = as_before ? before->same_lineage()
                                              : nuv_web::server::Snapshot(std::move(*document), std::move(label),
                                                                          std::move(*graph));
  auto kept = std::make_shared<Kept>(Kept{shown.same_lineage(), std::move(*loaded_summary), linker, candidates,
                                          missing, held_project(*state), state->catalog});
  db::Dashboard built = assemble(*this, std::move(*state), std::move(candidates),
                                 [&missing] { return std::move(missing); });
  lineage::Summary summary = kept->summary;
  return Served{std::move(shown).with_dashboard(std::move(built)), std::move(summary), std::move(kept)};
}

db::Dashboard DashboardSource::model(const nuv_lineage::exports::GraphDocument& document,
                                     const nuv_lineage::graph::ColumnGraph& graph,
                                     const relation_links::LinkerChoice& linker) const {
  std::vector<OpaqueCandidate> candidates = opaque_candidates(document);
  return assemble(*this,
                  state_part(*this, shared_project(state_plan::load_served_project(matches, settings)), linker, nullptr),
                  std::move(candidates), [&graph] { return missing_columns_of(graph); });
}

}  // namespace nuv_cli::commands::serve_dashboard
