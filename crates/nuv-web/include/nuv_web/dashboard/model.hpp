#pragma once
// The dashboard's view model: what one load of the project found (the recorded state, the plan
// made at load, the run journals, the retry record and what explains failures), built once by
// the serve command's loader and then only read by every page and JSON route. The records are
// built by `with_*` steps that take the record and give it back with one field replaced. A copy
// shares the plan cache, the planner, the history, the journal caches, the explainer's maps, the
// run records and the opaque models with its original, so the copy each request takes is cheap;
// nothing else changes after the load.

#include <nuv_web/dashboard/held.hpp>

#include <nuv_sdk/contracts/error_catalogue.hpp>
#include <nuv_sdk/run_journal.hpp>

#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuv_sdk::contracts::run_events {
struct RunSummary;
}
namespace nuv_web::query {
struct RunsQuery;
}
namespace nuv_web::live {
struct LiveRuns;
}
// The catalog family's records (nuv_web/catalog/views.hpp) and the served snapshot.
namespace nuv_web::catalog {
struct CatalogInput;
struct CatalogQuery;
struct CatalogDocument;
struct CatalogBase;
struct NodeDocument;
}  // namespace nuv_web::catalog
namespace nuv_web::server {
class Snapshot;
}  // namespace nuv_web::server
namespace nuv_web::lineage {
struct LineageOverlay;  // nuv_web/lineage/overlay.hpp
}

namespace nuv_web::dashboard {

using Names = std::map<std::string, std::string, std::less<>>;

// A path as the page shows it and in full.
struct StoreLine {
  std::string shown;
  std::string full;
  friend bool operator==(const StoreLine&, const StoreLine&) = default;
};

// One model whose column lineage is unknown.
struct OpaqueNode {
  std::string id;
  std::string name;
  std::string reason;
  friend bool operator==(const OpaqueNode&, const OpaqueNode&) = default;
};

enum class ModuleState : std::uint8_t { Ready, Available, NotSetUp, Planned };
[[nodiscard]] std::string_view to_string(ModuleState state);

// One module of the product as the home page lists it.
struct Module {
  std::string name;
  ModuleState state = ModuleState::Ready;
  std::optional<std::string> note;
  friend bool operator==(const Module&, const Module&) = default;
};

// One recorded snapshot as the dashboard lists it.
struct RunRecord {
  std::string run_id;
  std::vector<std::string> built;  // ids of the nodes this run built, in byte order
  std::optional<std::string> target;
  std::optional<std::string> target_kind;
  nuv_core::state::SnapshotId snapshot;
  nuv_core::state::Timestamp created_at;
  std::uint64_t kept = 0;  // nodes of the snapshot kept from earlier runs

  [[nodiscard]] static RunRecord of(nuv_core::state::SnapshotId id, const nuv_core::state::StateSnapshot& snapshot);
  [[nodiscard]] static RunRecord of(const state::HeldSnapshot& snapshot);
  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

// A plan, shared read-only among every view that shows it, or why it couldn't be made.
using PlanResult = std::expected<std::shared_ptr<const nuv_core::state::ExecutionPlan>, std::string>;

// A plan result with the planner's warnings, as the plan cache answers.
struct PlanAnswer {
  PlanResult plan;
  std::vector<std::string> warnings;
};

// Makes a fresh plan for the given time: the plan and its warnings, or the error text. Called
// from any thread, only through the plan cache.
using PlannerResult = std::expected<std::pair<nuv_core::state::ExecutionPlan, std::vector<std::string>>, std::string>;
using Planner = std::function<PlannerResult(nuv_core::state::Timestamp)>;

// The plan of one 30-second window, or why it couldn't be made.
struct PlanCacheEntry {
  std::int64_t window = 0;
  PlanResult plan;
  std::vector<std::string> warnings;
};

struct PlanCache {
  std::mutex mutex;
  std::optional<PlanCacheEntry> entry;
  // The plan the views name nodes and place them by, which every plan of one dashboard lists in
  // the same order under the same names: the plan made at load until the cache makes one, then
  // the last one it made, so one plan is held, not the load's beside the window's.
  std::shared_ptr<const nuv_core::state::ExecutionPlan> latest;
};

// The window of a time: its seconds divided by 30, rounded towards minus infinity.
[[nodiscard]] std::int64_t plan_window(nuv_core::state::Timestamp now);

namespace journal {

struct JournalRun;  // one journal read for the pages

// A journal file's (modified time, size), and what was read of it then.
using JournalStamp = std::pair<std::chrono::system_clock::time_point, std::uint64_t>;
struct JournalCache {
  std::mutex mutex;
  std::map<std::string, std::pair<JournalStamp, std::shared_ptr<const JournalRun>>, std::less<>> runs;
};

// Where the run journals are, and a cache of those read. The cache's lock is held only to look
// up, insert or prune: files are read and folded outside it.
struct JournalSource {
  std::optional<nuv_sdk::run_journal::Journals> journals;
  std::shared_ptr<JournalCache> cache = std::make_shared<JournalCache>();

  // The run of that id; none without a journal directory or a usable journal of that id.
  [[nodiscard]] std::shared_ptr<const JournalRun> run_of(std::string_view run_id) const;
  // The run of one file, from the cache while the file's (modification time, size) is unchanged;
  // none when the file has vanished or can't be read (logged).
  [[nodiscard]] std::shared_ptr<const JournalRun> read_run(const nuv_sdk::run_journal::JournalFile& file) const;
  // The journal files as `Journals::list` orders them; drops the cached runs of files no longer
  // listed (all of them when the listing fails, which is logged). Reads no journal.
  [[nodiscard]] std::vector<nuv_sdk::run_journal::JournalFile> list_runs() const;
};

}  // namespace journal

namespace explain {

struct RunExplanations;  // runs.hpp

// What explains a failed run.
struct Explainer {
  std::optional<std::string> artifacts_from;  // the run the loaded artifacts come from
  std::optional<std::filesystem::path> retry_state_db;
  std::shared_ptr<const nuv_sdk::contracts::error_catalogue::ErrorCatalogue> catalogue;
  std::shared_ptr<const std::map<std::string, std::vector<nuv_core::failure::MissingColumn>, std::less<>>> missing_columns =
      std::make_shared<const std::map<std::string, std::vector<nuv_core::failure::MissingColumn>, std::less<>>>();
  std::shared_ptr<const std::map<std::string, std::vector<std::string>, std::less<>>> parents =
      std::make_shared<const std::map<std::string, std::vector<std::string>, std::less<>>>();
  std::shared_ptr<const nuv_sdk::contracts::error_catalogue::ProjectIndex> index;

  explicit Explainer(std::shared_ptr<const nuv_sdk::contracts::error_catalogue::ErrorCatalogue> error_catalogue);
  [[nodiscard]] Explainer with_missing_columns(
      std::map<std::string, std::vector<nuv_core::failure::MissingColumn>, std::less<>> map) &&;
  [[nodiscard]] Explainer with_parents(std::map<std::string, std::vector<std::string>, std::less<>> map) &&;
  [[nodiscard]] Explainer with_artifacts_from(std::optional<std::string> run_id) &&;
  [[nodiscard]] Explainer with_retry_state_db(std::optional<std::filesystem::path> path) &&;
  [[nodiscard]] Explainer with_index(nuv_sdk::contracts::error_catalogue::ProjectIndex project_index) &&;

  // The explanations of a run's failed nodes and tests against the states recorded before it and
  // by it and the earlier runs (newest first); the catalogue is asked once, and not at all
  // without failures. Without `show_errors` no retry state database path reaches a suggestion.
  [[nodiscard]] RunExplanations explain_run(const nuv_sdk::contracts::run_events::RunSummary& run,
                                            const nuv_core::state::StateSnapshot* before,
                                            const nuv_core::state::StateSnapshot* own,
                                            std::span<const nuv_sdk::contracts::run_events::RunSummary> earlier,
                                            bool is_last_run, bool show_errors) const;
};

}  // namespace explain

namespace state {

// What the last run's retry record kept.
struct LastRunOutcome {
  std::vector<std::string> failed;
  std::vector<std::string> skipped;
  std::vector<std::string> failed_source_tests;
  friend bool operator==(const LastRunOutcome&, const LastRunOutcome&) = default;
};

// The last run's retry record.
struct LastRun {
  std::string command_line;  // withheld values shown as "<redacted>"
  std::string command;       // "nuv state " and the command word
  StoreLine file;
  std::optional<LastRunOutcome> outcome;
  std::optional<std::string> retry_failed;
  std::optional<std::string> retry;
  std::optional<std::string> scope;
  std::optional<std::string> run_id;
  nuv_core::state::Timestamp recorded_at;

  [[nodiscard]] LastRun with_outcome(std::optional<LastRunOutcome> kept) &&;
  [[nodiscard]] LastRun with_run(std::optional<std::string> run_scope, std::optional<std::string> id) &&;
  [[nodiscard]] LastRun with_retry(std::optional<std::string> retry_command, std::optional<std::string> retry_failed_command) &&;
};

using SnapshotList = std::vector<std::pair<nuv_core::state::SnapshotId, nuv_core::state::StateSnapshot>>;

// The recorded history of the scope, newest first, with what the run views read beside it.
class History {
 public:
  // The snapshots held (into a new pool) in the order read.
  explicit History(SnapshotList read);
  explicit History(HeldList held);

  [[nodiscard]] History with_last_run(LastRun last) &&;
  [[nodiscard]] History with_journals(std::optional<nuv_sdk::run_journal::Journals> found) &&;
  [[nodiscard]] History with_explainer(explain::Explainer explaining) &&;

  HeldList snapshots;
  std::optional<LastRun> last_run;
  journal::JournalSource journals;
  std::optional<explain::Explainer> explainer;

  // The distinct run ids of the snapshots longer than 8 bytes, in byte order; computed once.
  [[nodiscard]] const std::vector<std::string>& run_ids() const;
  // The same ids, longest first (ties in byte order): the order in which texts are shortened.
  [[nodiscard]] const std::vector<std::string_view>& run_ids_longest_first() const;

 private:
  struct RunIds {
    std::once_flag once;
    std::vector<std::string> ids;
    std::vector<std::string_view> longest_first;
  };
  std::shared_ptr<RunIds> run_ids_ = std::make_shared<RunIds>();
};

}  // namespace state

class Dashboard;

// The part of the model that exists only when the store was read.
class Recorded {
 public:
  Recorded(StoreLine store_line, std::vector<RunRecord> run_records, std::uint64_t read, PlanResult load_plan);

  [[nodiscard]] Recorded with_warnings(std::vector<std::string> load_warnings) &&;
  [[nodiscard]] Recorded with_planner(Planner callback) &&;
  [[nodiscard]] Recorded with_history(state::History recorded) &&;

  // The plan of `now`'s 30-second window with its warnings, planned at most once per window;
  // none when the dashboard holds no recorded state. Without a planner, the plan made at load.
  [[nodiscard]] static std::optional<PlanAnswer> plan_at(const Dashboard& dashboard, nuv_core::state::Timestamp now);

  // The plan made at load, or why it couldn't be made. A plan is handed to the plan cache when a
  // planner is set (`with_planner`), which then holds the only copy: read it through `load_plan`.
  PlanResult plan;
  // The plan made at load, or the one the cache made since (see `PlanCache::latest`); the load's
  // failure when there is none.
  [[nodiscard]] PlanResult load_plan() const;
  StoreLine store;
  // Newest first, at most 5; never null. Shared: each record lists every node its run built.
  std::shared_ptr<const std::vector<RunRecord>> runs;
  std::vector<std::string> warnings;
  std::shared_ptr<PlanCache> plan_cache = std::make_shared<PlanCache>();
  std::uint64_t snapshots_read = 0;
  std::shared_ptr<const Planner> planner;
  std::shared_ptr<const state::History> history;
  bool more_snapshots = false;
};

struct NoStore {
  StoreLine line;
};
struct Unreadable {
  StoreLine line;
  std::string error;
};
struct ProjectUnreadable {
  std::string error;
  std::optional<std::string> fix;
};
// What the loader found in the state store.
using StoreInput = std::variant<NoStore, Unreadable, ProjectUnreadable, Recorded>;

// The store state every document reports.
enum class StoreState : std::uint8_t { Recorded, NoRuns, NoStore, Unreadable, ProjectUnreadable };
[[nodiscard]] std::string_view to_string(StoreState state);

struct CommandHint {
  std::string command;
  std::string does;
  friend bool operator==(const CommandHint&, const CommandHint&) = default;
};

struct EmptyState {
  std::string title;
  std::string message;
  std::vector<CommandHint> commands;
  friend bool operator==(const EmptyState&, const EmptyState&) = default;
};

struct Shell;
struct HomeView;
struct AttentionItem;
struct WhyView;
namespace state {
struct PlanView;
struct RunRow;
struct RunsView;
struct RunView;
struct LastRunView;
struct LastRunLookup;
}  // namespace state
namespace journal {
struct NodeStatsView;
}

// The root of the model.
class Dashboard {
 public:
  // The project name may be empty (a project that doesn't name itself) or "project" (one that
  // can't be read).
  Dashboard(std::string_view project_name, std::string environment_name);

  [[nodiscard]] Dashboard with_state(StoreInput input) &&;
  [[nodiscard]] Dashboard with_opaque(std::vector<OpaqueNode> nodes) &&;
  [[nodiscard]] Dashboard with_modules(std::vector<Module> list) &&;
  [[nodiscard]] Dashboard with_node_kinds(std::map<std::string, std::uint64_t, std::less<>> kinds) &&;
  [[nodiscard]] Dashboard with_target(std::string name, std::optional<std::string> kind) &&;
  [[nodiscard]] Dashboard with_journals(std::optional<nuv_sdk::run_journal::Journals> found) &&;

  // The recorded part, when the store was read.
  [[nodiscard]] const Recorded* recorded() const { return std::get_if<Recorded>(&state); }

  // Views. Each borrows the dashboard and returns a record the caller owns.
  [[nodiscard]] Shell shell(std::string_view section) const;
  [[nodiscard]] Names names() const;
  [[nodiscard]] std::pair<StoreState, std::optional<EmptyState>> empty_state(bool show_errors) const;
  [[nodiscard]] HomeView home_at(bool show_errors, nuv_core::state::Timestamp now) const;
  [[nodiscard]] HomeView render_home(bool show_errors) const;
  [[nodiscard]] std::pair<std::vector<AttentionItem>, std::uint64_t> attention() const;
  [[nodiscard]] state::PlanView plan_view(bool show_errors, nuv_core::state::Timestamp now,
                                          std::optional<std::string_view> action, std::optional<std::string_view> node,
                                          const Names& served) const;
  [[nodiscard]] std::optional<WhyView> why_view(nuv_core::state::Timestamp now, std::string_view node,
                                                const Names& served) const;
  [[nodiscard]] std::optional<WhyView> why_for(const nuv_core::state::ExecutionPlan& plan,
                                               const std::vector<std::string>& plan_warnings, std::string_view id,
                                               const Names& why_names) const;

  // Runs: the listed runs, the last-run record, one run, and the live runs (runs.hpp and
  // live/live_run.hpp hold the records).
  // At most 50 rows, newest first, tied to the last-run record.
  [[nodiscard]] std::vector<state::RunRow> run_rows(bool show_errors, nuv_core::state::Timestamp now) const;
  // The last-run record's snapshot: found, recorded nothing, or not known.
  [[nodiscard]] state::LastRunLookup last_run_snapshot() const;
  [[nodiscard]] state::LastRunView last_run_view(const Recorded& recorded, const state::LastRun& last,
                                                 const state::LastRunLookup& lookup, bool show_errors,
                                                 const Names& served) const;
  // Attaches each node row's explanation and its failed tests' explanations; gives the rest.
  [[nodiscard]] std::vector<nuv_core::failure::ErrorExplanation> explain_nodes(
      const state::RunRow& row, const journal::JournalRun& run, std::vector<journal::NodeStatsView>& rows,
      bool show_errors) const;
  // At most 20 journaled runs that started strictly before the run, newest first.
  [[nodiscard]] std::vector<nuv_sdk::contracts::run_events::RunSummary> runs_before(
      const state::RunRow& row, const journal::JournalRun& run) const;
  [[nodiscard]] state::RunsView runs_view(bool show_errors, nuv_core::state::Timestamp now,
                                          const query::RunsQuery& query, const Names& served) const;
  // None when the run is not listed (an id, or a prefix of at least 8 bytes only one row has).
  [[nodiscard]] std::optional<state::RunView> run_view_at(bool show_errors, nuv_core::state::Timestamp now,
                                                          std::string_view run, const Names& served) const;
  // The runs whose journals say nothing of an end, written to in the last ten minutes: at most
  // the 8 newest journals are looked at. `now` is the wall clock.
  [[nodiscard]] live::LiveRuns live_runs(std::chrono::system_clock::time_point now) const;

  std::string project;
  std::string environment;
  std::string scope;
  // Shared by every copy; never null.
  std::shared_ptr<const std::vector<OpaqueNode>> opaque = std::make_shared<const std::vector<OpaqueNode>>();
  std::vector<Module> modules;
  std::optional<std::pair<std::string, std::optional<std::string>>> target;
  journal::JournalSource journals;
  StoreInput state = NoStore{};
  std::map<std::string, std::uint64_t, std::less<>> node_kinds;

  // ---- Catalog and model views (nuv_web/catalog/views.hpp) ----
  // The dashboard with its catalog input replaced.
  [[nodiscard]] Dashboard with_catalog(catalog::CatalogInput input) &&;
  // The same with an input shared with another dashboard (an earlier load's, when it is the same).
  [[nodiscard]] Dashboard with_catalog(std::shared_ptr<const catalog::CatalogInput> input) &&;
  // The catalog at `now`: facets over every node, the rows the query keeps, sorted. Never fails.
  // `catalog_of(catalog_base_at(...), query)`.
  [[nodiscard]] catalog::CatalogBase catalog_base_at(const server::Snapshot& snapshot, bool show_errors,
                                                     nuv_core::state::Timestamp now) const;
  [[nodiscard]] catalog::CatalogDocument catalog_at(const server::Snapshot& snapshot, const catalog::CatalogQuery& query,
                                                    bool show_errors, nuv_core::state::Timestamp now) const;
  // One catalog node by its exact id; none when the catalog has no such node.
  [[nodiscard]] std::optional<catalog::NodeDocument> model_at(const server::Snapshot& snapshot, std::string_view id,
                                                              bool show_errors, nuv_core::state::Timestamp now) const;
  // ---- The lineage explorer's State overlay (nuv_web/lineage/overlay.hpp) ----
  // One entry per graph node that is not a source; never fails: what is missing becomes the
  // state word, the error text (only with `show_errors`) and the nodes' fallback entries.
  [[nodiscard]] lineage::LineageOverlay lineage_overlay_at(const server::Snapshot& snapshot, bool show_errors,
                                                           nuv_core::state::Timestamp now) const;

  // Shared by every copy; an empty input until the serve command sets one.
  std::shared_ptr<const catalog::CatalogInput> catalog_input;

 private:
  [[nodiscard]] HomeView render_home_with(bool show_errors, const PlanResult* plan,
                                          const std::vector<std::string>* plan_warnings) const;
  [[nodiscard]] std::pair<std::vector<AttentionItem>, std::uint64_t> attention_with(const PlanResult* plan) const;
};

// Shared wording.
[[nodiscard]] std::string redact_text(const Dashboard& dashboard, std::string_view text);
[[nodiscard]] std::string variant_label(nuv_core::state::ReasonCode code);
[[nodiscard]] CommandHint command_hint(std::string_view command, std::string_view does);
[[nodiscard]] std::string capitalized(std::string_view text);
// The first `count` characters (code points) of a text, all of it when shorter.
[[nodiscard]] std::string first_characters(std::string_view text, std::size_t count);

}  // namespace nuv_web::dashboard
