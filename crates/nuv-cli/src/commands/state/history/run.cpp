/*
 * Reports on one run from its journal: its fields, its nodes and why they failed. `run_history`
 * finds and reads the journal, then starts a task that explains the failures while the caller
 * draws the rest. The task shares the run's summary with the report and, through `explain_run`,
 * loads the workspace, the states around the run and a plan rebuilt from them. `view` and
 * `write_json` both collect its result through `failures`, which waits for it. Only the settings
 * and the journal can make the command fail.
 */
#include "commands/state/history/command.hpp"

#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/failures/failures.hpp"
#include "commands/state/journal/journal.hpp"
#include "commands/state/run/view.hpp"
#include "commands/state/workspace.hpp"

#include <nuv_state/failure/checks.hpp>
#include <nuv_state/failure/duration_text.hpp>
#include <nuv_state/failure/plan_from_states.hpp>

#include <nuv_sdk/run_journal.hpp>

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

namespace nuv_cli::commands::state_plan {

namespace {

using namespace present::view;
namespace events = nuv_sdk::contracts::run_events;


// Gives the refusals of `run_history` one error code and one exit code, so they differ only in
// message and hint.
exit::CliError refusal(std::string message) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0403", std::move(message));
}

// Added where the id is malformed or has no journal, since an older run's journal may have been
// pruned. A failed read goes without it.
std::string journals_hint(const std::filesystem::path& state_db) {
  return fmt::format("journals are kept beside the state database, in {}, for the {} most recent runs that ran dbt",
                     present::path_text(nuv_sdk::run_journal::dir_for(state_db)), run_journal::k_kept_journals);
}

// No outcome and an unknown one are different: the first means that the journal has no end of the
// run, the second that the run ended but its results couldn't be read.
Spans outcome_spans(const std::optional<events::RunOutcome>& outcome) {
  if (!outcome) return {styled("still running, or stopped without finishing", SpanStyle::Warning)};
  switch (*outcome) {
    case events::RunOutcome::Succeeded:
      return {styled("succeeded", SpanStyle::Success)};
    case events::RunOutcome::Failed:
      return {styled("failed", SpanStyle::Error)};
    case events::RunOutcome::Unknown:
      break;
  }
  return {styled("unknown: dbt's results couldn't be read", SpanStyle::Warning)};
}

// Needs `report.run` to be set, as `run_history` does. What the journal lacks is handled per
// field: no scope leaves the row out, no id shows "?", and no start time shows the placeholder.
Fields run_fields(const RunHistoryReport& report) {
  const events::RunSummary& run = *report.run;
  Fields fields;
  fields.pairs.emplace_back("run", Spans{styled(run.run_id.value_or("?"), SpanStyle::Code)});
  if (run.scope) fields.pairs.emplace_back("scope", Spans{styled(*run.scope, SpanStyle::Code)});
  fields.pairs.emplace_back(
      "started", Spans{text(run.started_at ? nuv_core::state::to_string(run.started_at->to_seconds())
                                           : std::string(k_no_value))});
  fields.pairs.emplace_back("outcome", outcome_spans(run.outcome));
  for (auto& pair : state_run::totals_view(run)) fields.pairs.push_back(std::move(pair));
  fields.pairs.emplace_back("journal", Spans{styled(present::path_text(report.journal), SpanStyle::Code)});
  return fields;
}

Table nodes_table(const events::RunSummary& run) {
  // The mode takes part in choosing each node's status word below; a journal that doesn't tell it
  // is read as a build.
  const nuv_sdk::contracts::executor::ExecutionMode mode =
      run.mode.value_or(nuv_sdk::contracts::executor::ExecutionMode::Build);
  Table table;
  table.headers = {"node", "result", "took", "rows", "thread", "detail"};
  table.rows.reserve(run.nodes.size());
  // Each row and cell made in its place: braced lists would copy every cell and its texts.
  const auto cell = [](std::vector<Spans>& row, Span span) { row.emplace_back().push_back(std::move(span)); };
  for (const events::NodeSummary& node : run.nodes) {
    const state_run::StatusWord word = state_run::status_word(node.stats, mode);
    const std::optional<std::uint64_t> took = node.stats.took_ms();
    // The reference is good for this pass only. The six cells must be added in the order of the
    // headers, as each goes to the end of the row.
    std::vector<Spans>& row = table.rows.emplace_back();
    row.reserve(table.headers.size());
    cell(row, styled(display_name(node.node), SpanStyle::Code));
    cell(row, styled(std::string(word.word), word.style));
    cell(row, text(took ? nuv_state::failure::duration_text(*took) : std::string(k_no_value)));
    cell(row, text(state_run::rows_text(node.stats)));
    cell(row, text(node.stats.thread ? *node.stats.thread : std::string(k_no_value)));
    cell(row, text(state_run::node_detail_lines(node.stats)));
  }
  return table;
}

// The recorded states around the run, each when it can be read; store failures leave them out.
struct RecordedAround {
  // Absent too when there was nothing recorded before the run.
  std::optional<nuv_core::state::StateSnapshot> before;
  // Absent too when the run recorded no snapshot, as a failed run may not have.
  std::optional<nuv_core::state::StateSnapshot> after;
};

// Returns what it has at the first problem instead of an error, because an explanation can be made
// without the states.
RecordedAround recorded_around(const Workspace& workspace, const events::RunSummary& run) {
  RecordedAround around;
  std::error_code failed;
  if (!std::filesystem::is_regular_file(workspace.state_db, failed)) return around;
  auto store = open_store(workspace);
  if (!store) return around;
  // Asks for the whole list, since the run may be older than any fixed number of snapshots.
  auto history = store->history(workspace.scope, std::numeric_limits<std::uint64_t>::max());
  if (!history) return around;
  const StatesAround picked = states_around(*history, run.run_id, run.started_at);
  // No id, a failed read and a snapshot gone since the listing all come out as no state, and one
  // of the two can be missing without the other.
  const auto read = [&](const std::optional<nuv_core::state::SnapshotId>& id) {
    std::optional<nuv_core::state::StateSnapshot> snapshot;
    if (!id) return snapshot;
    auto stored = store->get(workspace.scope, *id);
    if (stored && *stored) snapshot = std::move((*stored)->snapshot);
    return snapshot;
  };
  around.before = read(picked.before);
  around.after = read(picked.after);
  return around;
}

// The run's failures explained with what can be read now: the project (without source-freshness
// results), the states recorded around the run and the plan rebuilt from them. Whatever can't be
// read is passed over.
std::vector<nuv_core::failure::ErrorExplanation> explain_run(const events::RunSummary& run, const cli::Matches& matches,
                                                             const DbtSettings& settings) {
  auto workspace = Workspace::load(matches, settings, true);
  // Null when the workspace doesn't load, for instance because the project no longer parses; every
  // use below has a fallback for that.
  const Workspace* project = workspace ? &*workspace : nullptr;
  const RecordedAround around = project != nullptr ? recorded_around(*project, run) : RecordedAround{};
  // Keys and values point into the nodes of `workspace` and copy nothing, so the workspace must
  // stay unchanged while the map is used.
  std::unordered_map<std::string_view, const std::vector<std::string>*> reads;
  if (project != nullptr) {
    reads.reserve(project->project.nodes.size());
    for (const nuv_state::Node& node : project->project.nodes) reads.emplace(node.id, &node.depends_on);
  }
  // The states are passed as pointers, null when absent. The callback answers what a node depends
  // on in today's project; a node no longer there has no dependencies.
  const nuv_core::state::ExecutionPlan plan = nuv_state::failure::plan_from_states(
      run, around.before ? &*around.before : nullptr, around.after ? &*around.after : nullptr,
      [&](std::string_view node) {
        const auto found = reads.find(node);
        return found == reads.end() ? std::vector<std::string>{} : *found->second;
      });
  // The context borrows the manifest, the plan and the state from locals of this function, so it
  // mustn't outlive the call that uses it at the end.
  failures::FailureContext context;
  context.project_dir = failures::project_dir(settings);
  context.target_dir = project != nullptr ? project->target_dir : std::filesystem::path(settings.target_dir.value);
  context.manifest = project != nullptr ? &project->artifacts.manifest : nullptr;
  context.state_db = settings.state_db.value;
  context.plan = &plan;
  context.states = around.after ? &*around.after : nullptr;
  // Tells whether the manifest on disk was written by this very run or by another one since. A run
  // without an id never counts as a match.
  context.manifest_is_this_run = project != nullptr && run.run_id && project->manifest_invocation_id == run.run_id;
  return failures::explain_failures(run, context);
}

}  // namespace

std::expected<RunHistoryReport, exit::CliError> run_history(const cli::Matches& matches,
                                                            const module::Context& context) {
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state history");
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Copied out here because the settings are moved into the task further down.
  const std::filesystem::path state_db(settings->state_db.value);
  const std::string run_id(matches.get_one("run").value_or(""));

  // Works from the settings alone, without loading the workspace, so a run can be shown even when
  // the project is broken. Text that can't be a run id gives no path and is refused before any
  // file is opened.
  const std::optional<std::filesystem::path> journal = nuv_sdk::run_journal::path_for(state_db, run_id);
  if (!journal) {
    return std::unexpected(
        refusal(fmt::format("`{}` isn't a run id", nuv_sdk::contracts::state_store::escape_name(run_id)))
            .with_hint(journals_hint(state_db)));
  }
  // Three results: an error when reading failed, an empty value when there is no such file, else
  // the summary.
  auto read = summarize_journal(*journal);
  if (!read) return std::unexpected(refusal(std::move(read.error())));
  if (!*read) {
    return std::unexpected(refusal(fmt::format("run {} has no journal", run_id)).with_hint(journals_hint(state_db)));
  }

  RunHistoryReport report;
  // Shared and const: the report and the task may read it at the same time without a lock, and it
  // lives until the last of them lets go.
  auto run = std::make_shared<const events::RunSummary>(std::move((*read)->run));
  report.run = run;
  report.state_db = state_db;
  report.journal = *journal;
  // Includes the overlong lines counted next; `view` subtracts them.
  report.unreadable_lines = (*read)->unreadable_lines;
  report.overlong_lines = (*read)->overlong_lines;
  // Explained beside the drawing of the run's nodes, which needs the explanations only at its
  // end; a run without failures reads nothing more. Nothing after the journal can fail the
  // command: what can't be read leaves the explanation with less to go on. The task owns a share
  // of the run and the settings; `matches` outlives the report. When no thread can be started,
  // the explanation is made on the first wait for it instead.
  report.explained = std::async(std::launch::async | std::launch::deferred,
                                [run = std::move(run), &matches, settings = std::move(*settings)] {
                                  // Both lists are checked because a check can fail without a
                                  // failed node. With neither, the workspace isn't loaded at all.
                                  if (nuv_state::failure::failed_nodes(*run).empty() &&
                                      nuv_state::failure::failed_checks(*run).empty()) {
                                    return std::vector<nuv_core::failure::ErrorExplanation>{};
                                  }
                                  return explain_run(*run, matches, settings);
                                })
                         .share();
  return report;
}

// Blocks until the task is done, or runs it here if it was deferred, and rethrows what it threw.
// Later calls return the same stored list. A report that was given no task has no failures to
// show, hence the static empty list, which makes returning a reference possible.
const std::vector<nuv_core::failure::ErrorExplanation>& RunHistoryReport::failures() const {
  static const std::vector<nuv_core::failure::ErrorExplanation> k_none;
  return explained.valid() ? explained.get() : k_none;
}

ViewNode RunHistoryReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{"Run"}});
  stack.nodes.push_back({run_fields(*this)});
  stack.nodes.push_back({nodes_table(*run)});
  // Comes after the fields and the nodes table, so the wait for the explanations overlaps with
  // building those.
  for (ViewNode& node : failures::section(failures())) stack.nodes.push_back(std::move(node));
  // The shift by 20 turns bytes into whole MiB: 2097152 would print as 2.
  if (overlong_lines > 0) {
    stack.nodes.push_back({Notice{NoticeLevel::Warning,
                                  {text(fmt::format("{} line(s) of the journal weren't read: longer than {} MiB, the "
                                                    "most NUV reads of one line",
                                                    overlong_lines, nuv_sdk::run_journal::k_max_line_bytes >> 20))}}});
  }
  // Overlong lines are part of the unreadable count and already have their notice. With 5
  // unreadable and 2 overlong, the first notice says 2 and this one 3; with 2 and 2 it is left
  // out.
  if (unreadable_lines > overlong_lines) {
    stack.nodes.push_back(
        {Notice{NoticeLevel::Warning,
                {text(fmt::format("{} line(s) of the journal couldn't be read: written by a newer NUV, or cut short "
                                  "when the run stopped",
                                  unreadable_lines - overlong_lines))}}});
  }
  return {std::move(stack)};
}

void RunHistoryReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("state_db").string(present::path_text(state_db));
  out.key("journal").string(present::path_text(journal));
  // The full count, overlong lines included, unlike the notice in `view`.
  out.key("unreadable_lines").unsigned_integer(unreadable_lines);
  out.key("run");
  events::write_json(out, *run);
  out.key("failures").begin_array();
  // Waits for the explanations as `view` does; by then the run itself has already been written.
  for (const nuv_core::failure::ErrorExplanation& failure : failures()) nuv_core::failure::write_json(out, failure);
  out.end_array();
  out.end_object();
}

}  // namespace nuv_cli::commands::state_plan
