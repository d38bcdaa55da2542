/*
 * Builds a dbt state directory from an upstream manifest, redirecting chosen nodes to the current
 * target. export_state drives the work: read_inputs validates the options and loads the workspace
 * and upstream manifest under a shared run lock, then dbt is asked for its target and, unless
 * switched off, about existing relations. One list of pointer choices feeds the rewritten
 * manifest, the marker and the report, so the three agree. The lock travels inside Inputs and
 * stays held until export_state returns. Each failure returns at once, and write_export is reached
 * only when all earlier steps have succeeded.
 */
#include "commands/state/export/command.hpp"

#include <nuv_cli/commands/shared/dbt_executor.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/export/marker.hpp"
#include "commands/state/export/pointed.hpp"
#include "commands/state/export/relations.hpp"
#include "commands/state/export/write.hpp"
#include "commands/state/options.hpp"
#include "commands/state/retry/command.hpp"
#include "commands/state/run/executor.hpp"
#include "commands/state/run/options.hpp"
#include "commands/state/run/prepare.hpp"
#include "commands/state/run/progress.hpp"
#include "commands/state/run/settings.hpp"
#include "commands/state/run_lock.hpp"
#include "commands/state/workspace.hpp"

#include <nuv_provider_dbt/state_export/export.hpp>

#include <nuv_state/defer/pointers.hpp>

#include <nuv_core/state/digest.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>

namespace nuv_cli::commands::state_export {

namespace {

namespace exporting = nuv_provider_dbt::exporting;
using nuv_state::defer::Pointer;
using nuv_state::defer::PointerChoice;
using present::path_text;

// Shared by the option's help text, the run lock and the export directory's lock, so the
// documented default and the applied one can't drift apart.
constexpr std::uint64_t k_default_lock_wait = 10;

// Stands for input the user can change, hence the Usage exit code; rewrite_error uses Failure and
// another error code when producing the output fails.
exit::CliError refusal(std::string message) {
  return exit::CliError::make(exit::ExitCode::Usage, "NUV-E0403", std::move(message));
}

// Used twice by read_inputs: when the option itself asks for the Information Schema, and when the
// loaded manifest turns out to come from it.
exit::CliError needs_manifest() {
  return refusal(
             "`nuv state export` needs dbt's manifest.json in the target directory: dbt's Information Schema "
             "doesn't say where each node builds")
      .with_hint("run dbt with JSON artifacts (the default), and pass --artifacts json or auto");
}

// A missing option gives an empty path. The two options read through this are marked required in
// export_command.
std::filesystem::path path_option(const cli::Matches& matches, std::string_view id) {
  const std::optional<std::string_view> given = matches.get_one(id);
  return given ? std::filesystem::path(std::string(*given)) : std::filesystem::path();
}

// The export directory may be neither the directory it reads from nor dbt's target directory.
std::expected<void, exit::CliError> check_directories(const std::filesystem::path& dbt_state,
                                                      const std::filesystem::path& upstream,
                                                      const std::filesystem::path& target_dir) {
  // Both sides go through comparable_path, so a symbolic link to an existing upstream or target
  // directory is recognised as that directory.
  const std::filesystem::path exported = comparable_path(dbt_state);
  const char* hint = "export to a directory of its own, e.g. --dbt-state .nuv/dbt-state";
  if (exported == comparable_path(upstream)) {
    return std::unexpected(
        refusal(fmt::format("--dbt-state {} is the upstream directory: the export never writes into it",
                            path_text(dbt_state)))
            .with_hint(hint));
  }
  if (exported == comparable_path(target_dir)) {
    return std::unexpected(refusal(fmt::format("--dbt-state {} is dbt's target directory, whose manifest.json dbt "
                                               "rewrites on every run",
                                               path_text(dbt_state)))
                               .with_hint(hint));
  }
  return {};
}

std::vector<nuv_state::defer::Candidate> candidates_of(const exporting::UpstreamManifest& upstream) {
  std::vector<nuv_state::defer::Candidate> candidates;
  candidates.reserve(upstream.refs.size());
  for (const exporting::UpstreamRef& ref : upstream.refs) candidates.push_back({ref.unique_id, ref.has_relation});
  return candidates;
}

// Keeps only the ids whose choice is ThisTarget, in choice order. pointed_here relies on this
// filter, since it demands a relation for each id it receives.
std::vector<std::string> pointing_here(const std::vector<PointerChoice>& choices) {
  std::vector<std::string> ids;
  for (const PointerChoice& choice : choices) {
    if (choice.pointer == Pointer::ThisTarget) ids.push_back(choice.node);
  }
  return ids;
}

// Only the Write kind counts as a failure of the command. The other kinds are reported as a
// refusal that names the upstream directory, because its manifest is what couldn't be used.
exit::CliError rewrite_error(const exporting::ExportError& error, const std::filesystem::path& upstream) {
  if (error.kind == exporting::ExportErrorKind::Write) {
    return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0406", exporting::to_string(error));
  }
  return refusal(fmt::format("can't export from --upstream {}: {}", path_text(upstream), exporting::to_string(error)));
}

// The scope's head, when the state database exists; none is created otherwise.
std::expected<std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>, exit::CliError> head_of(
    const state_plan::Workspace& workspace) {
  // The error_code overload doesn't throw, so a path that can't be examined is treated like a
  // missing database: an empty result, not an error. Opening the store only after this test keeps
  // a mere export from creating one.
  std::error_code failed;
  if (!std::filesystem::is_regular_file(workspace.state_db, failed)) return std::nullopt;
  auto store = state_plan::open_store(workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  return state_plan::latest_snapshot(workspace, *store);
}

// What the checks before any dbt call establish.
struct Inputs {
  DbtSettings settings;
  std::filesystem::path dbt_state;
  std::filesystem::path upstream_dir;
  nuv_core::state::Timestamp now;
  state_plan::Workspace workspace;
  exporting::UpstreamManifest upstream;
  std::vector<std::string> warnings;
  state_plan::RunLock lock;  // shared with other readers; no run builds while it is held
};

// Option checks come first because they need no waiting. The lock is taken before the workspace is
// loaded, so that the artifacts and the state read afterwards belong together.
std::expected<Inputs, exit::CliError> read_inputs(const cli::Matches& matches, const module::Context& context) {
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state export");
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Tested before the lock, so a request that can't succeed doesn't wait for a running build
  // first.
  if (matches.get_one("artifacts") == "info-schema") return std::unexpected(needs_manifest());
  std::filesystem::path dbt_state = path_option(matches, "dbt-state");
  std::filesystem::path upstream_dir = path_option(matches, "upstream");
  if (auto distinct = check_directories(dbt_state, upstream_dir, settings->target_dir.value); !distinct) {
    return std::unexpected(std::move(distinct.error()));
  }
  auto now = state_plan::now_option(matches);
  if (!now) return std::unexpected(std::move(now.error()));
  // A run that builds meanwhile rewrites the artifacts read here, and the state its results go to.
  auto lock =
      state_plan::take_shared_run_lock(settings->state_db.value, state_retry::shown_command(export_command(), matches),
                                       state_plan::lock_wait_of(matches, k_default_lock_wait), {},
                                       state_plan::lock_place_of(matches), settings->target_dir.value);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto workspace = state_plan::Workspace::load(matches, *settings, true);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // The option alone doesn't settle where the manifest came from, so the origin recorded while
  // loading is tested as well.
  if (workspace->artifacts.manifest.from_info_schema) return std::unexpected(needs_manifest());

  auto upstream = exporting::read_upstream(upstream_dir);
  if (!upstream) {
    return std::unexpected(refusal(fmt::format("can't export from --upstream {}: {}", path_text(upstream_dir),
                                               exporting::to_string(upstream.error())))
                               .with_hint("--upstream names the directory holding the state manifest.json dbt "
                                          "defers to, e.g. prod's"));
  }
  const nuv_provider_dbt::artifacts::Manifest& manifest = workspace->artifacts.manifest;
  // Three outcomes: an error refuses the export, a text inside the value becomes a warning, and an
  // empty value means there is nothing to say. That is why *same is tested and **same is moved.
  auto same = exporting::same_project(*upstream, manifest.project_name, manifest.project_id);
  if (!same) return std::unexpected(refusal(exporting::to_string(same.error())));
  std::vector<std::string> warnings;
  // The notes must be taken before the lock itself is moved into Inputs below.
  for (std::string& note : lock->notes()) warnings.push_back(std::move(note));
  if (*same) warnings.push_back(std::move(**same));
  return Inputs{std::move(*settings),  std::move(dbt_state), std::move(upstream_dir), *now,
                std::move(*workspace), std::move(*upstream), std::move(warnings),     std::move(*lock)};
}

}  // namespace

// read_inputs also calls this to render the command line it hands to the run lock, so the
// definition here affects that text as well as the parsing.
cli::Command export_command() {
  cli::Command command;
  command.name = "export";
  command.about =
      "Write a dbt state directory in which nodes built here point at this target, for `dbt retry --defer-state` "
      "and other deferred runs";
  // The state options are declared as Reads, in keeping with head_of, which opens the database
  // only when it already exists.
  command = state_plan::state_args(std::move(command), state_plan::StateDbUse::Reads);
  command = state_run::dbt_args(std::move(command));
  cli::Arg dbt_state = cli::long_option("dbt-state", "DIR",
                                        "The directory to write: pass it to dbt as --defer-state. Created if missing; "
                                        "only its manifest.json and nuv-export.json are replaced");
  dbt_state.required = true;
  command.arg(std::move(dbt_state));
  cli::Arg upstream = cli::long_option(
      "upstream", "DIR",
      "The state directory dbt defers to now, e.g. prod's (holding its manifest.json). Never written to");
  upstream.required = true;
  command.arg(std::move(upstream));
  command.arg(cli::long_flag("no-check-relations",
                             "Don't ask the warehouse whether tables built here still exist: every node then keeps "
                             "the upstream pointer"));
  cli::Arg now = cli::long_option("now", "TIMESTAMP", "Export as of this time (RFC 3339), for reproducible output");
  now.hidden = true;
  command.arg(std::move(now));
  command.arg(
      state_plan::lock_wait_arg("How long to wait for another export to the same directory, and for a run on the "
                                "same state database",
                                k_default_lock_wait));
  command.arg(state_plan::lock_dir_arg());
  return command;
}

std::filesystem::path comparable_path(const std::filesystem::path& path) {
  std::error_code failed;
  // canonical fails for a path that doesn't exist, which is normal for an export directory not yet
  // created. Then out under /work compares as /work/out; links and ".." parts need not be resolved
  // in that form.
  std::filesystem::path canonical = std::filesystem::canonical(path, failed);
  if (!failed) return canonical;
  std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (!failed && !absolute.empty()) return absolute;
  return path;
}

std::vector<PointerGroup> pointer_counts(const std::vector<PointerChoice>& choices) {
  // The array has one slot per reason, sized from BuiltHere, so BuiltHere must keep the highest
  // value in the enum. A reason numbered above it would index past the end.
  constexpr std::size_t k_reasons = static_cast<std::size_t>(nuv_state::defer::PointerReason::BuiltHere) + 1;
  std::array<std::optional<PointerGroup>, k_reasons> groups{};
  for (const PointerChoice& choice : choices) {
    std::optional<PointerGroup>& group = groups[static_cast<std::size_t>(choice.reason)];
    // The slot is created on the first choice with its reason, which fixes the pointer, and then
    // counted. Three choices with reasons A, B, A give A with 2 nodes and B with 1; reasons nobody
    // has stay empty and are skipped below.
    if (!group) group = PointerGroup{choice.reason, choice.pointer, 0};
    ++group->nodes;
  }
  std::vector<PointerGroup> counts;
  for (const std::optional<PointerGroup>& group : groups) {
    if (group) counts.push_back(*group);
  }
  return counts;
}

std::expected<void, exit::CliError> export_state(const cli::Matches& matches, module::Context& context) {
  auto inputs = read_inputs(matches, context);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // A JSON report can't name a path that isn't UTF-8: refuse before anything is written.
  const std::filesystem::path shown[] = {inputs->dbt_state, inputs->upstream_dir};
  if (auto usable = present::json_paths_ok(context.output, shown); !usable) return usable;
  // A reference, not a copy: the environment check and the relation check append to the same list
  // that already holds the lock's notes, and the report takes it at the end.
  std::vector<std::string>& warnings = inputs->warnings;
  const state_plan::Workspace& workspace = inputs->workspace;

  nuv_provider_dbt::executor::DbtExecutor unobserved = state_run::dbt_output_and_vars(matches, inputs->settings);
  if (auto checked = state_run::check_dbt_env(unobserved, warnings); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Every refusal that needs no dbt comes before dbt runs: a dbt that can't be started, the state
  // database (a newer schema), and the export directory's lock.
  if (auto found = check_dbt_program(inputs->settings); !found) return std::unexpected(std::move(found.error()));
  auto head = head_of(workspace);
  if (!head) return std::unexpected(std::move(head.error()));
  // The same directory goes to check_export_lock here and to write_export later, so the early
  // check concerns the place where the lock will really be taken.
  const std::optional<std::filesystem::path> lock_dir = state_plan::lock_place_of(matches).dir;
  if (auto lockable = check_export_lock(inputs->dbt_state, lock_dir); !lockable) {
    return std::unexpected(std::move(lockable.error()));
  }
  const bool check = !matches.get_flag("no-check-relations");
  // The step total matches the dbt calls below: the target check, plus the relation check unless
  // it is switched off.
  const state_run::Progress progress(context.progress, context.stderr_color, check ? 2 : 1);
  const nuv_provider_dbt::executor::DbtExecutor dbt = progress.observe_steps(std::move(unobserved));

  auto target = state_run::target_identity(dbt);
  if (!target) return std::unexpected(std::move(target.error()));
  // Points into head, which must therefore stay alive and unmoved until the choices are made. It
  // is null when no snapshot exists.
  const nuv_core::state::StateSnapshot* snapshot = *head ? &(*head)->snapshot : nullptr;

  const std::vector<nuv_state::defer::Candidate> candidates = candidates_of(inputs->upstream);
  const RelationLookup lookup = relation_of(workspace.artifacts.manifest);
  // Stays empty when the relation check is skipped. That emptiness is what passes null to
  // choose_pointers and makes the report say relations_checked is false.
  std::optional<nuv_state::defer::RelationChecks> checks;
  if (check) {
    // The candidates to check are worked out from the same project, snapshot and target as the
    // final choice, so the warehouse is asked about the nodes that choice concerns.
    auto checked = check_export_relations(
        dbt, nuv_state::defer::defer_candidates(workspace.project, candidates, snapshot, *target), lookup, warnings);
    if (!checked) return std::unexpected(std::move(checked.error()));
    checks = std::move(*checked);
  }
  std::vector<PointerChoice> choices = nuv_state::defer::choose_pointers(workspace.project, candidates, snapshot,
                                                                         *target, checks ? &*checks : nullptr);

  auto pointed = pointed_here(pointing_here(choices), lookup);
  if (!pointed) return std::unexpected(std::move(pointed.error()));
  // Copied into a map with a transparent comparator, the type used for the rewrite, which allows
  // lookups by string view without building a string.
  const std::map<std::string, exporting::RelationFields, std::less<>> pointers(pointed->begin(), pointed->end());
  auto manifest = exporting::rewrite_manifest(inputs->upstream.document, pointers);
  if (!manifest) return std::unexpected(rewrite_error(manifest.error(), inputs->upstream_dir));

  ExportMarker marker;
  marker.generated_at = inputs->now;
  if (*head) marker.snapshot = (*head)->id;
  marker.target = *target;
  marker.upstream_invocation_id = inputs->upstream.invocation_id;
  // Hashes the very bytes handed to write_export, so the marker identifies the manifest it was
  // written with. The rewrite must be finished before this point.
  marker.manifest_sha256 = nuv_core::state::sha256_hex(*manifest);
  // A copy, because choices is still needed for the report's counts and node list.
  marker.nodes = choices;
  const std::string marker_bytes = marker_json(marker);

  // The lock wait is applied afresh here, separately from the wait for the run lock, so one
  // command may wait for both in turn.
  auto written = write_export(inputs->dbt_state, {{"nuv-export.json", marker_bytes}, {"manifest.json", *manifest}},
                              state_plan::lock_wait_of(matches, k_default_lock_wait), lock_dir);
  if (!written) return std::unexpected(std::move(written.error()));

  ExportReport report;
  report.dbt_state = inputs->dbt_state;
  report.upstream = inputs->upstream_dir;
  report.scope = workspace.scope.text();
  report.based_on = marker.snapshot;
  report.target = std::move(*target);
  report.relations_checked = checks.has_value();
  report.manifest_sha256 = marker.manifest_sha256;
  report.written = std::move(*written);
  // Must come before the next line, which moves choices away and would leave nothing to count.
  report.counts = pointer_counts(choices);
  report.nodes = std::move(choices);
  report.warnings = std::move(warnings);
  return context.emit(report);
}

}  // namespace nuv_cli::commands::state_export
