/*
 * Checks the wording a run shows while it works and when it ends: the word and style of a status,
 * row counts, node details, totals, finished lines and the numbered status lines on standard
 * error. The first tests call pure text functions with statistics built by stats_of, which sets a
 * status and leaves the rest absent. The progress tests write to a buffer and read it back. They
 * depend on call order, since each step takes the next number from a counter that copies of a
 * Progress, and the executors it observes, share.
 */
#include <nuv_cli/commands/state/history/run_summary.hpp>

#include "commands/state/run/observed.hpp"
#include "commands/state/run/progress.hpp"
#include "commands/state/run/view.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {
namespace {

namespace events = nuv_sdk::contracts::run_events;
using events::NodeRunStats;
using events::NodeRunStatus;
using nuv_sdk::contracts::executor::ExecutionMode;
using present::view::SpanStyle;

// Apart from the status all fields stay absent, so a test shows exactly the facts it adds.
NodeRunStats stats_of(NodeRunStatus status) {
  NodeRunStats stats;
  stats.status = status;
  return stats;
}

struct WordCase {
  NodeRunStatus status;
  ExecutionMode mode;
  StatusWord want;
};

// The mode matters for a success: Build and Run say "built", Test says "tested". A status this
// program doesn't know still gets a word, styled as a warning.
const WordCase k_word_cases[] = {
    {NodeRunStatus::Queued, ExecutionMode::Build, {"queued", SpanStyle::Muted}},
    {NodeRunStatus::Running, ExecutionMode::Build, {"running", SpanStyle::Emphasis}},
    {NodeRunStatus::Success, ExecutionMode::Build, {"built", SpanStyle::Success}},
    {NodeRunStatus::Success, ExecutionMode::Run, {"built", SpanStyle::Success}},
    {NodeRunStatus::Success, ExecutionMode::Test, {"tested", SpanStyle::Success}},
    {NodeRunStatus::Error, ExecutionMode::Test, {"failed", SpanStyle::Error}},
    {NodeRunStatus::Skipped, ExecutionMode::Build, {"skipped", SpanStyle::Warning}},
    {NodeRunStatus::Unknown, ExecutionMode::Build, {"unknown", SpanStyle::Warning}},
};

TEST(StatusWord, OneWordAndStylePerStatus) {
  for (const WordCase& c : k_word_cases) {
    SCOPED_TRACE(events::to_string(c.status));
    EXPECT_EQ(status_word(stats_of(c.status), c.mode), c.want);
  }
}

TEST(RowsText, NumberOrDash) {
  NodeRunStats stats = stats_of(NodeRunStatus::Success);
  // A dash means that no count was reported, which is not the same as the reported 0 below.
  EXPECT_EQ(rows_text(stats), "—");
  stats.rows_affected = 0;
  EXPECT_EQ(rows_text(stats), "0");
  stats.rows_affected = 1500;
  EXPECT_EQ(rows_text(stats), "1500");
}

struct DetailCase {
  std::string_view name;
  NodeRunStats stats;
  std::string_view want;
};

// The counts stand in the order passed, failed, warned, skipped.
NodeRunStats with_tests(events::TestCounts counts) {
  NodeRunStats stats = stats_of(NodeRunStatus::Success);
  stats.tests = counts;
  return stats;
}

// Fills all the facts a detail line can show in these tests. The four test counts differ, so two
// that were swapped would show up.
NodeRunStats failed_everywhere() {
  NodeRunStats stats = stats_of(NodeRunStatus::Error);
  stats.error = events::ErrorSummary{std::nullopt, std::nullopt, "division by zero", std::nullopt, std::nullopt};
  stats.blocked_by = {"model.shop.stg_orders", "seed.shop.raw_customers"};
  stats.tests = events::TestCounts{1, 2, 3, 4};
  return stats;
}

TEST(NodeDetailLines, FactsInOrderJoinedBySemicolons) {
  NodeRunStats blocked = stats_of(NodeRunStatus::Skipped);
  blocked.blocked_by = {"model.shop.stg_orders"};
  // Counts of zero are dropped, but if all are zero the text still says "0 passed" rather than
  // leaving tests out. Blocking nodes are named by the last part of their id:
  // "seed.shop.raw_customers" becomes "raw_customers".
  const DetailCase cases[] = {
      {"nothing", stats_of(NodeRunStatus::Success), ""},
      {"three passed", with_tests({3, 0, 0, 0}), "tests: 3 passed"},
      {"all zero", with_tests({0, 0, 0, 0}), "tests: 0 passed"},
      {"only some counts", with_tests({4, 1, 0, 2}), "tests: 4 passed, 1 failed, 2 skipped"},
      {"blocked", blocked, "upstream stg_orders failed"},
      {"everything", failed_everywhere(),
       "division by zero; upstream stg_orders, raw_customers failed; tests: 1 passed, 2 failed, 3 warned, 4 skipped"},
  };
  for (const DetailCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_detail_lines(c.stats), c.want);
  }
}

events::RunTotals totals_of(std::uint64_t rows, std::uint64_t unreported) {
  events::RunTotals totals;
  totals.rows_affected = rows;
  totals.rows_unreported = unreported;
  // Keeps the rule that a sum is a lower bound as soon as one node didn't report its rows.
  totals.rows_at_least = unreported != 0;
  return totals;
}

TEST(RowsSummary, ExactLowerBoundOrNotReported) {
  EXPECT_EQ(rows_summary(totals_of(0, 0)), "0");
  EXPECT_EQ(rows_summary(totals_of(1500, 0)), "1500");
  // Zero rows with a node missing isn't shown as "at least 0", which would tell nothing, but as a
  // dash with the reason.
  EXPECT_EQ(rows_summary(totals_of(0, 1)), "— (not reported: 1 node didn't report rows)");
  EXPECT_EQ(rows_summary(totals_of(0, 3)), "— (not reported: 3 nodes didn't report rows)");
  EXPECT_EQ(rows_summary(totals_of(1500, 1)), "at least 1500 (1 node didn't report rows)");
  EXPECT_EQ(rows_summary(totals_of(7, 2)), "at least 7 (2 nodes didn't report rows)");
}

// Drops the styles so that rows compare as plain text; tests that care about a style look at the
// spans themselves.
std::vector<std::pair<std::string, std::string>> flat(
    const std::vector<std::pair<std::string, present::view::Spans>>& rows) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [label, spans] : rows) texts.emplace_back(label, present::view::spans_text(spans));
  return texts;
}

TEST(TotalsView, ATestRunWithNoNodesAndNoDuration) {
  // Neither live nor any status count is set, so the view says the results were rebuilt, and still
  // shows "0 tested": the success count stays even at zero.
  events::RunSummary summary;
  summary.mode = ExecutionMode::Test;
  const auto rows = totals_view(summary);
  EXPECT_EQ(flat(rows), (std::vector<std::pair<std::string, std::string>>{
                            {"totals", "time — · 0 tested"},
                            {"rows", "0"},
                            {"stats", "rebuilt from the final results: no live timing"}}));
  // Must hold before the span is read by index below.
  ASSERT_EQ(rows[2].second.size(), 1U);
  EXPECT_EQ(rows[2].second[0].style, SpanStyle::Muted);
  EXPECT_EQ(rows[0].second[0].style, std::nullopt);
}

TEST(TotalsView, CountsInTheirOrderOnlyWhenAboveZero) {
  events::RunSummary summary;
  summary.mode = ExecutionMode::Build;
  summary.live = true;
  // 61.5 seconds is rounded to whole seconds, giving 62, and so "1m 02s".
  summary.totals.duration_ms = 61'500;
  // The view has its own order: queued comes after skipped, although it stands first here.
  summary.totals.by_status = {{NodeRunStatus::Queued, 1},
                              {NodeRunStatus::Success, 4},
                              {NodeRunStatus::Error, 1},
                              {NodeRunStatus::Skipped, 2},
                              {NodeRunStatus::Unknown, 3}};
  summary.totals.rows_affected = 10;
  summary.totals.rows_unreported = 1;
  summary.totals.rows_at_least = true;
  EXPECT_EQ(flat(totals_view(summary)),
            (std::vector<std::pair<std::string, std::string>>{
                {"totals", "1m 02s · 4 built · 1 failed · 2 skipped · 1 queued · 3 unknown"},
                {"rows", "at least 10 (1 node didn't report rows)"},
                {"stats", "reported as it ran"}}));
}

TEST(StatusLine, PlainAndStyledWithAndWithoutCounter) {
  // The arguments are the step number, the expected total, the text and whether to style it.
  // Without a step there is no counter, and the total of 4 is not shown.
  EXPECT_EQ(status_line(std::nullopt, 4, "dry run: nothing is built or recorded", false),
            "nuv ▸ dry run: nothing is built or recorded\n");
  EXPECT_EQ(status_line(1, 4, "dbt compile: the code as it is now, for the plan", false),
            "nuv ▸ 1/4 dbt compile: the code as it is now, for the plan\n");
  // A step beyond the expected total raises the total shown.
  EXPECT_EQ(status_line(3, 2, "x", false), "nuv ▸ 3/3 x\n");
  // A total of 0 follows the same rule, so the line reads 2/2 and not 2/0.
  EXPECT_EQ(status_line(2, 0, "x", false), "nuv ▸ 2/2 x\n");
  // The bold part takes in the space after the counter. Without a counter, as in the next check,
  // the bold codes remain with nothing between them.
  EXPECT_EQ(status_line(2, 4, "x", true), "\x1b[1;36mnuv ▸\x1b[0m \x1b[1m2/4 \x1b[0mx\n");
  EXPECT_EQ(status_line(std::nullopt, 4, "x", true), "\x1b[1;36mnuv ▸\x1b[0m \x1b[1m\x1b[0mx\n");
}

TEST(Progress, CopiesShareOneCounterAndADisabledOneWritesNothing) {
  auto err = std::make_shared<io::BufferWriter>();
  // The arguments are whether it writes, whether it styles, the expected total and the writer.
  const Progress progress(true, false, 2, err);
  const Progress copy = progress;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  EXPECT_EQ(progress.next_step(), 1U);
  // The copy goes on from the original's number, so the counter is shared and not copied.
  EXPECT_EQ(copy.next_step(), 2U);
  progress.line(progress.next_step(), "third");
  // Names from dbt are shown display-safe: no terminal control reaches the terminal, and a line
  // break can't split the status line.
  copy.line(std::nullopt, "a\x1b[31mb\nc");
  // The bytes EF BF BD are the replacement character that stands in for the escape; the rest of
  // its sequence stays as harmless text, and the line break turns into a space. Step 3 of an
  // expected 2 reads 3/3.
  EXPECT_EQ(err->text(), "nuv ▸ 3/3 third\nnuv ▸ a\xEF\xBF\xBD[31mb c\n");

  auto quiet_err = std::make_shared<io::BufferWriter>();
  const Progress quiet(false, false, 2, quiet_err);
  // Even with a step and a writer, a disabled progress leaves the buffer empty.
  quiet.line(1, "x");
  EXPECT_EQ(quiet_err->text(), "");
}

// The suffix brings its own comma and space, so it can be put straight after a sentence; for zero
// sources it is empty.
TEST(SourcesSuffix, NoneOneAndMany) {
  EXPECT_EQ(sources_suffix(0), "");
  EXPECT_EQ(sources_suffix(1), ", and the tests of 1 source");
  EXPECT_EQ(sources_suffix(2), ", and the tests of 2 sources");
}

struct LineCase {
  std::string_view name;
  NodeRunStats stats;
  ExecutionMode mode;
  std::string_view want;
};

// The parts after the word appear when their facts are there: a skipped node without a duration
// has no "in", one without a row count names no rows, and details go in brackets.
TEST(FinishedLine, NameWordTimeRowsAndDetails) {
  NodeRunStats built = stats_of(NodeRunStatus::Success);
  built.duration_ms = 1'200;
  built.rows_affected = 1'500;
  NodeRunStats tested = with_tests({4, 1, 0, 0});
  tested.duration_ms = 2'400;
  NodeRunStats skipped = stats_of(NodeRunStatus::Skipped);
  skipped.blocked_by = {"model.shop.stg_orders"};
  NodeRunStats timed = stats_of(NodeRunStatus::Success);
  // With no duration_ms the time comes from the two timestamps: 1'450 - 1'000 gives 450ms.
  timed.started_at = *nuv_core::state::TimestampMs::from_millis(1'000);
  timed.finished_at = *nuv_core::state::TimestampMs::from_millis(1'450);
  const LineCase cases[] = {
      {"built", built, ExecutionMode::Build, "orders built in 1.2s, 1500 rows"},
      {"tested", tested, ExecutionMode::Test, "orders tested in 2.4s (tests: 4 passed, 1 failed)"},
      {"skipped", skipped, ExecutionMode::Build, "orders skipped (upstream stg_orders failed)"},
      {"timed from start and finish", timed, ExecutionMode::Run, "orders built in 450ms"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finished_line("model.shop.orders", c.stats, c.mode), c.want);
  }
}

using Step = nuv_provider_dbt::executor::DbtStep;

TEST(StepText, OneTextPerDbtInvocation) {
  // Run takes whether tests run, the nodes, the sources, the dbt command and, last, the reused
  // nodes whose tests run too. "Without tests" is said for a build with tests off, but not for run
  // or seed. Reused nodes and sources share one suffix, joined by "and".
  const std::pair<Step, std::string_view> cases[] = {
      {{Step::SourceFreshness{}}, "dbt source freshness: how new each source's data is"},
      {{Step::Compile{}}, "dbt compile: the code as it is now, for the plan"},
      {{Step::Run{true, 12, 2, "build"}}, "dbt build: 12 nodes and their tests, and the tests of 2 sources"},
      {{Step::Run{true, 8, 2, "build"}}, "dbt build: 8 nodes and their tests, and the tests of 2 sources"},
      {{Step::Run{false, 1, 0, "build"}}, "dbt build: 1 node, without tests"},
      {{Step::Run{false, 3, 0, "run"}}, "dbt run: 3 nodes"},
      {{Step::Run{false, 2, 1, "seed"}}, "dbt seed: 2 nodes, and the tests of 1 source"},
      {{Step::Run{true, 2, 0, "build", 1}}, "dbt build: 2 nodes and their tests, and the tests of 1 reused node"},
      {{Step::Run{true, 0, 1, "build", 3}}, "dbt build: 0 nodes and their tests, and the tests of 3 reused nodes and 1 source"},
      {{Step::Test{4, 0}}, "dbt test: the tests of 4 nodes"},
      {{Step::Test{1, 3}}, "dbt test: the tests of 1 node, and the tests of 3 sources"},
      {{Step::TargetCheck{}}, "dbt compile --inline: which target dbt builds in"},
      {{Step::RelationCheck{1}}, "dbt show: are the tables of 1 node NUV would reuse still there?"},
      {{Step::RelationProbe{2}}, "dbt show: reading table versions for 2 sources"},
  };
  for (const auto& [step, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(step_text(step), want);
  }
}

TEST(ObserveSteps, EachStepCountsOnTheSharedCounter) {
  auto err = std::make_shared<io::BufferWriter>();
  const Progress progress(true, false, 4, err);
  nuv_provider_dbt::executor::DbtExecutor executor("dbt", "target", nuv_provider_dbt::executor::DbtOutput::Capture);
  // observe_steps takes the executor and gives it back reporting its steps to this progress, so
  // the result must be stored for the steps below to be seen.
  executor = progress.observe_steps(std::move(executor));
  // Copied after it is observed, so the copy reports to the same counter: its step is number 2.
  const nuv_provider_dbt::executor::DbtExecutor copy = executor;
  executor.step(Step{Step::SourceFreshness{}});
  copy.step(Step{Step::Compile{}});
  // Takes number 3 without writing a line, which is why the next step prints 4/4 and the expected
  // text has no third line.
  EXPECT_EQ(progress.next_step(), 3U);
  executor.step(Step{Step::Run{true, 8, 2, "build"}});
  EXPECT_EQ(err->text(),
            "nuv ▸ 1/4 dbt source freshness: how new each source's data is\n"
            "nuv ▸ 2/4 dbt compile: the code as it is now, for the plan\n"
            "nuv ▸ 4/4 dbt build: 8 nodes and their tests, and the tests of 2 sources\n");
}

}  // namespace
}  // namespace nuv_cli::commands::state_run
