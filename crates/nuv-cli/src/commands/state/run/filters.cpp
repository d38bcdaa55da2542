/*
 * Narrows a plan to what one run builds, and explains what it leaves out. `resource_types` settles
 * the type list first; `leave_out` then splits the plan's non-reused entries into a build list and
 * a left-out list, and `left_out_warnings` compares the two to find builds that will read a stale
 * table. `reused_tests` covers the other half of the plan, the reused entries, with the same type
 * list and the exclusions `leave_out` resolved. An empty type list means "no filter" throughout,
 * so it must never stand for "nothing allowed".
 */
#include "commands/state/run/filters.hpp"

#include <nuv_state/selection.hpp>
#include <nuv_state/sources/source_tests.hpp>
#include <nuv_state/tests_due.hpp>

#include <nuv_core/log/hook.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <unordered_map>

namespace nuv_cli::commands::state_run {

namespace {

// The order here is the order in which types are listed for `state build`, in its filter and in
// its messages.
constexpr std::array<std::string_view, 3> k_build_types = {"model", "seed", "snapshot"};

// Compile's empty list switches type filtering off in `leave_out` and `reused_tests`. The views
// point at string literals, so they stay valid after the return.
std::vector<std::string_view> base_types(RunKind kind) {
  switch (kind) {
    case RunKind::Compile:
      return {};
    case RunKind::Run:
      return {"model"};
    case RunKind::Seed:
      return {"seed"};
    case RunKind::Snapshot:
      return {"snapshot"};
    case RunKind::Build:
      break;
  }
  return {k_build_types.begin(), k_build_types.end()};
}

// Any type other than snapshot and seed gets the run command.
std::string_view suggestion_for(std::string_view type) {
  if (type == "snapshot") return "nuv state snapshot";
  if (type == "seed") return "nuv state seed";
  return "nuv state run";
}

bool names(const std::vector<std::string>& values, std::string_view type) {
  return std::find(values.begin(), values.end(), type) != values.end();
}

}  // namespace

// Starts from the kind's own types, so an option can only remove a type, never add one. For Build
// with `--resource-type` model and seed and `--exclude-resource-type` seed, the first test drops
// snapshot, the second drops seed, and {"model"} is returned.
std::expected<std::vector<std::string_view>, exit::CliError> resource_types(RunKind kind, const cli::Matches& matches) {
  const std::vector<std::string> only = matches.get_many("resource-type");
  const std::vector<std::string> excluded = matches.get_many("exclude-resource-type");
  std::vector<std::string_view> types;
  for (const std::string_view type : base_types(kind)) {
    if ((only.empty() || names(only, type)) && !names(excluded, type)) types.push_back(type);
  }
  // Compile is exempt because its list is empty by design.
  if (kind != RunKind::Compile && types.empty()) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0403",
                             "--resource-type and --exclude-resource-type leave no type to build")
            .with_hint("keep at least one of model, seed and snapshot, or leave both options out to build every type"));
  }
  return types;
}

// Reused entries land in neither list. An entry that is both excluded and of the wrong type is
// reported as excluded, since that branch comes first.
std::expected<Kept, exit::CliError> leave_out(const cli::Matches& matches, const nuv_state::Project& project,
                                              const nuv_core::state::ExecutionPlan& plan,
                                              const std::vector<std::string_view>& types, std::string_view command) {
  nuv_state::IdSet excluded;
  // The selection runs only when `--exclude` was given; without it the set stays empty and
  // excludes nothing.
  if (const std::vector<std::string> selectors = matches.get_many("exclude"); !selectors.empty()) {
    auto selected = nuv_state::selection::select(project, selectors);
    if (!selected) {
      return std::unexpected(
          exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203", nuv_state::selection::to_string(selected.error())));
    }
    excluded = std::move(*selected);
  }
  Kept kept;
  // Kept beside the lists because `reused_tests` needs the same set for entries this loop skips.
  kept.excluded = excluded;
  for (const nuv_core::state::PlanEntry& entry : plan.entries) {
    if (entry.action == nuv_core::state::PlanAction::Reuse) continue;
    if (excluded.contains(entry.node)) {
      kept.left_out.push_back({entry.node, "excluded with --exclude"});
    } else if (!types.empty() && std::find(types.begin(), types.end(), entry.kind) == types.end()) {
      kept.left_out.push_back({entry.node, type_reason(entry.kind, command, types)});
    } else {
      kept.build.push_back({entry.node, entry.name});
    }
  }
  return kept;
}

// Without a `base` there is no recorded state to judge tests against, so the result is empty.
std::vector<ReusedTests> reused_tests(const nuv_core::state::ExecutionPlan& plan, const nuv_state::Project& project,
                                      const nuv_core::state::StateSnapshot* base, const nuv_state::IdSet& excluded,
                                      const std::vector<std::string_view>& types) {
  std::vector<ReusedTests> due;
  if (base == nullptr) return due;
  // The keys are views of the project's own ids, so `project` must stay unchanged while the map is
  // in use.
  std::unordered_map<std::string_view, const nuv_state::Node*> nodes;
  nodes.reserve(project.nodes.size());
  for (const nuv_state::Node& node : project.nodes) nodes.emplace(node.id, &node);
  for (const nuv_core::state::PlanEntry& entry : plan.entries) {
    if (entry.action != nuv_core::state::PlanAction::Reuse || excluded.contains(entry.node)) continue;
    if (!types.empty() && std::find(types.begin(), types.end(), entry.kind) == types.end()) continue;
    const auto node = nodes.find(entry.node);
    const auto recorded = base->nodes.find(entry.node);
    // `tests_due` needs both the project's node and its recorded state; an entry lacking either is
    // passed over.
    if (node == nodes.end() || recorded == base->nodes.end()) continue;
    if (std::optional<nuv_core::state::Reason> why = nuv_state::tests_due(*node->second, &recorded->second)) {
      due.push_back({entry.node, entry.name, std::move(*why)});
    }
  }
  return due;
}

// Selection comes first, so a bad selector fails before any check is computed or logged.
std::expected<std::vector<nuv_state::sources::SourceCheck>, exit::CliError> plan_source_tests(
    const cli::Matches& matches, const nuv_state::Project& project, const nuv_core::state::StateSnapshot* head,
    bool run_everything) {
  auto selected = nuv_state::selection::select_sources(project, matches.get_many("select"));
  if (!selected) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203", nuv_state::selection::to_string(selected.error())));
  }
  std::vector<nuv_state::sources::SourceCheck> checks =
      nuv_state::sources::source_checks(project, head, *selected, run_everything);
  for (const nuv_state::sources::SourceCheck& check : checks) {
    // Only the first reason is logged; a check without reasons logs an empty text, as `front()` on
    // an empty list would be undefined.
    const std::string_view why =
        check.reasons.empty() ? std::string_view() : std::string_view(check.reasons.front().message);
    nuv_core::log::event(nuv_core::log::Level::Debug, "nuv_cli::commands::state_run", "source tests",
                         {{"source", check.id}, {"action", check.up_to_date ? "skip" : "test"}, {"why", why}});
  }
  return checks;
}

// For type "seed", command "nuv state run" and types {"model"}: "a seed: `nuv state run` builds
// model only; use `nuv state seed` or `nuv state build`".
std::string type_reason(std::string_view type, std::string_view command, const std::vector<std::string_view>& types) {
  return fmt::format("a {}: `{}` builds {} only; use `{}` or `nuv state build`", type, command, fmt::join(types, ", "),
                     suggestion_for(type));
}

// `readers` is taken by value so it can be sorted here, which keeps the message the same whatever
// order the caller found them in.
std::string left_out_hint(const nuv_core::state::PlanEntry& left_out, std::vector<std::string> readers, RunKind kind) {
  std::sort(readers.begin(), readers.end());
  const std::string_view reason = left_out.reasons.empty() ? std::string_view("it needs building")
                                                           : std::string_view(left_out.reasons.front().message);
  return fmt::format(
      "`{}` ({}) needs building ({}), but `nuv state {}` leaves it out: {} will read its current table. Run `{}` or "
      "`nuv state build` too",
      left_out.name, left_out.kind, reason, name_of(kind), fmt::join(readers, ", "), suggestion_for(left_out.kind));
}

// Inverts the build list's dependencies, then looks up each left-out node. If A and B are built,
// both depend on X, and X is left out, `readers` maps X to {A, B} and one warning names both.
std::vector<std::string> left_out_warnings(const nuv_core::state::ExecutionPlan& plan,
                                           const std::vector<BuildItem>& build, const std::vector<LeftOut>& left_out,
                                           RunKind kind) {
  std::vector<std::string> warnings;
  if (left_out.empty() || build.empty()) return warnings;
  std::unordered_map<std::string_view, const nuv_core::state::PlanEntry*> entries;
  entries.reserve(plan.entries.size());
  for (const nuv_core::state::PlanEntry& entry : plan.entries) entries.emplace(entry.node, &entry);
  // Who in the build list reads what, by the id read: one pass over the build list's edges.
  std::unordered_map<std::string_view, std::vector<std::string>> readers;
  for (const BuildItem& item : build) {
    const auto entry = entries.find(item.node);
    if (entry == entries.end()) continue;
    // The key is a view of the plan's `depends_on` string, so the plan must outlive this map.
    for (const std::string& upstream : entry->second->depends_on) readers[upstream].push_back(item.name);
  }
  for (const LeftOut& node : left_out) {
    const auto read_by = readers.find(node.node);
    const auto entry = entries.find(node.node);
    if (read_by == readers.end() || entry == entries.end()) continue;
    std::vector<std::string> names = read_by->second;
    std::sort(names.begin(), names.end());
    // `unique` drops only adjacent duplicates, hence the sort before it. A name can repeat when
    // two built nodes share it or one lists the same upstream twice.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    warnings.push_back(left_out_hint(*entry->second, std::move(names), kind));
  }
  return warnings;
}

}  // namespace nuv_cli::commands::state_run
