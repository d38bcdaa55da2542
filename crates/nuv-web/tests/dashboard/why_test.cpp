/*
 * Tests the view that explains why a planned node builds or is reused, first as whole JSON
 * documents from the sample project and then part by part. The later tests call the functions
 * behind the relation, fingerprint and parent sections on small hand-made entries, which lets a
 * table cover combinations the sample plan doesn't contain. The last test returns to a full
 * dashboard to check how the chain of upstream nodes is walked.
 */
#include <nuv_web/dashboard/views.hpp>

#include "dashboard/sample.hpp"

#include <nuv_core/json/writer.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace nuv_web::dashboard {
namespace {

namespace cs = nuv_core::state;

TEST(WhyDocument, CompactAndPrettyFromOneWalk) {
  const Dashboard dashboard = sample::recorded_dashboard();
  // The current time is fixed at 0 so that the golden document can't depend on when the test runs.
  const auto view = dashboard.why_view(sample::at(0), "model.shop.orders", {});
  ASSERT_TRUE(view);
  std::string compact;
  view->write(compact);
  nuv_testing::expect_golden("dashboard/why_orders.json", compact);
  // The same view object is written a second time through an indenting writer. Both forms come
  // from one serialize path, so a new field has to appear in both golden files.
  nuv_core::json::Writer pretty(true);
  view->serialize(pretty);
  nuv_testing::expect_golden("dashboard/why_orders_pretty.json", pretty.text());

  // Asks by name where the call above used the full id. The map passed along supplies the display
  // name for the source, which has no plan entry of its own.
  const auto stg = dashboard.why_view(sample::at(0), "stg_orders", {{"source.shop.raw.orders", "raw.orders"}});
  ASSERT_TRUE(stg);
  std::string stg_document;
  stg->write(stg_document);
  nuv_testing::expect_golden("dashboard/why_stg_orders.json", stg_document);
  ASSERT_TRUE(stg->last_build);
  // Snapshot 7 belongs to the run that built this node, so the build is traced to that snapshot
  // and its run id is cut to eight characters.
  EXPECT_EQ(stg->last_build->built_in, cs::SnapshotId{7});
  EXPECT_EQ(stg->last_build->short_run_id, "0f5e2c1a");
  // The one reader is orders, found by searching the other entries' dependencies, since a plan
  // entry lists just what it reads itself.
  EXPECT_EQ(stg->readers.size(), 1U);
  EXPECT_EQ(stg->fingerprint.summary, "differs in one part");
  // The changed part comes first, followed by the recorded parts that didn't change, in
  // alphabetical order.
  EXPECT_EQ(stg->fingerprint.components,
            (std::vector<state::ComponentView>{{"sql", true}, {"columns", false}, {"config", false}}));
  ASSERT_EQ(stg->sources.size(), 1U);
  EXPECT_EQ(stg->sources[0].version, "v2");  // the later version item wins
  EXPECT_EQ(stg->sources[0].grade, "exact");
  EXPECT_TRUE(stg->sources[0].usable);
  EXPECT_EQ(stg->sources[0].skipped, std::vector<std::string>{"v0"});
}

TEST(WhyView, ResolvesIdsBeforeNamesAndRefusesAmbiguousNames) {
  cs::ExecutionPlan plan;
  // The name of this entry is deliberately the id of the next one. Looking up model.b must give
  // the node with that id, not this one.
  plan.entries.push_back(sample::entry("model.a", "model.b", cs::PlanAction::Build, {}));
  plan.entries.push_back(sample::entry("model.b", "twin", cs::PlanAction::Build, {}));
  plan.entries.push_back(sample::entry("model.c", "twin", cs::PlanAction::Reuse, {}));
  EXPECT_EQ(resolve_planned_node(plan, "model.b"), "model.b");
  EXPECT_EQ(resolve_planned_node(plan, "twin"), std::nullopt);
  // Ids are matched with case, so this is no match for model.a.
  EXPECT_EQ(resolve_planned_node(plan, "Model.a"), std::nullopt);
  const Dashboard dashboard = sample::dashboard(sample::recorded(std::make_shared<const cs::ExecutionPlan>(plan)));
  EXPECT_FALSE(dashboard.why_view(sample::at(0), "twin", {}));
  EXPECT_TRUE(dashboard.why_view(sample::at(0), "model.c", {}));
  // Without a plan there is nothing to explain. Both ways of having none, no store and a plan that
  // failed to load, give no view instead of an error, even for a full id.
  EXPECT_FALSE(sample::dashboard(NoStore{}).why_view(sample::at(0), "model.a", {}));
  EXPECT_FALSE(sample::dashboard(sample::recorded(std::unexpected("x"))).why_view(sample::at(0), "model.a", {}));
}

// A full digest is cut to its first 12 digits and an ellipsis, with upper-case digits accepted
// too. One digit fewer, one more, or a single character outside the hex range means the text isn't
// a digest, and it comes back unchanged.
TEST(ShortDigest, ShortensOnlySixtyFourHexDigits) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string(64, 'A'), "AAAAAAAAAAAA\u2026"},
      {std::string(64, '0'), "000000000000\u2026"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(65, 'a'), std::string(65, 'a')},
      {std::string(63, 'a') + "g", std::string(63, 'a') + "g"},
      {"", ""}};
  for (const auto& [digest, shown] : cases) EXPECT_EQ(short_digest(digest), shown) << digest;
}

// The cases are ordered by precedence, and the first condition that fits decides the status. An
// unverified relation comes before any evidence, then the absence of a value, then the value
// itself.
TEST(RelationView, FirstMatchingRow) {
  using E = cs::Exactness;
  const auto with = [](cs::PlanAction action, std::optional<std::string> value, E exactness, bool unverified) {
    cs::PlanEntry entry = sample::entry("model.x", "x", action, {});
    if (unverified) entry.reasons.push_back({cs::ReasonCode::RelationUnverified, "the warehouse didn't answer"});
    // An item is added when there is a value or a grade, so a case can have evidence without a
    // value. With neither, the entry has no evidence about its own relation.
    if (value || exactness != E::None) entry.evidence.push_back({"relation_exists", "model.x", value, exactness});
    // Evidence about another node that must be ignored. If it were read, the cases without a value
    // would come out as present.
    entry.evidence.push_back({"relation_exists", "model.other", "present", E::Exact});
    return state::relation_view(entry);
  };
  struct Case {
    state::RelationView view;
    std::string_view status;
    std::optional<std::string> value;
    std::string_view grade;
    std::string note;
  };
  const std::vector<Case> cases{
      {with(cs::PlanAction::Reuse, "present", E::Exact, true), "unverified", std::nullopt, "unknown",
       "the warehouse didn't answer"},
      {with(cs::PlanAction::Reuse, std::nullopt, E::None, false), "not_checked", std::nullopt, "unknown", "not checked"},
      {with(cs::PlanAction::Build, std::nullopt, E::None, false), "not_needed", std::nullopt, "not_applicable",
       "not needed: it builds"},
      {with(cs::PlanAction::Reuse, std::nullopt, E::Inferred, false), "not_checked", std::nullopt, "inferred",
       "not checked: this plan is made offline, so reuse assumes the relation built earlier still exists. `nuv state "
       "build --dry-run` checks."},
      {with(cs::PlanAction::Build, "missing", E::Semantic, false), "missing", "missing", "semantic",
       "its table isn't in the warehouse: it builds"},
      {with(cs::PlanAction::Build, "missing", E::Proxy, false), "missing", "missing", "proxy",
       "its table seems to be gone (proxy evidence): it builds"},
      {with(cs::PlanAction::Reuse, "main.x", E::Exact, false), "present", "main.x", "exact",
       "found in the warehouse (main.x)"},
      {with(cs::PlanAction::Reuse, "present", E::Inferred, false), "present", "present", "inferred",
       "reported in the warehouse (present), on inferred evidence only"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.view.status, c.status);
    EXPECT_EQ(c.view.value, c.value);
    EXPECT_EQ(c.view.grade, c.grade);
    EXPECT_EQ(c.view.note, c.note);
  }
}

// No recorded state is passed in these cases, so none can list components. The reason picks the
// wording even when an earlier digest is there; with neither reason nor digest, the summary says
// there was no build.
TEST(FingerprintView, SummariesWithoutAComparison) {
  using C = cs::ReasonCode;
  struct Case {
    std::vector<C> reasons;
    bool before;
    std::string summary;
  };
  const std::vector<Case> cases{
      {{C::NeverBuilt}, true, "no recorded build to compare with"},
      {{C::CodeEvidenceIncomplete}, true, "not compared: its code can't be fingerprinted completely"},
      {{C::TargetChanged}, true, "not compared: the recorded state is from another target"},
      {{C::CodeChanged}, true, "not compared"},
      {{}, false, "no recorded build to compare with"},
  };
  for (const Case& c : cases) {
    cs::PlanEntry entry = sample::entry("model.x", "x", cs::PlanAction::Build, {});
    for (C code : c.reasons) entry.reasons.push_back({code, ""});
    if (c.before) entry.before = sample::k_before;
    const state::FingerprintView view = state::fingerprint_view(entry, nullptr);
    EXPECT_FALSE(view.compared);
    EXPECT_TRUE(view.components.empty());
    EXPECT_EQ(view.summary, c.summary);
  }
  // Now with recorded parts a to d and the changes b and e. The part e was never recorded but is
  // still listed as changed. The changed ones come first, then a, c and d, and the count is the 2
  // changes, not the 5 parts shown.
  cs::PlanEntry entry = sample::entry("model.x", "x", cs::PlanAction::Build, {});
  entry.before = "abc";
  entry.changed_components = {"b", "e"};
  entry.evidence.push_back({"fingerprint", "model.x", std::nullopt, cs::Exactness::Exact});
  const cs::NodeState recorded = sample::node_state("r", {"a", "b", "c", "d"});
  const state::FingerprintView view = state::fingerprint_view(entry, &recorded);
  EXPECT_EQ(view.summary, "differs in 2 parts");
  EXPECT_EQ(view.components, (std::vector<state::ComponentView>{{"b", true}, {"e", true}, {"a", false},
                                                                 {"c", false}, {"d", false}}));
  EXPECT_EQ(view.before, "abc");
}

// The test is on the beginning of the text and not on a whole word, so "builds anyway" counts as
// building. A missing decision becomes an empty text and doesn't count. The fingerprint item isn't
// a parent decision, so four items give three parents, and a parent without a known name shows its
// id.
TEST(ParentViews, BuildsWhenTheDecisionBeginsWithBuild) {
  const std::vector<cs::Evidence> evidence{{"parent_decision", "model.a", "builds anyway", cs::Exactness::Exact},
                                           {"parent_decision", "model.b", "reuse: unchanged", cs::Exactness::Exact},
                                           {"parent_decision", "model.c", std::nullopt, cs::Exactness::Exact},
                                           {"fingerprint", "model.d", "x", cs::Exactness::Exact}};
  const auto parents = state::parent_views(evidence, {{"model.a", "a"}});
  ASSERT_EQ(parents.size(), 3U);
  EXPECT_TRUE(parents[0].builds);
  EXPECT_EQ(parents[0].name, "a");
  EXPECT_FALSE(parents[1].builds);
  EXPECT_FALSE(parents[2].builds);
  EXPECT_EQ(parents[2].decision, "");
  EXPECT_EQ(parents[2].name, "model.c");
}

// The plan is a diamond: top reads left and right, and both read base. This is the smallest shape
// in which a walk upstream meets the same node twice.
TEST(ChainLines, RepeatedNodeIsListedAgainWithoutItsStory) {
  cs::ExecutionPlan plan;
  auto base = sample::entry("model.base", "base", cs::PlanAction::Build, {{cs::ReasonCode::CodeChanged, "changed"}});
  base.changed_components = {"sql"};
  auto left = sample::entry("model.left", "left", cs::PlanAction::Build, {{cs::ReasonCode::UpstreamCodeChanged, "l"}});
  left.depends_on = {"model.base"};
  auto right = sample::entry("model.right", "right", cs::PlanAction::Build, {{cs::ReasonCode::UpstreamCodeChanged, "r"}});
  right.depends_on = {"model.base"};
  auto top = sample::entry("model.top", "top", cs::PlanAction::Build, {{cs::ReasonCode::UpstreamCodeChanged, "t"}});
  top.depends_on = {"model.left", "model.right"};
  plan.entries = {base, left, right, top};
  const Dashboard dashboard = sample::dashboard(sample::recorded(std::make_shared<const cs::ExecutionPlan>(plan)));
  const auto view = dashboard.why_view(sample::at(0), "top", {});
  ASSERT_TRUE(view);
  // Keeps depth, name, the repeated flag and two list sizes, so that the whole chain can be
  // compared at once.
  std::vector<std::tuple<std::uint64_t, std::string, bool, std::size_t, std::size_t>> lines;
  for (const auto& line : view->chain) {
    lines.emplace_back(line.depth, line.name, line.repeated, line.reasons.size(), line.changed.size());
  }
  using Line = std::tuple<std::uint64_t, std::string, bool, std::size_t, std::size_t>;
  // Goes to the end of one branch before the next: top, left, base, then right and base again. The
  // second base keeps its depth of 2 but has neither reasons nor changes, so a shared ancestor is
  // explained once and the tree still shows where it is read.
  EXPECT_EQ(lines, (std::vector<Line>{{0, "top", false, 1, 0},
                                      {1, "left", false, 1, 0},
                                      {2, "base", false, 1, 1},
                                      {1, "right", false, 1, 0},
                                      {2, "base", true, 0, 0}}));
  std::string out;
  view->write(out);
  // The flag has to reach the document as well, or a reader there would see a line without reasons
  // and no sign of why.
  EXPECT_NE(out.find("\"repeated\":true"), std::string::npos);
}

}  // namespace
}  // namespace nuv_web::dashboard
