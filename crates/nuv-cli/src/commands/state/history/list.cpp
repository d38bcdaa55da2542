/*
 * Lists the recorded snapshots of a scope, each joined with what its run's journal tells, and
 * renders them as a table or as JSON. `history_command` declares the arguments; `history` resolves
 * settings, loads the workspace, asks the store for at most the limit of summaries and then looks
 * up the journal of each through `run_stats_of`. The report it returns holds what `view` and
 * `write_json` need, so neither goes back to the store. `states_around` stands apart: from a list
 * already fetched it picks the snapshots on either side of one run.
 */
#include "commands/state/history/command.hpp"

#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/present/path_text.hpp>
#include <nuv_cli/present/record_json.hpp>

#include "commands/state/options.hpp"
#include "commands/state/run/view.hpp"
#include "commands/state/store_access.hpp"
#include "commands/state/workspace.hpp"

#include <nuv_state/failure/duration_text.hpp>

#include <fmt/format.h>

#include <limits>

namespace nuv_cli::commands::state_plan {

namespace {

using namespace present::view;
using nuv_sdk::contracts::state_store::SnapshotSummary;

constexpr std::uint64_t k_default_limit = 20;

// std::stoull throws on text that isn't a number or doesn't fit, so this leans on the parser's
// check and on the `max_value` set in `history_command`.
std::uint64_t limit_of(const cli::Matches& matches) {
  const std::optional<std::string_view> given = matches.get_one("limit");
  // The parser has checked it is a whole number.
  return given ? std::stoull(std::string(*given)) : k_default_limit;
}

// What the snapshot's run came to, from its journal: "—" without one, or one that didn't finish.
Spans run_outcome_spans(const HistoryEntry& entry) {
  if (!entry.run_stats || !entry.run_stats->outcome) return {text(std::string(k_no_value))};
  switch (*entry.run_stats->outcome) {
    case nuv_sdk::contracts::run_events::RunOutcome::Succeeded:
      return {styled("succeeded", SpanStyle::Success)};
    case nuv_sdk::contracts::run_events::RunOutcome::Failed:
      return {styled("failed", SpanStyle::Error)};
    // Leaves the switch for the shared return below, which also catches a value outside the
    // enumerators.
    case nuv_sdk::contracts::run_events::RunOutcome::Unknown:
      break;
  }
  return {styled("unknown", SpanStyle::Warning)};
}

std::vector<Spans> history_row(const HistoryEntry& entry) {
  const SnapshotSummary& summary = entry.summary;
  std::string took(k_no_value);
  std::string rows(k_no_value);
  if (entry.run_stats) {
    // A journal can have totals without a duration; then only "took" keeps the placeholder and
    // "rows" is still filled.
    if (entry.run_stats->duration_ms) took = nuv_state::failure::duration_text(*entry.run_stats->duration_ms);
    rows = state_run::rows_summary(entry.run_stats->totals);
  }
  // Eight cells in the order of the headers in `HistoryReport::view`; nothing ties the two
  // together, so a column is added or moved in both places.
  return {{text(nuv_core::state::to_string(summary.id))},
          {text(summary.parent ? nuv_core::state::to_string(*summary.parent) : std::string("-"))},
          {text(nuv_core::state::to_string(summary.created_at))},
          {styled(summary.run_id, SpanStyle::Code)},
          run_outcome_spans(entry),
          {text(std::to_string(summary.nodes))},
          {text(std::move(took))},
          {text(std::move(rows))}};
}

}  // namespace

cli::Command history_command() {
  cli::Command command;
  command.name = "history";
  command.about = "List recorded state snapshots, newest first; with a node, its builds and why each happened";
  command = state_args(std::move(command), StateDbUse::Reads);
  cli::Arg limit = cli::long_option("limit", "N", "How many to show");
  limit.default_value = std::to_string(k_default_limit);
  limit.max_value = std::numeric_limits<std::uint64_t>::max();
  command.arg(std::move(limit));
  cli::Arg node;
  node.id = "node";
  node.value_name = "NODE";
  node.help = "A model, seed or snapshot (name or unique id): its builds, tests, and what changed before each build";
  // A node and a run id ask for different reports, so the parser is told that the two exclude each
  // other.
  node.conflicts_with = {"run"};
  command.arg(std::move(node));
  command.arg(cli::long_option("run", "RUN_ID",
                               "A run's id (as the list shows it): each node's status, time taken, rows and error, "
                               "from the run's journal, also for a run that failed and recorded nothing"));
  return command;
}

std::expected<HistoryReport, exit::CliError> history(const cli::Matches& matches, const module::Context& context) {
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state history");
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto workspace = Workspace::load(matches, *settings, false);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const std::uint64_t limit = limit_of(matches);

  HistoryReport report;
  report.state_db = workspace->state_db;
  report.scope = workspace->scope.text();
  std::error_code failed;
  // Without a database file the report is empty but still names the path and the scope. The
  // error_code overload doesn't throw, so a path that can't be examined counts as no file too.
  if (!std::filesystem::is_regular_file(workspace->state_db, failed)) return report;
  auto store = open_store(*workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  auto summaries = store->history(workspace->scope, limit);
  if (!summaries) return std::unexpected(store_error(summaries.error()));
  report.snapshots.reserve(summaries->size());
  for (SnapshotSummary& summary : *summaries) {
    // Must come before the push below, which moves `summary` and its `run_id` away. A missing or
    // unreadable journal gives no stats and doesn't fail the listing.
    std::optional<RunStats> stats = run_stats_of(workspace->state_db, summary.run_id);
    report.snapshots.push_back({std::move(summary), std::move(stats)});
  }
  return report;
}

// Gives the snapshot before the run and the one it recorded. A run that recorded one gets that
// snapshot's parent and the snapshot itself; any other run gets the latest snapshot not later than
// its start, and nothing after. Without an id or a start time both stay empty.
StatesAround states_around(std::span<const SnapshotSummary> history, const std::optional<std::string>& run_id,
                           const std::optional<nuv_core::state::TimestampMs>& started_at) {
  if (!run_id || !started_at) return {};
  // The list is newest first, so the first snapshot carrying the id is the newest that does.
  for (const SnapshotSummary& summary : history) {
    if (summary.run_id == *run_id) return {summary.parent, summary.id};
  }
  const nuv_core::state::Timestamp started = started_at->to_seconds();
  // With snapshots 7 at 120 s, 6 at 100 s and 5 at 100 s, and a run started at 110 s, 7 is skipped
  // as later, 6 is taken, and 5 doesn't replace it because 100 isn't greater than 100. The result
  // is 6 with nothing after.
  const SnapshotSummary* before = nullptr;
  for (const SnapshotSummary& summary : history) {
    // Only strictly later snapshots are skipped: one made in the very second the run started
    // counts as before it.
    if (summary.created_at > started) continue;
    // Of snapshots made in the same second, the one listed first (the higher id) is the newer.
    if (before == nullptr || summary.created_at > before->created_at) before = &summary;
  }
  if (before == nullptr) return {};
  return {before->id, std::nullopt};
}

ViewNode HistoryReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{fmt::format("State history of {}", scope)}});
  Table table;
  table.headers = {"snapshot", "after", "recorded", "run", "outcome", "nodes", "took", "rows"};
  table.rows.reserve(snapshots.size());
  for (const HistoryEntry& entry : snapshots) table.rows.push_back(history_row(entry));
  stack.nodes.push_back({std::move(table)});
  return {std::move(stack)};
}

void HistoryReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("state_db").string(present::path_text(state_db));
  out.key("scope").string(scope);
  out.key("snapshots").begin_array();
  for (const HistoryEntry& entry : snapshots) {
    out.begin_object();
    out.key("id").unsigned_integer(entry.summary.id.value);
    out.key("parent");
    present::records::write_json(out, entry.summary.parent);
    out.key("created_at");
    nuv_core::state::write_json(out, entry.summary.created_at);
    out.key("run_id").string(entry.summary.run_id);
    out.key("nodes").unsigned_integer(entry.summary.nodes);
    // The key is written even without a journal, with null as its value.
    out.key("run_stats");
    if (entry.run_stats) {
      // Qualified because inside this member the plain name `write_json` finds the member itself
      // and hides the free functions.
      state_plan::write_json(out, *entry.run_stats);
    } else {
      out.null();
    }
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace nuv_cli::commands::state_plan
