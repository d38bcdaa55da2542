/*
 * Cuts a run's build list down to the nodes a retry runs again, and keeps a report of what was
 * left out and why. The project is planned afresh, that plan's actions go with the recorded
 * targets into `split_retry`, and the split's ids become notes whose reasons come from the fresh
 * plan. Source checks are narrowed in a second step on the report the first one returns, because
 * it carries the failed source tests. Writing the JSON comes after both, or the source test lists
 * would still be empty.
 */
#include "commands/state/run/report.hpp"

#include <nuv_state/retry.hpp>

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

namespace nuv_cli::commands::state_run {

namespace {

using nuv_core::state::PlanEntry;

using Entries = std::unordered_map<std::string_view, const PlanEntry*>;

// Only the first reason is used. A null entry or one without reasons gives empty text, so the
// result of `entry_of` can be passed on unchecked.
std::string first_reason(const PlanEntry* entry) {
  if (entry == nullptr || entry->reasons.empty()) return {};
  return entry->reasons.front().message;
}

const PlanEntry* entry_of(const Entries& entries, std::string_view node) {
  const auto found = entries.find(node);
  return found == entries.end() ? nullptr : found->second;
}

std::vector<RetryNote> notes_of(const std::vector<std::string>& nodes, const Entries& entries) {
  std::vector<RetryNote> notes;
  notes.reserve(nodes.size());
  for (const std::string& node : nodes) notes.push_back({node, first_reason(entry_of(entries, node))});
  return notes;
}

// An empty list leaves out the key too, so a reader of the JSON must take a missing key as "none".
void write_notes(nuv_core::json::Writer& out, std::string_view key, const std::vector<RetryNote>& notes) {
  if (notes.empty()) return;
  out.key(key).begin_array();
  for (const RetryNote& note : notes) {
    out.begin_object();
    out.key("node").string(note.node);
    out.key("reason").string(note.reason);
    out.end_object();
  }
  out.end_array();
}

void write_ids(nuv_core::json::Writer& out, std::string_view key, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  out.key(key);
  out.string_array(ids);
}

}  // namespace

std::expected<NarrowedBuild, exit::CliError> RetryReport::narrow(
    const state_retry::RetrySet* retry, const nuv_core::state::ExecutionPlan& plan, std::vector<BuildItem> build,
    const nuv_state::Project& project, const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>& base,
    nuv_core::state::Timestamp now, nuv_state::planner::PlanOptions flags) {
  // A null `retry` means the run is no retry: the build list passes through whole and there is no
  // report.
  if (retry == nullptr) return NarrowedBuild{std::move(build), std::nullopt};
  nuv_state::IdSet to_build;
  for (const BuildItem& item : build) to_build.insert(item.node);

  // What the whole project needs now, without the full refresh the command may ask for: a node
  // rebuilt only because of it is no reason to hold anything back.
  nuv_state::IdSet every_node;
  for (const nuv_state::Node& node : project.nodes) every_node.insert(node.id);
  // `flags` is a by-value copy, so clearing the refresh here leaves the caller's options as they
  // were.
  flags.full_refresh = false;
  const nuv_core::state::SnapshotId based_on = base ? base->id : nuv_core::state::SnapshotId{};
  auto replanned =
      nuv_state::planner::plan_with(project, based_on, base ? &base->snapshot : nullptr, every_node, now, flags);
  if (!replanned) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0202", nuv_state::planner::to_string(replanned.error())));
  }
  // The map points into `replanned->entries`, so `replanned` must stay alive and unchanged until
  // the last note is made.
  Entries entries;
  nuv_state::retry::Actions actions;
  entries.reserve(replanned->entries.size());
  for (const PlanEntry& entry : replanned->entries) {
    entries.emplace(entry.node, &entry);
    actions.emplace(entry.node, entry.action);
  }

  // Nodes that failed and nodes that were skipped are both targets of the retry.
  nuv_state::IdSet targets(retry->failed.begin(), retry->failed.end());
  targets.insert(retry->skipped.begin(), retry->skipped.end());
  const nuv_state::retry::RetrySplit split = nuv_state::retry::split_retry(plan, targets, to_build, actions);

  RetryReport report;
  report.of = retry->of;
  report.retried = split.retried;
  report.reused = notes_of(split.reused, entries);
  // For a parent named `orders` with the reason "code changed", the note begins "reads `orders`,
  // which needs building (code changed)". A parent that the fresh plan lacks is shown by its id.
  for (const nuv_state::retry::HeldBack& held : split.held_back) {
    const PlanEntry* upstream = entry_of(entries, held.parent);
    report.held_back.push_back(
        {held.node, fmt::format("reads `{}`, which needs building ({}) but isn't built in this retry: it would run on "
                                "stale input",
                                upstream != nullptr ? upstream->name : held.parent, first_reason(upstream))});
  }
  report.changed_since = notes_of(split.changed_since, entries);
  report.not_planned = split.not_planned;
  report.failed_source_tests = retry->failed_source_tests;

  const std::unordered_set<std::string_view> retried(split.retried.begin(), split.retried.end());
  std::vector<BuildItem> narrowed;
  // Walking `build` rather than the retried ids keeps the build list's own order among the items
  // that stay.
  for (BuildItem& item : build) {
    if (retried.contains(item.node)) narrowed.push_back(std::move(item));
  }
  return NarrowedBuild{std::move(narrowed), std::move(report)};
}

// Splits the planned checks three ways. If A failed before, B is not up to date and C is,
// `planned` ends as just A, A is listed in `source_tests`, B in `source_tests_changed_since`, and
// C is dropped unmentioned. A check that failed before stays even when it is up to date.
void narrow_source_tests(RetryReport& report, std::vector<nuv_state::sources::SourceCheck>& planned) {
  std::vector<nuv_state::sources::SourceCheck> kept;
  for (nuv_state::sources::SourceCheck& check : planned) {
    // The retry record names sources by their unique ids.
    if (report.failed_source_tests.contains(check.id)) {
      // The id has to be copied before the check is moved on the next line.
      report.source_tests.push_back(check.id);
      kept.push_back(std::move(check));
    } else if (!check.up_to_date) {
      report.source_tests_changed_since.push_back(check.id);
    }
  }
  planned = std::move(kept);
}

// `of` and `retried` are written even when nothing is retried; the other keys appear only when
// their lists have something in them.
void write_json(nuv_core::json::Writer& out, const RetryReport& retry) {
  out.begin_object();
  out.key("of").string(retry.of);
  out.key("retried");
  out.string_array(retry.retried);
  write_notes(out, "reused", retry.reused);
  write_notes(out, "held_back", retry.held_back);
  write_notes(out, "changed_since", retry.changed_since);
  write_ids(out, "not_planned", retry.not_planned);
  write_ids(out, "source_tests", retry.source_tests);
  write_ids(out, "source_tests_changed_since", retry.source_tests_changed_since);
  out.end_object();
}

}  // namespace nuv_cli::commands::state_run
