/*
 * Makes the plan and turns it into a report for the terminal or JSON. `plan` resolves the
 * settings, loads the workspace and looks up the recorded head, then hands them to `make_plan`,
 * which decides whether that head may serve as a base for reuse. `plan_selected` applies the
 * selectors, runs the planner and adds the warnings about sources. The first step that fails ends
 * the command with its error; doubts that don't stop planning travel as warnings into
 * `PlanReport`.
 */
#include "commands/state/plan/command.hpp"

#include <nuv_cli/present/record_json.hpp>

#include <nuv_cli/logging.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/options.hpp"
#include "commands/state/run_lock.hpp"
#include "commands/state/store_access.hpp"

#include <nuv_state/planner.hpp>
#include <nuv_state/selection.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace nuv_cli::commands::state_plan {

namespace {

using namespace present::view;
using nuv_core::state::PlanAction;
using nuv_core::state::Timestamp;
using nuv_sdk::contracts::state_store::StoredSnapshot;

constexpr std::string_view k_target = "nuv_cli::commands::state_plan";

bool has_version(const nuv_state::Source& source) {
  return source.version.has_value();
}

// The strategy that gave a source its version, as the choice of versions notes it.
bool chosen_by_relation_versions(const nuv_state::Source& source) {
  // The match is on the evidence's text, so if the version choice writes another kind or value
  // there, this turns false without a compile error.
  return std::any_of(source.evidence.begin(), source.evidence.end(), [](const nuv_core::state::Evidence& evidence) {
    return evidence.kind == "source_version_strategy" && evidence.value == std::optional<std::string>("relation_versions");
  });
}

// `dbt source freshness` writes a manifest without compiled code: measured into a directory of
// its own, it leaves the compiled one the plan reads in place.
constexpr std::string_view k_measure_apart =
    "Measure them into a directory of their own, so the compiled manifest stays in place: `dbt source freshness "
    "--target-path target/nuv-freshness`, then `nuv state plan --sources target/nuv-freshness/sources.json`.";

// Whether the plan takes a source version from the freshness results as read before the recorded
// build of a node that reads it, and so builds that node: the planner's own rule, node by node.
bool measured_before_a_build(const Workspace& workspace, const StoredSnapshot& head, bool measured_after_builds) {
  // The keys are views of the ids held by `workspace`, so the map must not outlive it. Sources
  // versioned by relation versions are left out, because the question concerns the freshness
  // results alone.
  std::unordered_map<std::string_view, Timestamp> measured;
  for (const nuv_state::Source& source : workspace.project.sources) {
    if (source.version && source.observed_at && !chosen_by_relation_versions(source)) {
      measured.emplace(source.id, *source.observed_at);
    }
  }
  if (measured.empty()) return false;
  for (const nuv_state::Node& node : workspace.project.nodes) {
    const auto recorded = head.snapshot.nodes.find(node.id);
    // A node the head doesn't record has no earlier build to compare a measurement with, so it
    // can't be the cause of this warning.
    if (recorded == head.snapshot.nodes.end()) continue;
    for (const std::string& input : node.depends_on) {
      const auto at = measured.find(input);
      // An input missing from the map is another node, or a source without a usable measurement,
      // and is passed over. One measured input that fails the planner's test settles the answer.
      if (at != measured.end() &&
          !nuv_state::planner::observed_after_build(at->second, recorded->second.built_at, measured_after_builds)) {
        return true;
      }
    }
  }
  return false;
}

// The three checks are independent, so one plan can carry several of these warnings. `head` may be
// null when nothing is recorded, which rules out the second.
std::vector<std::string> source_warnings(const Workspace& workspace, const StoredSnapshot* head,
                                         bool measured_after_builds) {
  std::vector<std::string> warnings;
  const std::vector<nuv_state::Source>& sources = workspace.project.sources;
  // `none_of` is true for an empty list, so without the `empty` test a project with no sources
  // would be warned as well. A single source that has a version is enough to keep the warning
  // away.
  if (!workspace.sources_file && !sources.empty() && std::none_of(sources.begin(), sources.end(), has_version)) {
    warnings.push_back(
        fmt::format("no source freshness results: every node reading a source is built. {}", k_measure_apart));
  }
  // Both pointers are tested first because the message reads the measuring time and the snapshot.
  // The node-by-node test decides whether to warn; the times quoted are those of the results and
  // of the snapshot as a whole.
  if (head != nullptr && workspace.sources_measured_at &&
      measured_before_a_build(workspace, *head, measured_after_builds)) {
    warnings.push_back(fmt::format(
        "sources.json was measured at {}, before the last recorded run ({}): nodes reading sources are built. {}",
        nuv_core::state::to_string(*workspace.sources_measured_at),
        nuv_core::state::to_string(head->snapshot.created_at), k_measure_apart));
  }
  if (!workspace.unmeasured_sources.empty()) {
    std::string ids;
    for (const std::string& id : workspace.unmeasured_sources) ids += (ids.empty() ? "" : ", ") + id;
    warnings.push_back(fmt::format("`dbt source freshness` couldn't measure {}", ids));
  }
  return warnings;
}

// Logs just the first reason of an entry, or an empty one if it has none; the report's table shows
// them all through `reasons_text`.
void log_entries(const nuv_core::state::ExecutionPlan& plan) {
  for (const nuv_core::state::PlanEntry& entry : plan.entries) {
    const std::string_view reason = entry.reasons.empty() ? std::string_view() : entry.reasons.front().message;
    logging::event(logging::Level::Debug, k_target, "planned",
                   {{"node", entry.name}, {"action", nuv_core::state::to_string(entry.action)}, {"reason", reason}});
  }
}

// Joins the messages in the planner's order: two reasons "a" and "b" give "a; b", and no reasons
// give an empty cell.
std::string reasons_text(const nuv_core::state::PlanEntry& entry) {
  std::string text;
  for (const nuv_core::state::Reason& reason : entry.reasons) {
    if (!text.empty()) text += "; ";
    text += reason.message;
  }
  return text;
}

// One command for all nodes to build, in plan order. With `a` and `c` to build and `b` reused, the
// first pass starts "dbt build --select a" and the last appends " c". Nothing to build gives no
// command at all, rather than a `--select` without names.
std::optional<std::string> dbt_command_of(const nuv_core::state::ExecutionPlan& plan) {
  std::string command;
  for (const nuv_core::state::PlanEntry& entry : plan.entries) {
    if (entry.action != PlanAction::Build) continue;
    command += command.empty() ? "dbt build --select " : " ";
    command += entry.name;
  }
  if (command.empty()) return std::nullopt;
  return command;
}

}  // namespace

cli::Command plan_command() {
  cli::Command command;
  command.name = "plan";
  command.about = "Show what would be built and what can be reused, and why, without running anything";
  command = state_args(std::move(command), StateDbUse::Reads);
  cli::Arg select = cli::long_option(
      "select", "SPEC", "Only these nodes: `name`, `+name` (with ancestors), `name+` (with descendants); repeatable");
  // Append keeps each --select given, and `plan` reads them all with `get_many`.
  select.action = cli::ArgAction::Append;
  command.arg(std::move(select));
  command.arg(cli::long_option("now", "TIMESTAMP", "Plan as of this time (RFC 3339), for reproducible output"));
  // `plan` needs this option to find the lock directory when it asks who holds the run lock.
  command.arg(lock_dir_arg());
  return command;
}

// Selectors are checked before any planning, so a bad one is a usage error even when the plan
// would fail too. The caller decides what `head` is: `make_plan` may pass an emptied copy in place
// of the recorded one.
std::expected<SelectedPlan, exit::CliError> plan_selected(const Workspace& workspace, const StoredSnapshot* head,
                                                          const std::vector<std::string>& selectors, Timestamp now,
                                                          const nuv_state::planner::PlanOptions& flags) {
  auto selected = nuv_state::selection::select(workspace.project, selectors);
  if (!selected) {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203",
                                                nuv_state::selection::to_string(selected.error())));
  }
  // Without a head the planner gets a default id and a null snapshot, which stand for "nothing
  // recorded".
  auto planned = nuv_state::planner::plan_with(workspace.project, head != nullptr ? head->id : nuv_core::state::SnapshotId{},
                                               head != nullptr ? &head->snapshot : nullptr, *selected, now, flags);
  if (!planned) {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0202",
                                                nuv_state::planner::to_string(planned.error())));
  }
  // Logging has to come before the next statement, which moves the plan away.
  log_entries(*planned);
  return SelectedPlan{std::move(*planned), source_warnings(workspace, head, flags.measured_after_builds)};
}

// `head` is the recorded snapshot and `base` the one planned against; they differ only after a
// change of target. With a null head the result has no `based_on` and no `recorded_target`, and
// the target checks are skipped.
std::expected<MadePlan, exit::CliError> make_plan(const Workspace& workspace, const DbtSettings& settings,
                                                  const StoredSnapshot* head, const std::vector<std::string>& selectors,
                                                  Timestamp now) {
  MadePlan made;
  std::vector<std::string> warnings;
  nuv_state::planner::PlanOptions flags;
  // Declared out here because `base` may point into it until `plan_selected` has returned; inside
  // the branch it would be gone too early.
  std::optional<StoredSnapshot> emptied;
  const StoredSnapshot* base = head;
  if (head != nullptr) {
    // Taken from the real head, so the report still names the snapshot that was looked at even
    // when its contents are set aside below.
    made.based_on = head->id;
    made.recorded_target = head->snapshot.target;
    // An unknown recorded target only warns, and the snapshot still serves for reuse. The
    // comparison in the next branch needs a target in the settings as well: without one, a
    // recorded target passes with no warning.
    if (!head->snapshot.target) {
      warnings.emplace_back(
          "the recorded state doesn't say which target it was built in: reuse assumes dbt still builds in the same one "
          "(`nuv state run` checks, and rebuilds if it can't tell)");
    } else if (settings.target && head->snapshot.target->name != settings.target->value) {
      // Targets are compared by name alone. With "prod" recorded and "dev" in the settings, this
      // warns, swaps in the emptied base and sets `target_changed`.
      warnings.push_back(fmt::format("the recorded state was built in target {}, not {}: nothing in it is reused",
                                     nuv_core::state::to_string(*head->snapshot.target), settings.target->value));
      // The copy keeps the head's id, so the planner is still told which snapshot the plan
      // follows.
      emptied = StoredSnapshot{head->id, nuv_state::emptied_base(head->snapshot)};
      base = &*emptied;
      flags.target_changed = true;
    }
  }
  const std::vector<nuv_state::Source>& sources = workspace.project.sources;
  // Applies only to a Databricks manifest that has sources; for a project without any, the warning
  // would be noise.
  if (workspace.artifacts.manifest.adapter_type == std::optional<std::string>("databricks") && !sources.empty()) {
    warnings.emplace_back(
        "sources' table versions weren't read: this command doesn't run dbt, so their versions come from sources.json "
        "only; `nuv state build --dry-run` reads them");
  }
  auto selected = plan_selected(workspace, base, selectors, now, flags);
  if (!selected) return std::unexpected(std::move(selected.error()));
  made.plan = std::move(selected->plan);
  made.warnings = std::move(selected->warnings);
  // The warnings about sources come first, then those gathered above about the target and the
  // adapter.
  made.warnings.insert(made.warnings.end(), std::make_move_iterator(warnings.begin()),
                       std::make_move_iterator(warnings.end()));
  return made;
}

std::expected<PlanReport, exit::CliError> plan(const cli::Matches& matches, const module::Context& context) {
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state plan");
  // Settings come first because the lock lookup and the workspace both need them.
  if (!settings) return std::unexpected(std::move(settings.error()));
  // A run going on rewrites the artifacts this reads; the plan doesn't wait for it, but says so.
  const std::optional<std::string> running = run_lock_holder(settings->state_db.value, lock_place_of(matches).dir);
  auto workspace = Workspace::load(matches, *settings, false);
  if (!workspace) {
    // With no lock holder, the load error stands as it is. With one, a half-written artifact is a
    // likely cause, so the hint names the holder. That works because the holder was looked up
    // before loading.
    if (!running) return std::unexpected(std::move(workspace.error()));
    return std::unexpected(std::move(workspace.error())
                               .with_hint(fmt::format("{} holds the lock on this state database, and dbt's artifacts "
                                                      "may be half-written meanwhile: plan again when it ends",
                                                      *running)));
  }

  // A malformed --now ends the command here, before the database is opened.
  auto now = now_option(matches);
  if (!now) return std::unexpected(std::move(now.error()));

  std::optional<StoredSnapshot> head;
  std::error_code failed;
  // With the error-code form, a path that can't be examined counts as no file instead of throwing.
  // `head` then stays empty and planning goes on as if nothing were recorded.
  if (std::filesystem::is_regular_file(workspace->state_db, failed)) {
    auto store = open_store(*workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    auto latest = latest_snapshot(*workspace, *store);
    if (!latest) return std::unexpected(std::move(latest.error()));
    head = std::move(*latest);
  }

  const std::vector<std::string> selectors = matches.get_many("select");
  // `head` must stay alive through this call, since `make_plan` works on a pointer to it.
  auto made = make_plan(*workspace, *settings, head ? &*head : nullptr, selectors, *now);
  if (!made) return std::unexpected(std::move(made.error()));

  PlanReport report;
  report.target_dir = workspace->target_dir;
  report.state_db = workspace->state_db;
  report.scope = workspace->scope.text();
  report.based_on = made->based_on;
  report.recorded_target = std::move(made->recorded_target);
  report.sources_file = workspace->sources_file;
  // The counts and the dbt command are taken from the plan before it is moved into the report;
  // moving it earlier would leave them nothing to read. Any action other than Build counts as
  // reuse, matching the table in `view`, so the two counts add up to the number of entries.
  for (const nuv_core::state::PlanEntry& entry : made->plan.entries) {
    ++(entry.action == PlanAction::Build ? report.build : report.reuse);
  }
  report.dbt_command = dbt_command_of(made->plan);
  report.plan = std::move(made->plan);
  report.warnings = std::move(made->warnings);
  // Repeats the holder found at the start, even if that run has ended since, because the artifacts
  // were read after that lookup. It goes last, behind the warnings from `make_plan`.
  if (running) {
    report.warnings.push_back(
        fmt::format("{} holds the lock on this state database: the artifacts this plan read "
                    "may be half-written, and the recorded state may change when it ends; plan "
                    "again then",
                    *running));
  }
  return report;
}

// Lays the report out from top to bottom: what was compared, the counts, the table, the command to
// run, then the notices. It reads only the report's own fields, so it can be called without the
// workspace or the store.
ViewNode PlanReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{"State plan"}});
  Fields fields;
  fields.pairs.emplace_back("scope", Spans{styled(scope, SpanStyle::Code)});
  fields.pairs.emplace_back(
      "compared with", Spans{text(based_on ? fmt::format("snapshot {} in {}", nuv_core::state::to_string(*based_on),
                                                         present::path_text(state_db))
                                           : fmt::format("no recorded state in {}: everything is built",
                                                         present::path_text(state_db)))});
  // "no target recorded" covers two cases: no snapshot at all, and a snapshot that doesn't name
  // its target.
  fields.pairs.emplace_back(
      "recorded in",
      Spans{text(recorded_target ? fmt::format("target {} (not checked: `nuv state compile` asks dbt)",
                                               nuv_core::state::to_string(*recorded_target))
                                 : "no target recorded")});
  fields.pairs.emplace_back("decision", Spans{text(fmt::format("{} to build, {} to reuse", build, reuse))});
  stack.nodes.push_back({std::move(fields)});

  Table table;
  table.headers = {"node", "action", "why"};
  table.rows.reserve(plan.entries.size());
  for (const nuv_core::state::PlanEntry& entry : plan.entries) {
    const bool builds = entry.action == PlanAction::Build;
    table.rows.push_back({{styled(entry.name, SpanStyle::Code)},
                          {styled(builds ? "build" : "reuse", builds ? SpanStyle::Warning : SpanStyle::Success)},
                          {text(reasons_text(entry))}});
  }
  stack.nodes.push_back({std::move(table)});
  // The row is left out when nothing is built, since there is then no command to suggest.
  if (dbt_command) stack.nodes.push_back({Fields{{{"run", Spans{styled(*dbt_command, SpanStyle::Code)}}}}});
  // The caveat concerns reused relations only, so a plan that builds everything doesn't show it.
  if (reuse != 0) {
    stack.nodes.push_back({Notice{NoticeLevel::Info,
                                  {text("reuse assumes each relation built earlier still exists: "),
                                   styled("nuv state plan", SpanStyle::Code), text(" doesn't check the warehouse; "),
                                   styled("nuv state build --dry-run", SpanStyle::Code), text(" does")}}});
  }
  for (const std::string& warning : warnings) stack.nodes.push_back({Notice{NoticeLevel::Warning, {text(warning)}}});
  return {std::move(stack)};
}

// The database is listed whether or not its file exists; the sources file only when the workspace
// found one.
std::vector<std::filesystem::path> PlanReport::paths() const {
  std::vector<std::filesystem::path> all = {target_dir, state_db};
  if (sources_file) all.push_back(*sources_file);
  return all;
}

// Absent values take two forms that consumers may depend on: `sources_file` and `dbt_command` are
// written as null, while `recorded_target` and `warnings` are left out entirely. The writer
// streams, so each key must be followed by exactly one value on every branch.
void PlanReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("target_dir").string(present::path_text(target_dir));
  out.key("state_db").string(present::path_text(state_db));
  out.key("scope").string(scope);
  out.key("based_on");
  present::records::write_json(out, based_on);
  if (recorded_target) {
    out.key("recorded_target");
    nuv_core::state::write_json(out, *recorded_target);
  }
  out.key("sources_file");
  if (sources_file) {
    out.string(present::path_text(*sources_file));
  } else {
    out.null();
  }
  out.key("build").unsigned_integer(build);
  out.key("reuse").unsigned_integer(reuse);
  out.key("dbt_command");
  if (dbt_command) {
    out.string(*dbt_command);
  } else {
    out.null();
  }
  out.key("plan");
  nuv_core::state::write_json(out, plan);
  // An empty list is omitted, so a reader should take a missing `warnings` key to mean there are
  // none.
  if (!warnings.empty()) {
    out.key("warnings");
    out.string_array(warnings);
  }
  out.end_object();
}

}  // namespace nuv_cli::commands::state_plan
