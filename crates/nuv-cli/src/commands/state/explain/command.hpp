#pragma once
// The state views that answer questions about one plan or the recorded state: why a node would be
// built or reused (`explain`, `why-build`, `why-skip`), one node's recorded history, what differs
// since the recorded state or between two snapshots (`diff`), and the plan as a graph (`graph`).
// Each handler makes its report and writes nothing; the `state` module emits it. Only the plan
// step of `state plan` and the write-opening of `diff --from/--to` may create the database.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_state/explain/diff.hpp>
#include <nuv_state/explain/history.hpp>

#include <nuv_sdk/contracts/state_store.hpp>
#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_cli::commands::state_explain {

// Which of the three questions was asked; JSON "explain", "why_build", "why_skip".
enum class Question : std::uint8_t { Explain = 0, WhyBuild = 1, WhySkip = 2 };

// The sub-command name ("explain", "why-build", "why-skip") and the JSON name.
[[nodiscard]] std::string_view command_name(Question question);
[[nodiscard]] std::string_view json_name(Question question);

// The node's build as the compared snapshot records it.
struct LastBuild {
  std::string run_id;
  nuv_core::state::Timestamp built_at;
  std::optional<std::string> tested_in;  // the run of its recorded tests
  std::optional<std::string> checks_failed_in{};  // the run its tests failed in, while they haven't passed since
  friend bool operator==(const LastBuild&, const LastBuild&) = default;
};

struct ExplainReport {
  std::string scope;
  std::optional<nuv_core::state::SnapshotId> based_on;
  Question question = Question::Explain;
  std::string verdict;
  nuv_state::explain::Explanation explanation;
  std::optional<LastBuild> last_build;
  std::vector<std::string> warnings;

  static constexpr std::string_view k_command_id = "state.explain";
  [[nodiscard]] present::view::ViewNode view() const;
  // scope, based_on (null when none), question, verdict, explanation; last_build only when
  // there is one (its tested_in null when untested, its checks_failed_in only when marked);
  // warnings only when there are some.
  void write_json(nuv_core::json::Writer& out) const;
};

// The hidden --now of the explanation sub-commands.
[[nodiscard]] cli::Arg now_arg();
// `explain`, `why-build` or `why-skip`: the state options, --now and NODE.
[[nodiscard]] cli::Command explain_command(Question question);

// The one-line answer: "{name} would be built", "{name} isn't built: it would be reused", ...
[[nodiscard]] std::string verdict(Question question, const nuv_core::state::PlanEntry& entry);

// The plan entry NODE names: the entry with that unique id, else the one entry whose display name
// it is. Nothing, or several, is "NUV-E0203" (status 2).
[[nodiscard]] std::expected<std::string, exit::CliError> resolve_node(std::span<const std::string> ids,
                                                                      std::string_view node);

// The recorded state of the node in the snapshot, or none.
[[nodiscard]] std::optional<nuv_core::state::NodeState> recorded_node(nuv_core::state::StateSnapshot snapshot,
                                                                      std::string_view unique_id);

// The view's tree of one explanation and its causes.
[[nodiscard]] present::view::TreeItem explanation_tree(const nuv_state::explain::Explanation& explanation);

// An evidence value for display: a 64-digit hex digest cut to its first 12 digits and "…".
[[nodiscard]] std::string evidence_value(std::string_view value);

// The handler of the three questions: the plan `state plan` makes, the node's explanation, and
// its last build from the compared snapshot (read without creating the database).
[[nodiscard]] std::expected<ExplainReport, exit::CliError> explain(Question question, const cli::Matches& matches,
                                                                   const module::Context& context);

// One node's recorded history.
struct NodeHistoryReport {
  std::filesystem::path state_db;
  std::string scope;
  std::string node;
  std::vector<nuv_state::explain::NodeEvent> events;  // newest first

  static constexpr std::string_view k_command_id = "state.history";
  [[nodiscard]] present::view::ViewNode view() const;
  // {state_db, scope, node, events}; every key always.
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return {state_db}; }
};

// `state history NODE`: the node's events across every snapshot of the scope, newest first, at
// most --limit (20). No database file: no events, and none is created.
[[nodiscard]] std::expected<NodeHistoryReport, exit::CliError> history(const cli::Matches& matches,
                                                                       const module::Context& context);

struct DiffReport {
  std::string scope;
  std::optional<nuv_core::state::SnapshotId> from;
  std::optional<nuv_core::state::SnapshotId> to;  // none: the project now
  nuv_state::explain::StateDiff diff;
  std::vector<std::string> warnings;

  static constexpr std::string_view k_command_id = "state.diff";
  [[nodiscard]] present::view::ViewNode view() const;
  // {scope, from, to, diff, warnings}; from and to null when absent, warnings only when some.
  void write_json(nuv_core::json::Writer& out) const;
};

// The snapshot of the scope with that id; "snapshot {id} isn't in {scope}" ("NUV-E0403",
// status 2) when the scope holds none.
[[nodiscard]] std::expected<nuv_core::state::StateSnapshot, exit::CliError> stored_snapshot(
    const nuv_store_sqlite::SqliteStateStore& store, const nuv_sdk::contracts::state_store::StateScope& scope,
    std::string_view scope_text, nuv_core::state::SnapshotId id);

// "code: a changed; b added", "data of raw.orders: 1 → 2", "stg_orders was rebuilt", ...
[[nodiscard]] std::string change_text(const nuv_state::explain::Change& change);
// The changes' texts joined with "; ".
[[nodiscard]] std::string changes_text(std::span<const nuv_state::explain::Change> changes);

// `state diff`: the head against the project now, or --from against --to.
[[nodiscard]] std::expected<DiffReport, exit::CliError> diff(const cli::Matches& matches,
                                                             const module::Context& context);

struct GraphNode {
  std::string node;
  std::string name;
  nuv_core::state::PlanAction action = nuv_core::state::PlanAction::Build;
  std::string why;  // the first reason's message; empty without one
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct GraphReport {
  std::string scope;
  std::string format;  // "mermaid" or "dot"
  bool changed_only = false;
  std::vector<GraphNode> nodes;
  std::vector<std::pair<std::string, std::string>> edges;  // (read, reader)
  std::string text;                                        // the rendered graph, ending with a line break

  static constexpr std::string_view k_command_id = "state.graph";
  [[nodiscard]] present::view::ViewNode view() const;
  // {scope, format, changed_only, nodes, edges, text}; every key always.
  void write_json(nuv_core::json::Writer& out) const;
};

// Each node's Mermaid id, "n" and its position in the list.
[[nodiscard]] std::map<std::string, std::string, std::less<>> ids(std::span<const GraphNode> nodes);
// The text as a DOT quoted string: backslashes doubled, quotes escaped, the whole quoted.
[[nodiscard]] std::string dot_quote(std::string_view text);

// The graph of a plan's entries (with `changed_only`, the built ones), rendered as DOT when the
// format is "dot" and as Mermaid otherwise.
[[nodiscard]] GraphReport graph_of(std::string scope, std::string format, bool changed_only,
                                   std::span<const nuv_core::state::PlanEntry> entries);
[[nodiscard]] std::string mermaid_text(std::span<const GraphNode> nodes,
                                       std::span<const std::pair<std::string, std::string>> edges);
[[nodiscard]] std::string dot_text(std::span<const GraphNode> nodes,
                                   std::span<const std::pair<std::string, std::string>> edges);

// `state graph`: the plan `state plan` makes, as a graph.
[[nodiscard]] std::expected<GraphReport, exit::CliError> graph(const cli::Matches& matches,
                                                               const module::Context& context);

}  // namespace nuv_cli::commands::state_explain
