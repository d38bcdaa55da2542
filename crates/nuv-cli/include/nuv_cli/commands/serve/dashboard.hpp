#pragma once
// The dashboard `nuv serve` serves: its four options, what it is rebuilt from on every load of
// the project (the parsed options, the dbt settings resolved once, the Databricks workspaces),
// the files whose change rebuilds it, and the load itself. A load reads the state commands'
// workspace, the state database opened for inspection only, the retry record and the run
// journals beside it, and keeps a planner that makes the plan on demand. Nothing here writes a
// file, runs dbt or reaches the warehouse, and a load never fails: what can't be read becomes a
// state the dashboard shows, and a warning in the log.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/commands/shared/relation_links.hpp>
#include <nuv_cli/exit.hpp>

#include <nuv_web/dashboard/model.hpp>
#include <nuv_web/dashboard/held.hpp>
#include <nuv_web/server/server.hpp>
#include <nuv_web/server/watch.hpp>

#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_sdk/contracts/state_store.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_config::load {
struct Loaded;
}

namespace nuv_cli::commands::state_plan {
struct ServedProject;
}

namespace nuv_cli::commands::serve_dashboard {

// The serve command with --state-db, --environment, --target and --sources added, in this order.
[[nodiscard]] cli::Command dashboard_options(cli::Command command);

// A path as the user reads it (relative to the working directory, or under "~"), and in full.
struct ShownPath {
  std::string shown;
  std::string absolute;
  friend bool operator==(const ShownPath&, const ShownPath&) = default;
};
[[nodiscard]] ShownPath shown_path(const std::filesystem::path& path);

struct DashboardState;
// The last read of the state database, kept so that the next load reads only what changed.
class StateMemo;
[[nodiscard]] std::shared_ptr<StateMemo> new_state_memo();

// What the dashboard is rebuilt from: read once when `serve` starts, shared with every reload.
struct DashboardSource {
  cli::Matches matches;
  DbtSettings settings;
  relation_links::Workspaces workspaces;
  // The loads' last read of the state database.
  std::shared_ptr<StateMemo> state_memo = new_state_memo();

  // The parsed options copied, the dbt settings resolved (their failure unchanged) and the
  // configured Databricks workspaces.
  [[nodiscard]] static std::expected<std::shared_ptr<const DashboardSource>, exit::CliError> from_args(
      const cli::Matches& matches, const nuv_config::load::Loaded& config);

  // The state database as resolved, the same text with "-wal", the source-freshness file (the
  // --sources value, else sources.json in the target directory) and the state database text with
  // ".last-run.json", in this order.
  [[nodiscard]] std::vector<std::filesystem::path> watched_files() const;

  // The snapshot of the loaded project: its whole graph document with relation links, a copy of
  // its column graph, `label` as its source, and the dashboard. Never fails.
  [[nodiscard]] nuv_web::server::Snapshot dashboard(const lineage::Loaded& loaded, std::string label) const;
  // The same from a loaded project that is dropped afterwards: its column graph is moved into the
  // snapshot rather than copied, so a load never holds two of them.
  [[nodiscard]] nuv_web::server::Snapshot dashboard(lineage::Loaded&& loaded, std::string label) const;

  // What `serve` shows of the project in `target_dir`: the project loaded for lineage as
  // `Loaded::from_dir` loads it (its load summary) and the snapshot `dashboard` makes of it. When
  // `target_dir` is the settings' target directory the artifacts are read once for both halves,
  // and the lineage half and the state half (workspace, state read, plan, catalog) are made at
  // the same time. Fails only as `Loaded::from_dir` does.
  // What a load made that does not depend on the state database: the lineage part of the
  // snapshot (its document, column graph and the document's opaque nodes and missing columns),
  // the load summary, and the workspace when the dashboard holds it anyway.
  struct Kept;
  struct Served {
    nuv_web::server::Snapshot snapshot;
    lineage::Summary summary;
    std::shared_ptr<const Kept> kept;
  };
  // `earlier`, what a load before kept, lets this one take from its graph and document what its
  // nodes that are as they were give (the same snapshot either way).
  [[nodiscard]] std::expected<Served, exit::CliError> load(const std::filesystem::path& target_dir,
                                                           const lineage::SourceArgs& source,
                                                           const nuv_lineage::cache::MemoryCache& cache,
                                                           std::string label, const Kept* earlier = nullptr) const;
  // The snapshot again when only the state database, its log or the retry record changed since
  // the load that kept `kept`: that load's lineage part shared, the dashboard made again from the
  // state database (and from the workspace, loaded again only when `kept` holds none). Never fails.
  [[nodiscard]] Served reload_state(const Kept& kept) const;

  // The dashboard model alone, from the served document (which tells the opaque models), the
  // column graph (which tells their missing columns) and the relation linker of the catalog:
  // what `dashboard` attaches.
  [[nodiscard]] nuv_web::dashboard::Dashboard model(const nuv_lineage::exports::GraphDocument& document,
                                                    const nuv_lineage::graph::ColumnGraph& graph,
                                                    const relation_links::LinkerChoice& linker) const;
};

// The scope's head as a read found it: the held snapshot of its id when the read holds it (almost
// always: the newest), else decoded on its own.
struct StateHead {
  nuv_core::state::SnapshotId id;
  std::shared_ptr<const nuv_web::dashboard::state::HeldSnapshot> held;
  std::shared_ptr<const nuv_sdk::contracts::state_store::StoredSnapshot> decoded;

  // The head as the store's `latest` gives it, made again from the held snapshot when it is one.
  [[nodiscard]] nuv_sdk::contracts::state_store::StoredSnapshot stored() const;
  friend bool operator==(const StateHead& a, const StateHead& b) { return a.stored() == b.stored(); }
};

// What the dashboard reads of the scope's recorded state.
struct DashboardState {
  std::vector<nuv_web::dashboard::RunRecord> recent;  // the newest 5
  nuv_web::dashboard::state::HeldList snapshots;      // newest first, at most 51
  std::vector<nuv_sdk::contracts::state_store::SnapshotSummary> summaries;  // newest first, at most 10000
  std::uint64_t listed = 0;                                                  // summaries of the 51 read
  std::optional<StateHead> head;
};

// Opens the database for inspection and reads the scope's history: 51 snapshots at most in full,
// 10000 summaries at most, and the head. The first error's text when it can't be opened or read.
// A snapshot that `earlier` (a read of the same database and scope) holds and that its summary
// still describes (same parent, creation time, run id and node count) is taken from there rather
// than read again: stored snapshots never change. The others are decoded node by node straight
// into held snapshots in the same pool, so that what they repeat is kept once; a pool that has
// taken in 102 snapshots is left for a new one, into which the snapshots kept are held again. The
// head is the held snapshot of its id when there is one, and decoded only when it isn't.
[[nodiscard]] std::expected<DashboardState, std::string> read_state(
    const std::filesystem::path& state_db, const nuv_sdk::contracts::state_store::StateScope& scope,
    const DashboardState* earlier = nullptr);

// The last read of one state database and scope, with the change signature of the database and
// its write-ahead log taken before it. A load whose database, scope and signature are the same
// takes that read again without opening the store; any other load reads, reusing what it can.
class StateMemo {
 public:
  struct Read {
    std::shared_ptr<const DashboardState> state;
    bool reused = false;  // taken again without opening the store
  };
  [[nodiscard]] std::expected<Read, std::string> read(const std::filesystem::path& state_db,
                                                      const nuv_sdk::contracts::state_store::StateScope& scope);
  // Drops the last read: its database is gone.
  void forget();

 private:
  std::mutex lock_;
  std::filesystem::path state_db_;
  std::string scope_;
  nuv_web::server::Signature signature_;
  std::shared_ptr<const DashboardState> state_;
};

// The four modules of the home page: "State" is ready only when a run is recorded.
[[nodiscard]] std::vector<nuv_web::dashboard::Module> modules(bool recorded);

// The text with its first character upper-cased in full (one character may give several): the
// dashboard model's own.
using nuv_web::dashboard::capitalized;

// A document node without column lineage: id, name and its first diagnostic.
struct OpaqueCandidate {
  std::string id;
  std::string name;
  std::optional<std::string> diagnostic;
};
// The opaque nodes of the document, in document order.
[[nodiscard]] std::vector<OpaqueCandidate> opaque_candidates(const nuv_lineage::exports::GraphDocument& document);
// Their rows for the home page, each with why it has no column lineage: a language other than
// exactly "sql", else its first diagnostic, else that its SQL couldn't be analysed.
[[nodiscard]] std::vector<nuv_web::dashboard::OpaqueNode> opaque_models(
    std::vector<OpaqueCandidate> candidates, const std::map<std::string, std::string, std::less<>>& languages);

// What a planner captures: the head read at load (sharing the held snapshot it is; none when the
// scope has none), the settings and the loaded workspace.
struct Planner {
  std::optional<StateHead> head;
  DbtSettings settings;
  std::shared_ptr<const state_plan::ServedProject> project;
};
// The plan `nuv state plan` makes at `now` with no selection, with its warnings; the failure's
// message (logged) when it can't be made. The head's `StateSnapshot` is made for the plan and
// dropped after it.
[[nodiscard]] nuv_web::dashboard::PlannerResult dashboard_plan(const Planner& planner, nuv_core::state::Timestamp now);
// The same against the head made already (`planner.head` stored), or none.
[[nodiscard]] nuv_web::dashboard::PlannerResult dashboard_plan(
    const Planner& planner, const nuv_sdk::contracts::state_store::StoredSnapshot* head,
    nuv_core::state::Timestamp now);

}  // namespace nuv_cli::commands::serve_dashboard
