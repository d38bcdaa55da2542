// `state history NODE`: one node's builds, tests and drops across the scope's snapshots.

#include "commands/state/explain/command.hpp"

#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/store_access.hpp"
#include "commands/state/workspace.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace nuv_cli::commands::state_explain {

namespace {

using namespace present::view;
using nuv_core::state::SnapshotId;
using nuv_core::state::StateSnapshot;
using nuv_state::explain::BuiltEvent;
using nuv_state::explain::DroppedEvent;
using nuv_state::explain::NodeEvent;
using nuv_state::explain::TestedEvent;
using nuv_state::explain::TestsFailedEvent;

// Counts events of the node, not snapshots: one snapshot may give the node no event at all.
constexpr std::uint64_t k_default_limit = 20;

using History = std::vector<std::pair<SnapshotId, StateSnapshot>>;

// Every snapshot of the scope, oldest first; none without a database file (none is created).
std::expected<History, exit::CliError> recorded_history(const state_plan::Workspace& workspace) {
  History history;
  std::error_code failed;
  // The overload with an error code doesn't throw; a path that can't be examined is treated like a
  // missing database.
  if (!std::filesystem::is_regular_file(workspace.state_db, failed)) return history;
  auto store = state_plan::open_store(workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  // Asks for everything, since the node's events may lie in any snapshot and a build is explained
  // by what came before it. The user's limit is applied to the events later, in `history`.
  auto summaries = store->history(workspace.scope, std::numeric_limits<std::uint64_t>::max());
  if (!summaries) return std::unexpected(state_plan::store_error(summaries.error()));
  history.reserve(summaries->size());
  // The store lists newest first, so walking backwards gives the oldest-first order promised
  // above.
  for (auto summary = summaries->rbegin(); summary != summaries->rend(); ++summary) {
    // The listing holds only summaries; the nodes of each snapshot need a read of their own. A
    // read that fails ends the command, unlike a snapshot that is merely gone.
    auto stored = store->get(workspace.scope, summary->id);
    if (!stored) return std::unexpected(state_plan::store_error(stored.error()));
    // A snapshot gone since the listing is skipped.
    if (*stored) history.emplace_back((*stored)->id, std::move((*stored)->snapshot));
  }
  // The snapshots have been moved into `history` by now, so nothing below needs the store.
  std::move(*store).close();
  return history;
}

// Turns one event into the five cells of the table in `NodeHistoryReport::view`. The branches are
// chosen at compile time because the event types have different members: a dropped event, for one,
// is shown without time or run.
std::vector<Spans> event_row(const NodeEvent& event) {
  return std::visit(
      [](const auto& kind) -> std::vector<Spans> {
        using Kind = std::decay_t<decltype(kind)>;
        const std::string snapshot = nuv_core::state::to_string(kind.snapshot);
        if constexpr (std::is_same_v<Kind, BuiltEvent>) {
          // The first match wins: a first build has nothing earlier to compare with, so its
          // changes aren't looked at; after that, an empty list of changes gets its own text
          // instead of a blank cell.
          std::string why = kind.first ? std::string("first recorded build")
                            : kind.changes.empty()
                                ? std::string("nothing recorded changed: rebuilt for a reason snapshots don't keep "
                                              "(e.g. a full refresh or a missing relation)")
                                : changes_text(kind.changes);
          // Added to whichever reason was chosen above, so a first build can carry it as well.
          if (kind.checks_failed_in) {
            why += fmt::format("; built untested: its tests failed in run {} and haven't passed since",
                               *kind.checks_failed_in);
          }
          return {{text(snapshot)},
                  {styled("built", SpanStyle::Warning)},
                  {text(nuv_core::state::to_string(kind.built_at))},
                  {styled(kind.run_id, SpanStyle::Code)},
                  {text(std::move(why))}};
        } else if constexpr (std::is_same_v<Kind, TestedEvent>) {
          return {{text(snapshot)},
                  {styled("tested", SpanStyle::Success)},
                  {text(nuv_core::state::to_string(kind.at))},
                  {styled(kind.run_id, SpanStyle::Code)},
                  {text("its build passed its tests")}};
        } else if constexpr (std::is_same_v<Kind, TestsFailedEvent>) {
          return {{text(snapshot)},
                  {styled("tests failed", SpanStyle::Error)},
                  {text(nuv_core::state::to_string(kind.at))},
                  {styled(kind.run_id, SpanStyle::Code)},
                  {text("its tests failed: it is marked, and the next `nuv state build` builds and tests it again")}};
        } else {
          // The two empty cells stand for "at" and "run" and keep "why" in the fifth column. This
          // branch takes whatever type the tests above don't name, so a new kind of event needs
          // its own branch before it.
          return {{text(snapshot)},
                  {styled("dropped", SpanStyle::Removed)},
                  {},
                  {},
                  {text("no longer recorded: gone from the project, or its state started afresh")}};
        }
      },
      event);
}

}  // namespace

// Finds the node the user named, then derives its events from all recorded snapshots. The
// snapshots are read before the name is resolved, because they supply part of the names it can
// match.
std::expected<NodeHistoryReport, exit::CliError> history(const cli::Matches& matches, const module::Context& context) {
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state history");
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto workspace = state_plan::Workspace::load(matches, *settings, false);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto recorded = recorded_history(*workspace);
  if (!recorded) return std::unexpected(std::move(recorded.error()));

  // Joins the ids of the current project with those in any snapshot, so a node since deleted from
  // the project can still be asked about. The set drops the repeats: a node in the project and in
  // 30 snapshots is one candidate.
  std::set<std::string, std::less<>> candidates;
  for (const nuv_state::Node& node : workspace->project.nodes) candidates.insert(node.id);
  for (const auto& [id, snapshot] : *recorded) {
    for (const auto& [unique_id, state] : snapshot.nodes) candidates.insert(unique_id);
  }
  const std::vector<std::string> ids(candidates.begin(), candidates.end());
  // A missing argument is passed on as empty text, and `resolve_node` decides what comes of it.
  auto node = resolve_node(ids, matches.get_one("node").value_or(""));
  if (!node) return std::unexpected(std::move(node.error()));

  // Runs over the full history before anything is cut, so the limit can't change how an event is
  // explained.
  std::vector<NodeEvent> events = nuv_state::explain::node_history(*recorded, *node);
  const std::optional<std::string_view> limit = matches.get_one("limit");
  // The parser has checked that a limit is a whole number.
  const std::uint64_t keep = limit ? std::stoull(std::string(*limit)) : k_default_limit;
  // Keeps the first `keep` events in the order `node_history` gives them: 50 events with the
  // default leave 20, and a limit of 0 leaves none. The test matters because resize would
  // otherwise pad a shorter list with default-made events.
  if (events.size() > keep) events.resize(keep);

  NodeHistoryReport report;
  report.state_db = workspace->state_db;
  report.scope = workspace->scope.text();
  // Moved only here, since `node_history` above still needed the id.
  report.node = std::move(*node);
  report.events = std::move(events);
  return report;
}

ViewNode NodeHistoryReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{fmt::format("History of {} in {}", state_plan::display_name(node), scope)}});
  Table table;
  // The order of these headers must match the cells made in `event_row`.
  table.headers = {"snapshot", "event", "at", "run", "why"};
  table.rows.reserve(events.size());
  for (const NodeEvent& event : events) table.rows.push_back(event_row(event));
  stack.nodes.push_back({std::move(table)});
  return {std::move(stack)};
}

void NodeHistoryReport::write_json(nuv_core::json::Writer& out) const {
  // key       | when absent
  // state_db  | always
  // scope     | always
  // node      | always
  // events    | always, possibly []
  out.begin_object();
  out.key("state_db").string(present::path_text(state_db));
  out.key("scope").string(scope);
  out.key("node").string(node);
  out.key("events").begin_array();
  // The events are those left after the limit, so the JSON and the table show the same ones.
  for (const NodeEvent& event : events) nuv_state::explain::write_json(out, event);
  out.end_array();
  out.end_object();
}

}  // namespace nuv_cli::commands::state_explain
