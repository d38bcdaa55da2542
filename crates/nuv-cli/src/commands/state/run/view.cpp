/*
 * Turns a run's statistics into the short texts its views show. Some functions describe one node
 * from its `NodeRunStats`: status word, rows, details. `totals_view` describes the whole run from
 * its summary and takes its rows text from `rows_summary`. A figure that wasn't reported shows as
 * a dash, which keeps it apart from a real zero. The functions share no state and can be called in
 * any order.
 */
#include "commands/state/run/view.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>

#include <nuv_state/failure/duration_text.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace nuv_cli::commands::state_run {

namespace {

namespace events = nuv_sdk::contracts::run_events;
using events::NodeRunStatus;
using present::view::SpanStyle;

// The passed count is written even at zero, the others only above it: 3 passed, 1 failed, 0 warned
// and 2 skipped read "tests: 3 passed, 1 failed, 2 skipped".
std::string tests_text(const events::TestCounts& counts) {
  // Written without a format string for the common case: a run's table has a row per node.
  std::string text = "tests: ";
  text += fmt::to_string(counts.passed);
  text += " passed";
  if (counts.failed > 0) text += fmt::format(", {} failed", counts.failed);
  if (counts.warned > 0) text += fmt::format(", {} warned", counts.warned);
  if (counts.skipped > 0) text += fmt::format(", {} skipped", counts.skipped);
  return text;
}

std::string_view node_noun(std::uint64_t count) {
  return count == 1 ? "node" : "nodes";
}

}  // namespace

// `mode` matters only for a success. The words are string literals, so the returned view stays
// valid.
StatusWord status_word(const events::NodeRunStats& stats, nuv_sdk::contracts::executor::ExecutionMode mode) {
  switch (stats.status) {
    case NodeRunStatus::Queued:
      return {"queued", SpanStyle::Muted};
    case NodeRunStatus::Running:
      return {"running", SpanStyle::Emphasis};
    case NodeRunStatus::Success:
      return {mode == nuv_sdk::contracts::executor::ExecutionMode::Test ? "tested" : "built", SpanStyle::Success};
    case NodeRunStatus::Error:
      return {"failed", SpanStyle::Error};
    case NodeRunStatus::Skipped:
      return {"skipped", SpanStyle::Warning};
    // Leaves the switch for the return below, which also catches a value outside the enumerators.
    // With no `default` label, compilers can warn when a new status isn't handled here.
    case NodeRunStatus::Unknown:
      break;
  }
  return {"unknown", SpanStyle::Warning};
}

std::string rows_text(const events::NodeRunStats& stats) {
  return stats.rows_affected ? fmt::to_string(*stats.rows_affected) : std::string("—");
}

std::string node_detail_lines(const events::NodeRunStats& stats) {
  // The parts joined with "; ", written straight into one text: a run's table has a row per node.
  std::string text;
  bool first = true;
  // Writes the separator as soon as it is called, so call it only when a part will surely follow,
  // or the text ends in a stray "; ". It returns `text` itself, not a separate piece.
  const auto next_part = [&]() -> std::string& {
    if (!first) text += "; ";
    first = false;
    return text;
  };
  if (stats.error) next_part() += stats.error->message;
  // An error "boom", blockers `a` and `b` and three passed tests give "boom; upstream a, b failed;
  // tests: 3 passed".
  if (!stats.blocked_by.empty()) {
    std::string& part = next_part();
    part += "upstream ";
    for (std::size_t index = 0; index < stats.blocked_by.size(); ++index) {
      if (index > 0) part += ", ";
      part += state_plan::display_name(stats.blocked_by[index]);
    }
    part += " failed";
  }
  if (stats.tests) next_part() += tests_text(*stats.tests);
  return text;
}

std::string rows_summary(const events::RunTotals& totals) {
  // `rows_at_least` marks the sum as a lower bound. A sum of 120 with 2 nodes unreported reads "at
  // least 120 (2 nodes didn't report rows)"; a sum of 0 with 1 unreported gets the dash form, as
  // "at least 0" would say nothing.
  if (!totals.rows_at_least) return fmt::format("{}", totals.rows_affected);
  const std::uint64_t unreported = totals.rows_unreported;
  if (totals.rows_affected == 0) {
    return fmt::format("— (not reported: {} {} didn't report rows)", unreported, node_noun(unreported));
  }
  return fmt::format("at least {} ({} {} didn't report rows)", totals.rows_affected, unreported, node_noun(unreported));
}

std::vector<std::pair<std::string, present::view::Spans>> totals_view(const events::RunSummary& summary) {
  const events::RunTotals& totals = summary.totals;
  std::vector<std::string> parts;
  parts.push_back(totals.duration_ms ? nuv_state::failure::duration_text(*totals.duration_ms) : "time —");
  // The same choice of word as in `status_word`; change both together, or the totals and the node
  // rows will disagree.
  const bool tested = summary.mode == nuv_sdk::contracts::executor::ExecutionMode::Test;
  parts.push_back(fmt::format("{} {}", totals.count(NodeRunStatus::Success), tested ? "tested" : "built"));
  // The order here is the order shown. Zero counts are left out, unlike the success count above:
  // 12 successes, 1 error and 3 skipped give "12 built · 1 failed · 3 skipped" after the time.
  constexpr std::array<std::pair<NodeRunStatus, std::string_view>, 5> k_counted = {{
      {NodeRunStatus::Error, "failed"},
      {NodeRunStatus::Skipped, "skipped"},
      {NodeRunStatus::Running, "running"},
      {NodeRunStatus::Queued, "queued"},
      {NodeRunStatus::Unknown, "unknown"},
  }};
  for (const auto& [status, word] : k_counted) {
    if (const std::uint64_t count = totals.count(status); count > 0) parts.push_back(fmt::format("{} {}", count, word));
  }
  std::vector<std::pair<std::string, present::view::Spans>> rows;
  rows.emplace_back("totals", present::view::Spans{present::view::text(fmt::format("{}", fmt::join(parts, " · ")))});
  rows.emplace_back("rows", present::view::Spans{present::view::text(rows_summary(totals))});
  rows.emplace_back("stats", present::view::Spans{present::view::styled(
                                 summary.live ? "reported as it ran" : "rebuilt from the final results: no live timing",
                                 SpanStyle::Muted)});
  return rows;
}

}  // namespace nuv_cli::commands::state_run
