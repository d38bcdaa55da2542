/*
 * Turns the manifest and run results of a finished dbt invocation into a new snapshot of the
 * recorded state. The run lock is taken first; then the workspace and the results are read, and a
 * chain of checks can refuse them before anything is committed. Results that pass become one
 * outcome per node, where tests get no outcome of their own but mark the nodes they cover. The
 * recorder combines those outcomes with the latest snapshot, and the store commits what it
 * returns. The later steps rely on the earlier checks, above all on the results having an
 * invocation id, so the order matters.
 */
#include "commands/state/record/command.hpp"

#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/present/path_text.hpp>
#include <nuv_cli/present/record_json.hpp>

#include "commands/state/options.hpp"
#include "commands/state/retry/command.hpp"
#include "commands/state/run_lock.hpp"
#include "commands/state/store_access.hpp"
#include "commands/state/workspace.hpp"

#include <nuv_provider_dbt/events/coverage.hpp>
#include <nuv_provider_dbt/executor/step_helpers.hpp>
#include <nuv_provider_dbt/runs/run_results.hpp>

#include <nuv_core/io/open_regular.hpp>
#include <nuv_core/log/hook.hpp>

#include <fmt/format.h>

#include <nuv_core/json/reader.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_set>

namespace nuv_cli::commands::state_plan {

namespace {

using namespace present::view;
using nuv_core::state::Timestamp;
using nuv_provider_dbt::runs::RunResults;
using nuv_provider_dbt::runs::StatusClass;
using nuv_state::recorder::NodeRun;
using nuv_state::recorder::RunStatus;

// Results of these kinds are not nodes of the state, so they are neither recorded nor ignored.
constexpr std::array<std::string_view, 4> k_not_recorded = {"test.", "unit_test.", "operation.", "analysis."};

// The history searched for an earlier recording of the same run.
constexpr std::uint64_t k_recorded_runs_searched = 1000;

// Gives the refusals of this command one shared code and exit status; callers add the hint that
// fits. Failures of the store go through store_error instead.
exit::CliError refusal(std::string message) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0403", std::move(message));
}

// Treats a missing time and one that can't be parsed alike, as none, so a bad timestamp doesn't
// fail the command. Each caller decides what none means: record() skips the order check without a
// start time, and uses the current time when the results don't say when they were generated.
std::optional<Timestamp> time_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = Timestamp::parse(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The invocation id of the manifest at `path`, from the metadata at its start (only the first MiB
// is read); none when that can't be read.
std::optional<std::string> leading_invocation_id(const std::filesystem::path& path) {
  // Opened only as a regular file, so a FIFO at the name can't block the command.
  auto file = nuv_core::io::open_regular_file(path, O_RDONLY);
  if (!file) return std::nullopt;
  // 1 << 20 is 1,048,576 bytes, the most that is read of a manifest however large it is.
  std::string text(std::size_t{1} << 20, '\0');
  std::size_t filled = 0;
  // One read may return less than was asked for, so reading goes on until the buffer is full or
  // the file ends.
  while (filled < text.size()) {
    const ssize_t count = ::read(file->get(), text.data() + filled, text.size() - filled);
    // A read interrupted by a signal has moved nothing and is tried again. Zero is the end of the
    // file, and it ends the loop as any other error does, keeping the bytes read so far.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    filled += static_cast<std::size_t>(count);
  }
  // Cuts off the unread tail, so the cursor doesn't meet its zero bytes as JSON. This has to come
  // before the cursor is made over the text.
  text.resize(filled);
  nuv_core::json::Cursor cursor(text);
  // Moves the cursor to the value of the member `name` of the object it is at.
  const auto enter = [&cursor](std::string_view name) {
    if (!cursor.begin_object()) return false;
    while (true) {
      auto key = cursor.next_key();
      // A parse error and the end of the object both mean that the member isn't there. Text cut
      // off at the size limit ends up here or in a failed skip, and so gives none.
      if (!key || !*key) return false;
      if (**key == name) return true;
      if (!cursor.skip_value()) return false;
    }
  };
  // The calls build on each other: the first leaves the cursor at the value of `metadata`, and the
  // second looks for the id inside that object. Members before `metadata` are skipped, not
  // refused.
  if (!enter("metadata") || !enter("invocation_id")) return std::nullopt;
  auto id = cursor.read_string();
  if (!id) return std::nullopt;
  return std::move(*id);
}

// The refusal of results whose run is recorded already in the scope: a `nuv state` build records
// its own run. None when the database doesn't exist yet (nothing is created for a refusal).
std::expected<std::optional<exit::CliError>, exit::CliError> recorded_already(const RunResults& results,
                                                                              const Workspace& workspace) {
  std::error_code failed;
  // Results without an invocation id pass here because refusal_of turns them down later. The error
  // code keeps is_regular_file from throwing, so a path that can't be examined counts as no
  // database.
  if (!results.invocation_id || !std::filesystem::is_regular_file(workspace.state_db, failed)) return std::nullopt;
  auto store = open_store(workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  auto history = store->history(workspace.scope, k_recorded_runs_searched);
  if (!history) return std::unexpected(store_error(history.error()));
  if (std::none_of(history->begin(), history->end(),
                   [&](const auto& summary) { return summary.run_id == *results.invocation_id; })) {
    return std::nullopt;
  }
  // The two layers of the result differ: an outer error means the history couldn't be read, an
  // inner value means the run is a duplicate, and an empty one lets the recording go on.
  return refusal(fmt::format("run {} is already recorded", *results.invocation_id));
}

// What may be recorded from these results at all: a command that builds, not an empty run, and
// the invocation that wrote the manifest the workspace read.
std::optional<exit::CliError> refusal_of(const RunResults& results, const Workspace& workspace) {
  static constexpr std::array<std::string_view, 4> k_building = {"run", "seed", "build", "snapshot"};
  // Results that don't name their command count as not building, and the message then shows `?` in
  // its place. Results of `dbt compile`, for example, stop here.
  const bool builds = results.which && std::find(k_building.begin(), k_building.end(), *results.which) != k_building.end();
  if (!builds) {
    return refusal(fmt::format("`run_results.json` is from `dbt {}`, which doesn't build anything",
                               results.which ? *results.which : "?"))
        .with_hint("record right after `dbt build`, `run`, `seed` or `snapshot`");
  }
  if (results.empty) {
    return refusal("the run used `--empty`: its relations have no rows").with_hint("record a run without `--empty`");
  }
  // A missing id on either side is refused like a mismatch, since nothing then shows that the
  // manifest describes the code that ran.
  if (!results.invocation_id || !workspace.manifest_invocation_id ||
      *results.invocation_id != *workspace.manifest_invocation_id) {
    // After a `nuv state` build the target directory holds the manifest NUV compiled after it.
    if (workspace.manifest_invocation_id &&
        leading_invocation_id(workspace.target_dir / "nuv-compiled" / "manifest.json") ==
            workspace.manifest_invocation_id) {
      // Reached when the compiled manifest carries the same id as the workspace's. The check that
      // the workspace has an id comes first, so that two missing ids don't count as equal.
      return refusal(
                 "the manifest in the target directory is the one `nuv state` compiled after its last build, not the "
                 "one of the dbt run whose results are there, so NUV can't tell which code that run built")
          .with_hint(
              "the builds of `nuv state` record their own runs; record a dbt run right after it, before another "
              "command rewrites the target directory");
    }
    return refusal(
               "the manifest and the run results come from different dbt invocations, so NUV can't tell which code "
               "was built")
        .with_hint(
            "record right after the run, before another dbt command rewrites the target directory (with "
            "`manifest.json`: `--artifacts json`)");
  }
  return std::nullopt;
}

// A result without a status, or with any class other than these two, counts as failed, so a status
// that isn't understood doesn't advance its node.
RunStatus status_of(const std::optional<StatusClass>& status) {
  if (status == StatusClass::Success) return RunStatus::Succeeded;
  if (status == StatusClass::Skipped) return RunStatus::Skipped;
  return RunStatus::Failed;
}

// The nodes the run's tests concern, by the run's own manifest (the workspace's, of the same
// invocation): those a failed test covers, or every node for a failed test the manifest doesn't
// list; and those whose every test ran and passed (a `dbt build`'s, as a build of `nuv state`
// would record them).
struct RunChecks {
  std::unordered_set<std::string> failed;
  // Set for a failed test whose nodes can't be looked up: any node might be the one it tested, so
  // all of them count as failed.
  bool all_failed = false;
  // May name nodes that failed_on also reports, when `all_failed` is set, so outcomes_of lets the
  // failure win.
  std::unordered_set<std::string> passed;
  [[nodiscard]] bool failed_on(const std::string& node) const { return all_failed || failed.contains(node); }
};

// Looks up each failed test in the manifest's coverage, which maps a test to the nodes it covers.
// A test that isn't listed sets `all_failed`, but the loop still goes on and the passed nodes are
// still collected.
RunChecks checks_of(const RunResults& results, const Workspace& workspace) {
  RunChecks checks;
  const nuv_provider_dbt::events::Coverage coverage = nuv_provider_dbt::events::coverage(workspace.artifacts.manifest);
  for (const std::string& check : nuv_provider_dbt::executor::failed_test_ids(results.results, {})) {
    const auto covered = coverage.find(check);
    if (covered == coverage.end()) {
      checks.all_failed = true;
      continue;
    }
    checks.failed.insert(covered->second.begin(), covered->second.end());
  }
  checks.passed = nuv_provider_dbt::executor::tested_node_ids(results.results, coverage);
  return checks;
}

// Makes one NodeRun per result, in the order of the results. Whether the node was built and what
// its tests said stay separate: a model that was built but failed a test has the status Succeeded
// together with the failed mark.
std::vector<NodeRun> outcomes_of(const RunResults& results, const Workspace& workspace) {
  std::unordered_set<std::string_view> nodes;  // views into the workspace's node ids
  nodes.reserve(workspace.project.nodes.size());
  for (const nuv_state::Node& node : workspace.project.nodes) nodes.insert(node.id);
  // A `dbt build` whose test failed leaves the data it tested, not a state to build on; one whose
  // tests all passed on a node it built leaves a tested build, which clears a mark.
  const RunChecks checks = checks_of(results, workspace);
  std::vector<NodeRun> runs;
  runs.reserve(results.results.size());
  for (const auto& result : results.results) {
    // Both conditions must hold to drop a result. `test.shop.a` is dropped if the project has no
    // such node, while `model.shop.gone` is passed on even when the project doesn't know it, which
    // leaves the decision to the recorder.
    if (!nodes.contains(result.unique_id) &&
        std::any_of(k_not_recorded.begin(), k_not_recorded.end(),
                    [&](std::string_view prefix) { return result.unique_id.starts_with(prefix); })) {
      continue;
    }
    const bool failed = checks.failed_on(result.unique_id);
    // A failure overrules a pass: if an unlisted test failed, a node whose own tests all passed is
    // still marked failed and not passed.
    runs.push_back(NodeRun{result.unique_id, status_of(result.status_class), time_of(result.completed_at),
                           !failed && checks.passed.contains(result.unique_id), failed});
  }
  return runs;
}

}  // namespace

// Declares the options; `--run-results` has no default value here because its default depends on
// the target directory, which record() knows only after loading the workspace.
cli::Command record_command() {
  cli::Command command;
  command.name = "record";
  command.about = "Record a finished dbt run as the new state: only nodes that succeeded advance";
  command = state_args(std::move(command), StateDbUse::Records);
  command.arg(cli::long_option("run-results", "PATH", "dbt's run results [default: <target-dir>/run_results.json]"));
  // The default wait is given here for the help and again in record() for the lock itself, so both
  // must use the same constant.
  command.arg(lock_wait_arg("How long to wait for another nuv run on the same state database", k_default_run_lock_wait));
  command.arg(lock_dir_arg());
  command.arg(no_lock_arg());
  return command;
}

// The lock object lives until this returns, so reading the results, finding the latest snapshot
// and committing the new one all happen while it is held. Each step returns its own error, and
// nothing is committed until all the checks have passed.
std::expected<RecordReport, exit::CliError> record(const cli::Matches& matches, const module::Context& context) {
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state record");
  if (!settings) return std::unexpected(std::move(settings.error()));
  // A run that builds meanwhile would rewrite the run results this records.
  auto lock = take_run_lock(settings->state_db.value, state_retry::shown_command(record_command(), matches),
                            LockUse::Writes, lock_wait_of(matches, k_default_run_lock_wait), {}, lock_place_of(matches),
                            settings->target_dir.value);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // What the lock has to say is logged as a warning and doesn't stop the recording.
  for (const std::string& note : lock->notes()) {
    nuv_core::log::event(nuv_core::log::Level::Warn, "nuv_cli::commands::state_record", note);
  }
  auto workspace = Workspace::load(matches, *settings, false);
  if (!workspace) return std::unexpected(std::move(workspace.error()));

  // A path given by the user is taken as it stands, not relative to the target directory.
  const std::filesystem::path results_path = matches.get_one("run-results")
                                                 ? std::filesystem::path(std::string(*matches.get_one("run-results")))
                                                 : workspace->target_dir / "run_results.json";
  auto results = RunResults::read(results_path);
  if (!results) {
    return std::unexpected(refusal(nuv_provider_dbt::artifacts::to_string(results.error()))
                               .with_hint("record right after `dbt run` or `dbt build`, from the same target directory"));
  }
  // Stops both when the history can't be read and when the run is found in it. Asked before
  // refusal_of, so a run that `nuv state` recorded itself is called a duplicate even if the
  // manifest has been rewritten since.
  if (auto recorded = recorded_already(*results, *workspace); !recorded || *recorded) {
    return std::unexpected(recorded ? std::move(**recorded) : std::move(recorded.error()));
  }
  // Once this passes, the results surely have an invocation id, which the code below dereferences
  // without a check.
  if (auto refused = refusal_of(*results, *workspace)) return std::unexpected(std::move(*refused));

  const std::optional<Timestamp> started_at = time_of(results->started_at);
  const Timestamp recorded_at = time_of(results->generated_at).value_or(Timestamp::now());
  const std::vector<NodeRun> runs = outcomes_of(*results, *workspace);
  const std::string run_id = *results->invocation_id;

  // Opened only after the refusals above, since a refused run shouldn't create a database.
  auto store = open_store(*workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  auto head = latest_snapshot(*workspace, *store);
  if (!head) return std::unexpected(std::move(head.error()));
  // Compares the start of the run, not its end: with a state created at 10:30, a run that started
  // at 10:00 is refused even if it finished at 11:00. Equal times pass, and so does a run whose
  // start isn't known or a scope without a snapshot.
  if (*head && started_at && *started_at < (*head)->snapshot.created_at) {
    return std::unexpected(
        refusal(fmt::format("run {} started at {}, before the recorded state (snapshot {}, {})", run_id,
                            nuv_core::state::to_string(*started_at), nuv_core::state::to_string((*head)->id),
                            nuv_core::state::to_string((*head)->snapshot.created_at)))
            .with_hint("record runs in the order they ran"));
  }
  // The sources must have been measured strictly before the run started, because a later
  // measurement could count data the run never read. Measured at 09:50 for a run from 10:00 they
  // are recorded; measured at 10:00 or at an unknown time they aren't.
  const bool sources_recorded =
      started_at && workspace->sources_measured_at && *workspace->sources_measured_at < *started_at;

  // Without an earlier snapshot the recorder gets a default id and a null pointer. Otherwise the
  // pointer leads into `head`, which must outlive the call.
  const nuv_core::state::SnapshotId head_id = *head ? (*head)->id : nuv_core::state::SnapshotId{};
  nuv_state::recorder::RecordOutcome recording =
      nuv_state::recorder::record(workspace->project, head_id, *head ? &(*head)->snapshot : nullptr, runs, run_id,
                                  recorded_at, sources_recorded);
  auto committed = store->commit(workspace->scope, recording.snapshot);
  if (!committed) {
    exit::CliError failure = store_error(committed.error());
    // A conflict means that another writer got in between reading the latest snapshot and this
    // commit, so the error gets a hint to try again. Other store errors are returned as they are.
    if (committed.error().kind() == nuv_sdk::error::ProviderErrorKind::Conflict) {
      failure = std::move(failure).with_hint("another run recorded state first; plan again and retry");
    }
    return std::unexpected(std::move(failure));
  }

  RecordReport report;
  if (*head) report.parent = (*head)->id;
  // Moved only after the commit, which needed the snapshot inside it. The report keeps that
  // snapshot because view() looks at its target.
  report.recording = std::move(recording);
  report.state_db = workspace->state_db;
  report.scope = workspace->scope.text();
  report.run_id = run_id;
  report.snapshot = *committed;
  report.sources_recorded = sources_recorded;
  report.has_sources = !workspace->project.sources.empty();
  return report;
}

// Shows the new snapshot and how many nodes advanced; the table and the notices appear only when
// there is something to tell.
ViewNode RecordReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{"State recorded"}});
  Fields fields;
  fields.pairs.emplace_back("scope", Spans{styled(scope, SpanStyle::Code)});
  fields.pairs.emplace_back(
      "snapshot", Spans{text(parent ? fmt::format("{} (after {})", nuv_core::state::to_string(snapshot),
                                                  nuv_core::state::to_string(*parent))
                                    : fmt::format("{} (first)", nuv_core::state::to_string(snapshot)))});
  fields.pairs.emplace_back("run", Spans{styled(run_id, SpanStyle::Code)});
  fields.pairs.emplace_back("advanced", Spans{text(fmt::format("{} nodes", recording.advanced.size()))});
  stack.nodes.push_back({std::move(fields)});
  // The notes pair a node's id with the reason why it didn't advance. When there are none, the
  // table is left out.
  if (!recording.notes.empty()) {
    Table table;
    table.title = "Kept their last successful state";
    table.headers = {"node", "why"};
    for (const auto& [id, why] : recording.notes) {
      table.rows.push_back({{styled(display_name(id), SpanStyle::Code)}, {text(why)}});
    }
    stack.nodes.push_back({std::move(table)});
  }
  // A project without sources gets no notice, as it has no source versions to miss.
  if (has_sources && !sources_recorded) {
    stack.nodes.push_back(
        {Notice{NoticeLevel::Info,
                {text("source versions weren't recorded (no sources.json measured before the run), so nodes reading "
                      "sources will be built next time")}}});
  }
  if (!recording.snapshot.target) {
    stack.nodes.push_back(
        {Notice{NoticeLevel::Warning,
                {text("this snapshot doesn't say which target dbt built in (dbt's run results don't tell), so the "
                      "next `nuv state build` reuses nothing of it and builds everything")}}});
  }
  return {std::move(stack)};
}

// Writes the same report for programs. Unlike view(), it also lists the ignored results and leaves
// the notices out, so a reader has to look at `sources_recorded` instead.
void RecordReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("state_db").string(present::path_text(state_db));
  out.key("scope").string(scope);
  out.key("snapshot").unsigned_integer(snapshot.value);
  // The key is written for a first snapshot too; the helper takes the optional itself and writes
  // its value, so it must follow directly.
  out.key("parent");
  present::records::write_json(out, parent);
  out.key("run_id").string(run_id);
  out.key("sources_recorded").boolean(sources_recorded);
  // Adds its members to the object that is already open, so their keys mustn't repeat those
  // written above.
  present::records::write_members(out, present::records::RecordResults{
                                           recording.advanced,
                                           {recording.notes.begin(), recording.notes.end()},
                                           recording.ignored,
                                       });
  out.end_object();
}

}  // namespace nuv_cli::commands::state_plan
