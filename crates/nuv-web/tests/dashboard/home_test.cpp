/*
 * Checks the home page's view and its JSON against sample dashboards. The tests build a store
 * state, often with a plan and run records, put it into a dashboard and ask for the view at a
 * fixed time, so the clock has no part in the results. The flag passed to home_at decides whether
 * error details and the store's path are shown or replaced by a pointer to the server log. Tiles
 * are checked by position, so reordering them breaks these tests even when their content is right.
 */
#include <nuv_web/dashboard/views.hpp>

#include "dashboard/sample.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_web::dashboard {
namespace {

namespace cs = nuv_core::state;

std::string home_document(const HomeView& view) {
  std::string out;
  view.write(out);
  return out;
}

TEST(HomeDocument, RecordedAndNoStore) {
  nuv_testing::expect_golden("dashboard/home_recorded.json",
                             home_document(sample::recorded_dashboard().home_at(true, sample::at(100))));
  const Dashboard none = sample::dashboard(NoStore{StoreLine{".nuv/state.db", "/work/shop/.nuv/state.db"}});
  nuv_testing::expect_golden("dashboard/home_no_store.json", home_document(none.home_at(true, sample::at(100))));
}

// Goes through the states in which there is no run to show. Where details matter, the same
// dashboard is asked twice, with the flag on and off, so a difference can come only from the flag.
TEST(HomeView, StoreStatesAndTheirEmptyStates) {
  const Dashboard unreadable = sample::dashboard(Unreadable{StoreLine{"s.db", "/p/s.db"}, "file is not a database"});
  HomeView view = unreadable.home_at(true, sample::at(0));
  EXPECT_EQ(view.state, StoreState::Unreadable);
  EXPECT_EQ(view.empty->message, "file is not a database. Nothing was changed.");
  EXPECT_EQ(view.empty->commands, (std::vector<CommandHint>{{"nuv state doctor",
                                                             "says what is wrong with the store and how to recover"}}));
  EXPECT_EQ(view.store, (StoreLine{"s.db", "/p/s.db"}));
  // With an unreadable store the number is unknown, so the tile has no value; with no store,
  // further down, the value is a real 0.
  EXPECT_FALSE(view.tiles[3].value);
  EXPECT_EQ(view.tiles[3].note, "unknown");
  EXPECT_FALSE(view.plan);
  view = unreadable.home_at(false, sample::at(0));
  EXPECT_EQ(view.empty->message, "See the server log. Nothing was changed.");
  EXPECT_FALSE(view.store);

  const Dashboard project = Dashboard(std::string_view("project"), "dev")
                                .with_state(ProjectUnreadable{"dbt_project.yml is missing", "run it in the project"});
  // The error itself is held back, but the advice on how to fix it is still shown.
  view = project.home_at(false, sample::at(0));
  EXPECT_EQ(view.state, StoreState::ProjectUnreadable);
  EXPECT_EQ(view.empty->message,
            "See the server log. The state store wasn't opened: without the project, which state to show isn't "
            "known. To fix it: run it in the project.");
  EXPECT_TRUE(view.empty->commands.empty());
  EXPECT_FALSE(project.home_at(true, sample::at(0)).store);

  const Dashboard no_path = sample::dashboard(NoStore{});
  view = no_path.home_at(true, sample::at(0));
  EXPECT_FALSE(view.store);
  EXPECT_EQ(view.tiles[3].value, 0U);
  EXPECT_EQ(view.tiles[3].note, "none recorded");
  EXPECT_EQ(view.empty->commands.size(), 2U);
  EXPECT_EQ(view.empty->commands[1].command, "nuv state record");

  // The store can be read but has an empty run list. That counts as a state of its own, and the
  // plan is still shown with it.
  const Dashboard no_runs = sample::dashboard(Recorded(StoreLine{}, {}, 0, std::make_shared<const cs::ExecutionPlan>(sample::plan())));
  view = no_runs.home_at(true, sample::at(0));
  EXPECT_EQ(view.state, StoreState::NoRuns);
  EXPECT_EQ(view.empty->message,
            "The state store has no runs for shop/dev yet. Record a first run in a terminal; this page updates when "
            "it's done.");
  EXPECT_TRUE(view.attention.empty());  // even with an opaque model
  ASSERT_TRUE(view.plan);
  EXPECT_EQ(view.plan->build, 2U);
}

TEST(HomeView, RecentRunsAndTiles) {
  state::SnapshotList history;
  std::vector<RunRecord> runs;
  for (std::uint64_t id = 7; id >= 1; --id) {
    cs::StateSnapshot snapshot = sample::snapshot();
    snapshot.run_id = "run-" + std::to_string(id);
    // Counts every node as built by this snapshot's run; otherwise the record would list only
    // those whose run happens to match.
    for (auto& [node, state] : snapshot.nodes) state.run_id = snapshot.run_id;
    snapshot.nodes.emplace("model.shop.unplanned", sample::node_state(snapshot.run_id, {}));
    // Keeps the five newest, ids 7 down to 3. The record is made before the snapshot is moved into
    // the history on the next line.
    if (runs.size() < 5) runs.push_back(RunRecord::of(cs::SnapshotId{id}, snapshot));
    history.emplace_back(cs::SnapshotId{id}, std::move(snapshot));
  }
  const Dashboard dashboard = sample::dashboard(
      Recorded(StoreLine{}, std::move(runs), 51, std::make_shared<const cs::ExecutionPlan>(sample::plan())));
  Recorded more = std::get<Recorded>(dashboard.state);
  // Turns the exact count of 51 into a lower bound, which is where the "at least" in the tile's
  // note comes from.
  more.more_snapshots = true;
  const HomeView view = Dashboard(dashboard).with_state(std::move(more)).home_at(false, sample::at(0));
  ASSERT_EQ(view.runs.size(), 5U);
  EXPECT_EQ(view.runs[0].run_id, "run-7");
  EXPECT_EQ(view.last_run->run_id, "run-7");
  // Plan order first (customers, stg_orders, raw_customers), then the unplanned id as it is.
  EXPECT_EQ(view.runs[0].built_names,
            (std::vector<std::string>{"customers", "stg_orders", "raw_customers", "model.shop.unplanned"}));
  EXPECT_EQ(view.tiles[0].value, 4U);
  EXPECT_EQ(view.tiles[0].note, "3 models \u00b7 1 seed");
  // Four nodes were built: the first name is written out and the other three are counted.
  EXPECT_EQ(view.tiles[2].note, "customers + 3 more");
  // The 51 is the total given to the store state, not the number of records passed with it, which
  // is five.
  EXPECT_EQ(view.tiles[3].note, "at least 51; each keeps only successful builds");
  EXPECT_EQ(view.coverage[0].total, 3U);
  // A dashboard with nothing but its two names still gives a view, with a note in place of the
  // counts.
  EXPECT_EQ(Dashboard("a", "b").home_at(false, sample::at(0)).tiles[0].note, "nothing to build");
}

// A run of a large project builds thousands of nodes: a recent run lists the first names the
// page may show, in plan order and then the unplanned ids in byte order, and counts them all.
TEST(HomeView, RecentRunsListTheirFirstBuiltNames) {
  cs::ExecutionPlan plan;
  // Entries go from 29 down to 0, so plan order is the reverse of byte order. If the two agreed,
  // the test couldn't tell which of them the view follows.
  for (int index = 29; index >= 0; --index) {
    const std::string id = fmt::format("model.m{:02}", index);
    plan.entries.push_back(sample::entry(id, fmt::format("m{:02}", index), cs::PlanAction::Reuse, {}));
  }
  const auto record = [](std::string run, const std::vector<int>& planned, int unplanned) {
    RunRecord out;
    out.run_id = std::move(run);
    for (const int index : planned) out.built.push_back(fmt::format("model.m{:02}", index));
    for (int index = 0; index < unplanned; ++index) out.built.push_back(fmt::format("model.x{:02}", index));
    // The ids are in byte order here, so the view has to restore the plan order by itself.
    std::sort(out.built.begin(), out.built.end());
    return out;
  };
  std::vector<int> all(30);
  for (int index = 0; index < 30; ++index) all[static_cast<std::size_t>(index)] = index;
  // The runs have 35, 28 and 0 built nodes: 30 planned and 5 unplanned, 3 planned and 25
  // unplanned, and none.
  std::vector<RunRecord> runs{record("run-2", all, 5), record("run-1", {3, 17, 8}, 25), record("run-0", {}, 0)};
  const Dashboard dashboard = sample::dashboard(
      Recorded(StoreLine{}, std::move(runs), 3, std::make_shared<const cs::ExecutionPlan>(std::move(plan))));
  const HomeView view = dashboard.home_at(false, sample::at(0));
  ASSERT_EQ(view.runs.size(), 3U);

  std::vector<std::string> expected;
  // Names m29 down to m10 are 20, the most a run lists. The planned ones alone fill the list, so
  // no unplanned id gets in.
  for (int index = 29; index >= 10; --index) expected.push_back(fmt::format("m{:02}", index));
  EXPECT_EQ(view.runs[0].built_names, expected);
  EXPECT_EQ(view.runs[0].built, 35U);
  EXPECT_EQ(view.tiles[2].value, 35U);
  EXPECT_EQ(view.tiles[2].note, "m29 + 34 more");

  // The three planned names come first, in plan order and not in the order 3, 17, 8 given above.
  // Then 17 of the 25 unplanned ids fill the list up to 20.
  expected = {"m17", "m08", "m03"};
  for (int index = 0; index < 17; ++index) expected.push_back(fmt::format("model.x{:02}", index));
  EXPECT_EQ(view.runs[1].built_names, expected);
  EXPECT_EQ(view.runs[1].built, 28U);
  EXPECT_TRUE(view.runs[2].built_names.empty());

  std::string document;
  view.write(document);
  // This name would be the 21st of run-2, and the other runs didn't build that node, so finding it
  // would mean the limit was passed over.
  EXPECT_EQ(document.find("m09"), std::string::npos) << "names past the first ones are left out";
}

// Attention from a plan of build entries whose first matching reasons are given.
std::pair<std::vector<AttentionItem>, std::uint64_t> attention_of(const std::vector<cs::ReasonCode>& codes,
                                                                   std::size_t opaque) {
  cs::ExecutionPlan plan;
  for (std::size_t index = 0; index < codes.size(); ++index) {
    // Ids and names carry the index, so the expected lists below can say n0 for the first code
    // given.
    plan.entries.push_back(sample::entry("model.n" + std::to_string(index), "n" + std::to_string(index),
                                         cs::PlanAction::Build, {{codes[index], "why " + std::to_string(index)}}));
  }
  std::vector<OpaqueNode> opaque_nodes;
  for (std::size_t index = 0; index < opaque; ++index) {
    opaque_nodes.push_back({"model.o" + std::to_string(index), "o" + std::to_string(index), "python"});
  }
  return sample::dashboard(sample::recorded(std::make_shared<const cs::ExecutionPlan>(std::move(plan))))
      .with_opaque(std::move(opaque_nodes))
      .attention();
}

TEST(Attention, RanksKindsAndCountsTheRest) {
  using C = cs::ReasonCode;
  struct Case {
    std::vector<C> codes;
    std::size_t opaque;
    std::vector<std::string> shown;
    std::uint64_t more;
  };
  // The first case has seven candidates for five places: n4 repeats the kind of n0 and gives way
  // to o0, and the two left over are counted. In the second, six of one kind fill the places in
  // plan order and leave one. In the third, neither reason asks for attention, so the opaque node
  // stands alone.
  const std::vector<Case> cases{
      {{C::CodeChanged, C::UnknownDependency, C::ChecksChanged, C::MissingDataEvidence, C::CodeChanged,
        C::RelationUnverified},
       1,
       {"n0", "n2", "n1", "n3", "o0"},
       2},
      {{C::CodeChanged, C::CodeChanged, C::CodeChanged, C::CodeChanged, C::CodeChanged, C::CodeChanged},
       0,
       {"n0", "n1", "n2", "n3", "n4"},
       1},
      {{C::NeverBuilt, C::NewUpstreamData}, 1, {"o0"}, 0},
  };
  for (const Case& c : cases) {
    const auto [items, more] = attention_of(c.codes, c.opaque);
    std::vector<std::string> shown;
    for (const AttentionItem& item : items) shown.push_back(item.node);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(more, c.more);
  }
}

// Only the first entry qualifies. Its first reason isn't one for attention, so the second is
// taken; the entry for b is reused, not built, and the one for c has no reason.
TEST(Attention, FirstMatchingReasonAndShortenedIds) {
  cs::ExecutionPlan plan;
  plan.entries.push_back(sample::entry("model.a", "a", cs::PlanAction::Build,
                                       {{cs::ReasonCode::NeverBuilt, "never"},
                                        {cs::ReasonCode::CodeChanged, "changed since " + std::string(sample::k_run)}}));
  plan.entries.push_back(sample::entry("model.b", "b", cs::PlanAction::Reuse, {{cs::ReasonCode::CodeChanged, "x"}}));
  plan.entries.push_back(sample::entry("model.c", "c", cs::PlanAction::Build, {}));
  const auto [items, more] =
      sample::dashboard(sample::recorded(std::make_shared<const cs::ExecutionPlan>(std::move(plan)))).with_opaque({}).attention();
  ASSERT_EQ(items.size(), 1U);
  // The reason's text gets a capital first letter, and the run id in it is cut to its first eight
  // characters.
  EXPECT_EQ(items[0], (AttentionItem{AttentionKind::Changed, "a", "model.a", "Changed since 0f5e2c1a"}));
}

TEST(BuildsFor, CountsFirstReasonsHighestFirst) {
  using C = cs::ReasonCode;
  std::vector<cs::PlanEntry> entries;
  const auto add = [&](C code, int times) {
    for (int i = 0; i < times; ++i) entries.push_back(sample::entry("m", "m", cs::PlanAction::Build, {{code, ""}}));
  };
  // Code changes go in first and tie with never built at 3, yet are expected after it, so ties
  // don't follow the order of the entries.
  add(C::CodeChanged, 3);
  add(C::NeverBuilt, 3);
  add(C::NewUpstreamData, 5);
  // A build without a reason is counted as an unknown dependency, while the reused entry after it
  // isn't counted at all. That makes 12 of the 13 entries.
  entries.push_back(sample::entry("m", "m", cs::PlanAction::Build, {}));
  entries.push_back(sample::entry("m", "m", cs::PlanAction::Reuse, {{C::CodeChanged, ""}}));
  EXPECT_EQ(builds_for(entries), (std::vector<ReasonCount>{{C::NewUpstreamData, "new upstream data", 5},
                                                           {C::NeverBuilt, "never built", 3},
                                                           {C::CodeChanged, "code changed", 3},
                                                           {C::UnknownDependency, "unknown dependency", 1}}));
}

TEST(HomeView, PlanErrorKeepsWarningsAndHidesCounts) {
  // The state holds a good plan and also a planner that fails. The planner's answer wins, so none
  // of the good plan's counts may show through.
  const Dashboard dashboard = sample::dashboard(
      sample::recorded(std::make_shared<const cs::ExecutionPlan>(sample::plan())).with_planner([](cs::Timestamp) -> PlannerResult {
        return std::unexpected("profiles.yml: no target dev");
      }));
  HomeView view = dashboard.home_at(true, sample::at(0));
  // A failed plan is still present and carries its error, unlike the unreadable store above, where
  // there is no plan at all.
  ASSERT_TRUE(view.plan);
  EXPECT_EQ(view.plan->error, "profiles.yml: no target dev");
  EXPECT_EQ(view.plan->build, 0U);
  EXPECT_FALSE(view.plan->based_on);
  EXPECT_TRUE(view.plan->builds_for.empty());
  EXPECT_TRUE(view.plan->warnings.empty());  // the planner's answer replaces the load's warnings
  EXPECT_EQ(view.attention.size(), 1U);      // the opaque model is still listed
  view = dashboard.home_at(false, sample::at(0));
  EXPECT_EQ(view.plan->error, "the plan couldn't be made; see the server log");
  // Without a planner, the load's failure comes with the load's warnings.
  const Dashboard loaded = sample::dashboard(sample::recorded(std::unexpected("bad")));
  EXPECT_EQ(loaded.home_at(true, sample::at(0)).plan->warnings, std::vector<std::string>{"profiles.yml names no threads"});
}

}  // namespace
}  // namespace nuv_web::dashboard
