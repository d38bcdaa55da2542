#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_cli/commands/state/served_project.hpp>

#include <nuv_cli/logging.hpp>

#include <nuv_provider_dbt/errors/catalogue.hpp>
#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/text/case.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace nuv_cli::commands::serve_dashboard {

namespace {

namespace db = nuv_web::dashboard;
namespace store = nuv_sdk::contracts::state_store;
using nuv_core::state::Timestamp;

constexpr std::string_view k_log_target = "nuv_cli::commands::serve_dashboard";

void warn(std::string_view message, std::string_view error) {
  logging::event(logging::Level::Warn, k_log_target, message, {{"error", error}});
}

db::StoreLine store_line(const ShownPath& path) { return db::StoreLine{path.shown, path.absolute}; }

// Why a model has no column lineage, in the words of the home page's attention list.
std::string opaque_reason(const std::map<std::string, std::string, std::less<>>& languages, std::string_view id,
                          const std::vector<std::string>& diagnostics) {
  const auto language = languages.find(id);
  if (language != languages.end() && language->second != "sql") {
    return fmt::format("{} model: column lineage unknown", db::capitalized(language->second));
  }
  if (!diagnostics.empty()) return fmt::format("column lineage unknown: {}", diagnostics.front());
  return "its SQL couldn't be analyzed: column lineage unknown";
}

}  // namespace

namespace {

// The history with the last run from the retry record, when there is one.
db::state::History last_run_view(const std::filesystem::path& state_db, db::state::History history) {
  std::optional<db::state::LastRun> last = state_plan::served_last_run(state_db);
  if (!last) return history;
  const ShownPath file = shown_path(last->file.full);
  last->file = db::StoreLine{file.shown, file.absolute};
  return std::move(history).with_last_run(std::move(*last));
}

}  // namespace

ShownPath shown_path(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code failed;
  std::filesystem::path absolute = path;
  if (path.is_relative()) {
    const std::filesystem::path cwd = std::filesystem::current_path(failed);
    if (!failed) absolute = cwd / path;
  }
  std::filesystem::path cleaned;
  for (const auto& part : absolute) {
    if (part != ".") cleaned /= part;
  }
  ShownPath out{path.string(), cleaned.string()};
  if (path.is_relative()) return out;
  const auto inside = [&cleaned](const std::filesystem::path& base) -> std::optional<std::string> {
    if (base.empty()) return std::nullopt;
    const auto mismatch = std::mismatch(base.begin(), base.end(), cleaned.begin(), cleaned.end());
    if (mismatch.first != base.end()) return std::nullopt;
    std::filesystem::path rest;
    for (auto part = mismatch.second; part != cleaned.end(); ++part) rest /= *part;
    return rest.string();
  };
  const std::filesystem::path cwd = std::filesystem::current_path(failed);
  if (!failed) {
    if (auto rest = inside(cwd)) {
      out.shown = *rest;
      return out;
    }
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    if (auto rest = inside(home)) {
      out.shown = (std::filesystem::path("~") / *rest).string();
      return out;
    }
  }
  out.shown = out.absolute;
  return out;
}

std::expected<StateRead, std::string> read_state(const std::filesystem::path& state_db, const store::StateScope& scope) {
  auto opened = nuv_store_sqlite::SqliteStateStore::open_existing(state_db);
  if (!opened) return std::unexpected(nuv_sdk::error::to_string(opened.error()));
  const store::StateStore& reader = *opened;
  auto listed = reader.history(scope, 51);
  if (!listed) return std::unexpected(nuv_sdk::error::to_string(listed.error()));
  StateRead read;
  read.listed = listed->size();
  for (const store::SnapshotSummary& summary : *listed) {
    auto got = reader.get(scope, summary.id);
    if (!got) return std::unexpected(nuv_sdk::error::to_string(got.error()));
    if (!*got) continue;
    read.snapshots.emplace_back((*got)->id, std::move((*got)->snapshot));
  }
  for (std::size_t index = 0; index < read.snapshots.size() && index < 5; ++index) {
    read.recent.push_back(db::RunRecord::of(read.snapshots[index].first, read.snapshots[index].second));
  }
  auto latest = reader.latest(scope);
  if (!latest) return std::unexpected(nuv_sdk::error::to_string(latest.error()));
  read.head = std::move(*latest);
  return read;
}

std::vector<db::Module> modules(bool recorded) {
  return {{"Lineage (column-level)", db::ModuleState::Ready, std::nullopt},
          recorded ? db::Module{"State", db::ModuleState::Ready, std::nullopt}
                   : db::Module{"State", db::ModuleState::NotSetUp, "record a first run"},
          {"ERD", db::ModuleState::Available, "nuv erd"},
          {"Usage", db::ModuleState::Planned, std::nullopt}};
}

db::Dashboard load_dashboard(const cli::Matches& matches, const DbtSettings& settings,
                             const nuv_lineage::exports::GraphDocument* document,
                             const nuv_lineage::graph::ColumnGraph* graph) {
  const std::string environment = settings.environment.value;
  auto loaded = state_plan::load_served_project(matches, settings);
  if (!loaded) {
    warn("dashboard: the project can't be read", loaded.error().message);
    return db::Dashboard("project", environment)
        .with_state(db::ProjectUnreadable{
            loaded.error().message,
            loaded.error().hint.value_or(
                "check the files named above (`--sources`, `--target-dir`); the page reloads when they change")})
        .with_modules(modules(false));
  }
  auto project = std::make_shared<const state_plan::ServedProject>(std::move(*loaded));

  std::vector<db::OpaqueNode> opaque;
  if (document != nullptr) {
    for (const auto& node : document->nodes) {
      if (node.opaque) opaque.push_back({node.id, node.name, opaque_reason(project->languages, node.id, node.diagnostics)});
    }
  }

  std::map<std::string, std::vector<nuv_core::failure::MissingColumn>, std::less<>> missing;
  if (graph != nullptr) {
    for (const auto& [id, node] : graph->nodes()) {
      auto columns = graph->missing_columns(id);
      if (!columns.empty()) missing.emplace(id, std::move(columns));
    }
  }
  const bool chosen_db = std::holds_alternative<origin::Flag>(settings.state_db.origin) ||
                         std::holds_alternative<origin::Env>(settings.state_db.origin);
  db::explain::Explainer explainer =
      db::explain::Explainer(std::make_shared<const nuv_provider_dbt::error_catalogue::DbtErrorCatalogue>())
          .with_missing_columns(std::move(missing))
          .with_parents(project->parents)
          .with_artifacts_from(project->invocation_id)
          .with_retry_state_db(chosen_db ? std::optional<std::filesystem::path>(settings.state_db.value) : std::nullopt)
          .with_index(project->index);

  const ShownPath store_path = shown_path(project->state_db);
  const auto journals = nuv_sdk::run_journal::Journals::beside(project->state_db);
  db::StoreInput state = db::NoStore{store_line(store_path)};
  bool recorded = false;
  std::error_code failed;
  if (std::filesystem::is_regular_file(project->state_db, failed)) {
    auto read = read_state(project->state_db, project->scope);
    if (!read) {
      warn("dashboard: the state store can't be read", read.error());
      state = db::Unreadable{store_line(store_path), read.error()};
    } else {
      recorded = !read->recent.empty();
      auto head = std::make_shared<const std::optional<store::StoredSnapshot>>(std::move(read->head));
      auto planner = [project, head, settings](Timestamp now) -> db::PlannerResult {
        auto made = state_plan::plan_served_project(*project, settings, *head ? &**head : nullptr, now);
        if (!made) {
          warn("dashboard: the plan can't be made", made.error().message);
          return std::unexpected(made.error().message);
        }
        return std::move(*made);
      };
      db::PlannerResult first = planner(Timestamp::now());
      db::PlanResult plan = std::unexpected(std::string());
      std::vector<std::string> warnings;
      if (first) {
        plan = std::make_shared<const nuv_core::state::ExecutionPlan>(std::move(first->first));
        warnings = std::move(first->second);
      } else {
        plan = std::unexpected(std::move(first.error()));
      }
      db::Recorded part(store_line(store_path), std::move(read->recent), read->listed, std::move(plan));
      part.more_snapshots = read->listed >= 51;
      state = std::move(part)
                  .with_warnings(std::move(warnings))
                  .with_planner(std::move(planner))
                  .with_history(last_run_view(project->state_db, db::state::History(std::move(read->snapshots)))
                                    .with_journals(journals)
                                    .with_explainer(std::move(explainer)));
    }
  }

  db::Dashboard dashboard(project->project_name, environment);
  dashboard.scope = project->scope.text();
  return std::move(dashboard)
      .with_target(settings.target ? settings.target->value : environment, project->adapter_type)
      .with_node_kinds(project->node_kinds)
      .with_opaque(std::move(opaque))
      .with_state(std::move(state))
      .with_modules(modules(recorded))
      .with_journals(journals);
}

}  // namespace nuv_cli::commands::serve_dashboard
