/*
 * Checks the model behind the dashboard: when a plan is made again, how texts and run ids are
 * worded, what a run record takes from a snapshot, and what the page shell shows. The PlanAt tests
 * hang on CountingPlanner, whose shared counter tells a newly made plan from a cached one. Copies
 * of a Dashboard share their caches, so a plan made through one copy answers for the others. Times
 * are passed in as arguments, which lets the tests step over a window's edge without waiting.
 */
#include <nuv_web/dashboard/model.hpp>

#include <nuv_web/dashboard/views.hpp>

#include "dashboard/sample.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace nuv_web::dashboard {
namespace {

namespace cs = nuv_core::state;

// Needs floor division: C++ integer division would put -1 / 30 in window 0, together with 0 to 29,
// while the table wants -1 there and -2 for -31.
TEST(PlanWindow, FloorsThirtySecondWindows) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases{{-31, -2}, {-30, -1}, {-1, -1}, {0, 0},
                                                                 {29, 0},   {30, 1},   {59, 1},  {60, 2}};
  for (const auto& [seconds, window] : cases) EXPECT_EQ(plan_window(sample::at(seconds)), window) << seconds;
}

// A planner that counts its calls and stamps each plan with the time it was asked for.
struct CountingPlanner {
  // Shared with every callback made from this object, so the test can read the count after the
  // planner has been handed to a dashboard.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // Copied when callback() runs, so it has to be set before with_planner().
  bool fail = false;
  Planner callback() const {
    return [calls = calls, fail = fail](cs::Timestamp now) -> PlannerResult {
      // Counted before the failure check, so failed attempts show up too.
      ++*calls;
      if (fail) return std::unexpected("the manifest can't be read");
      cs::ExecutionPlan plan = sample::plan();
      plan.created_at = now;
      return std::pair{std::move(plan), std::vector<std::string>{"planned at " + cs::to_string(now)}};
    };
  }
};

Dashboard with_planner(const CountingPlanner& planner) {
  // The plan at load is an error, so any plan a test sees must have come from the planner.
  return sample::dashboard(sample::recorded(std::unexpected("not planned at load")).with_planner(planner.callback()));
}

TEST(PlanAt, PlansOncePerWindowWithTheTimeAskedFor) {
  const CountingPlanner planner;
  const Dashboard dashboard = with_planner(planner);
  const Dashboard copy = dashboard;  // shares the cache
  struct Ask {
    std::int64_t now;
    int calls_after;
    std::int64_t created_at;
  };
  // 31, 59 and 30 fall in window 1 and share the plan made at 31, even though 30 is earlier than
  // that. 60 opens window 2. 29 goes back to window 0 and plans again, and 0 then gets the plan
  // made at 29.
  const std::vector<Ask> asks{{31, 1, 31}, {59, 1, 31}, {30, 1, 31}, {60, 2, 60}, {29, 3, 29}, {0, 3, 29}};
  for (const Ask& ask : asks) {
    // Even times ask the copy and odd ones the original, so 30 and 0 are answered from plans made
    // through the other object.
    const auto answer = Recorded::plan_at(ask.now % 2 == 0 ? copy : dashboard, sample::at(ask.now));
    ASSERT_TRUE(answer && answer->plan) << ask.now;
    EXPECT_EQ(planner.calls->load(), ask.calls_after) << ask.now;
    EXPECT_EQ((*answer->plan)->created_at.seconds(), ask.created_at) << ask.now;
    EXPECT_EQ(answer->warnings.size(), 1U);
  }
}

TEST(PlanAt, CachesAFailureForItsWindow) {
  CountingPlanner planner;
  planner.fail = true;
  const Dashboard dashboard = with_planner(planner);
  // All three lie in window 3, so the first failure has to answer for the other two. 120 starts
  // window 4 and tries again.
  for (std::int64_t now : {90, 100, 119}) {
    const auto answer = Recorded::plan_at(dashboard, sample::at(now));
    // There are two levels: an answer exists, and the plan inside it is an error.
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->plan);
    EXPECT_EQ(answer->plan.error(), "the manifest can't be read");
    EXPECT_TRUE(answer->warnings.empty());
  }
  EXPECT_EQ(planner.calls->load(), 1);
  (void)Recorded::plan_at(dashboard, sample::at(120));
  EXPECT_EQ(planner.calls->load(), 2);
}

TEST(PlanAt, OnePlanIsHeldTheLoadsUntilAWindowsReplacesIt) {
  const CountingPlanner planner;
  auto at_load = std::make_shared<const cs::ExecutionPlan>(sample::plan());
  // Weak pointers watch the plans without keeping them alive, so expired() tells whether something
  // still holds one.
  const std::weak_ptr<const cs::ExecutionPlan> load_watch = at_load;
  // The pointer is moved in. A copy left in the test would keep the load's plan alive and make the
  // expiry check below fail.
  const Dashboard dashboard = sample::dashboard(sample::recorded(std::move(at_load)).with_planner(planner.callback()));
  const Names before = dashboard.names();
  EXPECT_EQ(dashboard.recorded()->load_plan().value(), load_watch.lock());
  EXPECT_EQ(planner.calls->load(), 0);
  std::weak_ptr<const cs::ExecutionPlan> window_watch;
  {
    const auto first = Recorded::plan_at(dashboard, sample::at(31));
    ASSERT_TRUE(first && first->plan);
    // Taken inside a block so that `first` is gone before the last check, which needs the test to
    // hold no strong reference.
    window_watch = *first->plan;
  }
  EXPECT_EQ(planner.calls->load(), 1);
  EXPECT_TRUE(load_watch.expired()) << "the plan made at load is held beside the window's";
  EXPECT_EQ(dashboard.recorded()->load_plan().value(), window_watch.lock());
  // Swapping the held plan must leave the node names as they were.
  EXPECT_EQ(dashboard.names(), before);
  {
    // 95 is in window 3 and 31 was in window 1, so this makes a second plan that pushes out the
    // first.
    const auto second = Recorded::plan_at(dashboard, sample::at(95));
    ASSERT_TRUE(second && second->plan);
    EXPECT_EQ(dashboard.recorded()->load_plan().value(), *second->plan);
  }
  EXPECT_TRUE(window_watch.expired());
}

TEST(PlanAt, WithoutPlannerOrRecordedState) {
  const Dashboard recorded = sample::recorded_dashboard();
  const auto answer = Recorded::plan_at(recorded, sample::at(5));
  ASSERT_TRUE(answer && answer->plan);
  // Without a planner the plan made at load is served whatever time is asked for, here 5.
  EXPECT_EQ((*answer->plan)->created_at.seconds(), 1'700'000'000);
  EXPECT_EQ(answer->warnings, std::vector<std::string>{"profiles.yml names no threads"});
  // With no store there is no answer at all, not an answer holding an error.
  EXPECT_FALSE(Recorded::plan_at(sample::dashboard(NoStore{}), sample::at(5)));
}

// One character may become two, as ß gives SS. The digraph U+01C6 takes its upper-case form
// U+01C4, not the title-case one.
TEST(Capitalized, UpperCasesTheFirstCharacterInFull) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""}, {"code changed", "Code changed"}, {"\u00dfig", "SSig"}, {"\u01c6x", "\u01c4x"},
      {"9 nodes", "9 nodes"}, {"Already", "Already"}, {"\u00e9t\u00e9", "\u00c9t\u00e9"}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(capitalized(text), expected) << text;
}

TEST(Wording, VariantLabelAndCommandHint) {
  EXPECT_EQ(variant_label(cs::ReasonCode::NeverBuilt), "never built");
  EXPECT_EQ(variant_label(cs::ReasonCode::CodeEvidenceIncomplete), "code evidence incomplete");
  EXPECT_EQ(command_hint("nuv state build", "builds"), (CommandHint{"nuv state build", "builds"}));
  // Counts characters, not bytes: each é takes two bytes in UTF-8, so two of them are four bytes.
  EXPECT_EQ(first_characters("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(first_characters("abc", 8), "abc");
}

TEST(RedactText, ShortensRecordedRunIdsLongestFirst) {
  const Dashboard dashboard = sample::recorded_dashboard();
  const std::string run(sample::k_run);
  // Each recorded id is cut to its first eight characters wherever it occurs in the text.
  EXPECT_EQ(redact_text(dashboard, "run " + run + " then " + run), "run 0f5e2c1a then 0f5e2c1a");
  EXPECT_EQ(redact_text(sample::dashboard(NoStore{}), run), run);

  // An id that begins a longer one must not spoil the longer one's occurrences.
  state::SnapshotList history;
  cs::StateSnapshot longer;
  longer.run_id = "run-2024-01-01";
  cs::StateSnapshot shorter;
  shorter.run_id = "run-2024-0";
  history.emplace_back(cs::SnapshotId{2}, longer);
  history.emplace_back(cs::SnapshotId{1}, shorter);
  const Dashboard prefixed = sample::dashboard(
      Recorded(StoreLine{}, {}, 2, std::unexpected("none")).with_history(state::History(std::move(history))));
  // Replacing run-2024-0 first would turn run-2024-01-01 into run-20241-01, so the longer id has
  // to go first.
  EXPECT_EQ(redact_text(prefixed, "run-2024-01-01 and run-2024-0"), "run-2024 and run-2024");
  EXPECT_EQ(redact_text(prefixed, "short run-2024"), "short run-2024");
}

TEST(RunRecordOf, CountsBuiltAndKeptNodes) {
  const RunRecord record = RunRecord::of(cs::SnapshotId{7}, sample::snapshot());
  EXPECT_EQ(record.built, (std::vector<std::string>{"model.shop.stg_orders", "seed.shop.raw_customers"}));
  EXPECT_EQ(record.kept, 1U);
  EXPECT_EQ(record.target, "dev");
  EXPECT_EQ(record.target_kind, "duckdb");
  // Under another run id the snapshot's one node counts as kept, since it wasn't built by the run
  // the snapshot now names.
  const RunRecord carried = RunRecord::of(cs::SnapshotId{9}, [] {
    cs::StateSnapshot snapshot = sample::older_snapshot();
    snapshot.run_id = "another";
    return snapshot;
  }());
  EXPECT_TRUE(carried.built.empty());
  EXPECT_EQ(carried.kept, 1U);
  EXPECT_FALSE(carried.target);
  EXPECT_FALSE(carried.target_kind);
}

TEST(Dashboard, ScopeAndNames) {
  // The slash stays even when the project is empty.
  EXPECT_EQ(Dashboard("", "dev").scope, "/dev");
  EXPECT_EQ(Dashboard(std::string_view("project"), "prod").scope, "project/prod");
  const Names names = sample::recorded_dashboard().names();
  EXPECT_EQ(names.at("model.shop.py_model"), "py_model");
  EXPECT_EQ(names.at("seed.shop.raw_customers"), "raw_customers");
  EXPECT_EQ(names.size(), 5U);
}

TEST(Dashboard, CopiesShareTheirCaches) {
  const Dashboard dashboard = sample::recorded_dashboard().with_journals(std::nullopt);
  const Dashboard copy = dashboard;
  EXPECT_EQ(copy.journals.cache, dashboard.journals.cache);
  EXPECT_EQ(copy.recorded()->plan_cache, dashboard.recorded()->plan_cache);
  EXPECT_EQ(copy.recorded()->history, dashboard.recorded()->history);
  const auto first = dashboard.journals.cache;
  // Works on a copy, so `dashboard` keeps its cache. Setting the journals makes a new cache even
  // if the setting is the same as before.
  const Dashboard again = Dashboard(dashboard).with_journals(std::nullopt);
  EXPECT_NE(again.journals.cache, first);
}

TEST(Shell, TargetSnapshotAndSections) {
  std::string out;
  sample::recorded_dashboard().shell("home").write(out);
  nuv_testing::expect_golden("dashboard/shell.json", out);

  const Shell state = sample::recorded_dashboard().shell("state");
  EXPECT_EQ(state.sections[3].status, NavStatus::Current);
  EXPECT_EQ(state.sections[0].status, NavStatus::Available);
  EXPECT_EQ(state.sections[4].status, NavStatus::Planned);
  // Section keys are case-sensitive: "Home" matches none, so no section is marked as current.
  const Shell unknown = sample::recorded_dashboard().shell("Home");
  for (const NavSection& section : unknown.sections) EXPECT_NE(section.status, NavStatus::Current);

  const Shell empty = Dashboard("shop", "prod").shell("home");
  EXPECT_EQ(empty.target.name, "prod");
  EXPECT_FALSE(empty.target.kind);
  EXPECT_FALSE(empty.target.recorded);
  EXPECT_FALSE(empty.snapshot);

  // A newest run without a target identity takes the configured target, still recorded.
  cs::StateSnapshot untargeted = sample::older_snapshot();
  const Dashboard configured = Dashboard("shop", "prod").with_target("warehouse", "snowflake").with_state(
      Recorded(StoreLine{}, {RunRecord::of(cs::SnapshotId{3}, untargeted)}, 1, std::unexpected("none")));
  const Shell shell = configured.shell("home");
  EXPECT_EQ(shell.target.name, "warehouse");
  EXPECT_EQ(shell.target.kind, "snowflake");
  EXPECT_TRUE(shell.target.recorded);
  ASSERT_TRUE(shell.snapshot);
  EXPECT_EQ(shell.snapshot->id.value, 3U);
}

}  // namespace
}  // namespace nuv_web::dashboard
