/*
 * Renders the plan of a run report as text: a summary line, then the source tests to run, the
 * tests of reused nodes, and the nodes to build, grouped by reason. Three functions turn reason
 * codes into phrases, one for each of these uses, because the same code reads differently for a
 * source, a reused node and a build. plan_lines pairs names with the phrases and `listed` keeps
 * each line short. The report is only read, and a section with nothing to say gives no line.
 */
#include "commands/state/run/report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <span>

namespace nuv_cli::commands::state_run {

namespace {

using nuv_core::state::ReasonCode;

// A line lists at most this many names; the rest are counted.
constexpr std::size_t k_listed = 8;

// Only the first reason is shown. plan_lines asks just for checks that aren't up to date, so
// Unchanged here means that the check runs although nothing changed, hence "asked for".
std::string_view source_reason(const nuv_state::sources::SourceCheck& check) {
  if (check.reasons.empty()) return "other";
  switch (check.reasons.front().code) {
    case ReasonCode::NewUpstreamData:
      return "new data";
    case ReasonCode::MissingDataEvidence:
      return "data version unknown";
    case ReasonCode::Unchanged:
      return "asked for";
    case ReasonCode::NotTested:
      return "not tested by NUV yet";
    case ReasonCode::ChecksChanged:
      return "its tests changed";
    default:
      return "other";
  }
}

// Takes a single code, since a ReusedTests entry carries one reason and not a list; there is no
// empty case to handle.
std::string_view reused_reason(ReasonCode code) {
  switch (code) {
    case ReasonCode::NotTested:
      return "built untested";
    case ReasonCode::ChecksChanged:
      return "its tests changed";
    case ReasonCode::ChecksFailed:
      return "its tests failed";
    default:
      return "other";
  }
}

std::string_view build_reason(const nuv_core::state::PlanEntry& entry) {
  // front() on an empty list is undefined, so an entry without reasons has to be answered before
  // the switch.
  if (entry.reasons.empty()) return "other";
  switch (entry.reasons.front().code) {
    case ReasonCode::NeverBuilt:
      return "not built by NUV yet";
    case ReasonCode::CodeEvidenceIncomplete:
      return "code can't be fully fingerprinted";
    case ReasonCode::CodeChanged:
      return "code changed";
    case ReasonCode::UpstreamCodeChanged:
      return "upstream code changed";
    case ReasonCode::UnknownDependency:
      return "depends on something NUV can't see";
    case ReasonCode::PolicyBlocksReuse:
      return "its policy never reuses it";
    case ReasonCode::NewUpstreamData:
      return "new upstream data";
    case ReasonCode::MissingDataEvidence:
      return "source data version unknown";
    case ReasonCode::FullRefreshRequested:
      return "full refresh requested";
    case ReasonCode::UpstreamFullRefresh:
      return "upstream full refresh";
    case ReasonCode::TargetChanged:
      return "target changed";
    case ReasonCode::ChecksFailed:
      return "its tests failed last run";
    case ReasonCode::NotTested:
      return "built untested, with tests dbt runs only in a build";
    case ReasonCode::ChecksChanged:
      return "its tests changed, some run only in a build";
    case ReasonCode::RelationMissing:
      return "not in the warehouse";
    case ReasonCode::RelationUnverified:
      return "couldn't check the warehouse";
    default:
      // The phrase is also the grouping key in plan_lines, so codes without a case land in one
      // "other" group together with entries that have no reasons.
      return "other";
  }
}

// The first eight items joined with ", ", then " and {rest} more".
std::string listed(std::span<const std::string> items) {
  // Eight names are still listed in full; ten give the first eight and "and 2 more". The count
  // below is therefore at least 1, and first() never asks for more items than there are.
  if (items.size() <= k_listed) return fmt::format("{}", fmt::join(items, ", "));
  return fmt::format("{} and {} more", fmt::join(items.first(k_listed), ", "), items.size() - k_listed);
}

}  // namespace

std::vector<std::string> plan_lines(const RunReport& report) {
  std::vector<std::string> lines;
  std::string first = fmt::format("plan: {} to build, {} to reuse", report.build, report.reuse);
  if (!report.left_out.empty()) first += fmt::format(", {} left out", report.left_out.size());
  // Unlike the left-out part, which disappears when it is empty, this one is printed for every
  // retry, even with a count of 0.
  if (report.retry) first += fmt::format(", {} changed since and not retried", report.retry->changed_since.size());
  lines.push_back(std::move(first));

  std::vector<std::string> checks;
  for (const nuv_state::sources::SourceCheck& check : report.source_tests) {
    if (!check.up_to_date) checks.push_back(fmt::format("{} ({})", check.name, source_reason(check)));
  }
  if (!checks.empty()) lines.push_back("  source tests to run: " + listed(checks));
  std::vector<std::string> reused;
  reused.reserve(report.reused_tests.size());
  for (const ReusedTests& tested : report.reused_tests) {
    reused.push_back(fmt::format("{} ({})", tested.name, reused_reason(tested.reason.code)));
  }
  if (!reused.empty()) lines.push_back("  tests of reused nodes to run: " + listed(reused));

  // Groups in the order of their first entry; few distinct reasons, so a list beats a map here.
  std::vector<std::pair<std::string_view, std::vector<std::string>>> groups;
  for (const nuv_core::state::PlanEntry& entry : report.plan.entries) {
    // An entry planned as Build can still be outside the build set, and is then not listed under
    // any reason.
    if (entry.action != nuv_core::state::PlanAction::Build || !report.build_set.contains(entry.node)) continue;
    const std::string_view reason = build_reason(entry);
    // Groups are matched by the phrase's text. The views in them stay valid because build_reason
    // returns string literals.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& known) { return known.first == reason; });
    // Inserting can reallocate the vector, so the search result is replaced by the iterator that
    // insert returns.
    if (group == groups.end()) group = groups.insert(groups.end(), {reason, {}});
    group->second.push_back(entry.name);
  }
  // With a (code changed), b (never built) and c (code changed), this gives "  code changed: a, c"
  // and then "  not built by NUV yet: b".
  for (const auto& [reason, names] : groups) lines.push_back(fmt::format("  {}: {}", reason, listed(names)));
  return lines;
}

}  // namespace nuv_cli::commands::state_run
