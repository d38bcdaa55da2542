// The State overlay: the whole document of a recorded project, then each store state, and the
// node-entry rules one by one.

#include <nuv_web/lineage/overlay.hpp>

#include "dashboard/sample.hpp"
#include "lineage/lineage_sample.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace nuv_web::lineage {
namespace {

namespace db = dashboard;
namespace cs = nuv_core::state;
namespace ds = dashboard::sample;

// Gives the overlay's JSON as one string, the form the golden file is compared with.
std::string written(const LineageOverlay& overlay) {
  std::string out;
  overlay.write(out);
  return out;
}

// Runs the usual path: the sample graph becomes a snapshot, the recorded dashboard lays its plan
// and runs over it at a fixed time, and the result is written as JSON. The fixed time keeps the
// golden file the same from run to run.
TEST(LineageOverlay, RecordedProject) {
  const server::Snapshot snapshot = sample::snapshot_of(sample::document());
  const LineageOverlay overlay = ds::recorded_dashboard().lineage_overlay_at(snapshot, true, ds::at(0));
  nuv_testing::expect_golden("dashboard/lineage_overlay.json", written(overlay));
  // Sources get no entry; the unlisted opaque model gets the default reason.
  EXPECT_FALSE(overlay.nodes.contains("source.shop.raw.orders"));
  // The id is percent-encoded in the link, "/" as %2F and the space as %20, so that it stays a
  // single path segment. The key in the map keeps the id as it is.
  EXPECT_EQ(overlay.nodes.at("model.shop.odd/one two").model_href, "catalog/model.shop.odd%2Fone%20two");
  EXPECT_EQ(overlay.nodes.at("model.shop.odd/one two").opaque, "Its SQL couldn't be analyzed: column lineage unknown");
  EXPECT_EQ(overlay.nodes.at("model.shop.py_model").opaque, "Python model: column lineage unknown");
  // The reuse note comes once however many reused nodes weren't checked.
  EXPECT_EQ(overlay.warnings.back().rfind("reuse assumes each relation built earlier still exists", 0), 0U);
  // Counts the copies equal to the last warning, which the line above has shown to be the reuse
  // note.
  EXPECT_EQ(std::count(overlay.warnings.begin(), overlay.warnings.end(), overlay.warnings.back()), 1);
}

// When there is no plan to read, the overlay still covers the graph: the sample's seven nodes less
// the source give six entries, and in each case they share one decision, one summary and one
// reason.
TEST(LineageOverlay, EveryStoreStateStillGivesEachNodeAnEntry) {
  // One store state and what it must give. The first three fields are the input; the rest are
  // expected values, where message_start is just the beginning of the reason's message.
  struct Case {
    const char* name;
    db::StoreInput input;
    bool show_errors;
    std::string_view state;
    std::optional<std::string> error;
    db::Decision decision;
    std::string_view summary;
    std::optional<cs::ReasonCode> code;
    std::string_view message_start;
  };
  // A store that was read without trouble but whose plan is an error. Its state therefore stays
  // "recorded", and the planner's message goes to the overlay's error.
  const auto failed_plan = [] {
    return ds::recorded(std::unexpected(std::string("manifest.json is missing")));
  };
  // The two unreadable cases differ in show_errors: with it off, a fixed sentence pointing to the
  // server log takes the place of the store's own message, path included. A missing store is no
  // error: its nodes count as never built and carry a reason code, while the failures give an
  // unknown decision with no code.
  Case cases[] = {
      {"no store", db::NoStore{}, true, "no_store", std::nullopt, db::Decision::NeverBuilt, "never built",
       cs::ReasonCode::NeverBuilt, "No state store yet: no build is recorded"},
      {"unreadable, hidden", db::Unreadable{{}, "disk I/O error at /secret/state.db"}, false, "unreadable",
       "the plan couldn't be made; see the server log", db::Decision::Unknown, "plan unavailable", std::nullopt,
       "The state store can't be read"},
      {"unreadable, shown", db::Unreadable{{}, "disk I/O error"}, true, "unreadable", "disk I/O error",
       db::Decision::Unknown, "plan unavailable", std::nullopt, "The state store can't be read"},
      {"project unreadable", db::ProjectUnreadable{"no manifest", std::nullopt}, true, "project_unreadable",
       "no manifest", db::Decision::Unknown, "plan unavailable", std::nullopt, "The project can't be read"},
      {"planner failed", failed_plan(), true, "recorded", "manifest.json is missing", db::Decision::Unknown,
       "plan unavailable", std::nullopt, "The plan couldn't be made"},
  };
  const server::Snapshot snapshot = sample::snapshot_of(sample::document());
  // The loop variable isn't const because the input is moved into the dashboard; each case is used
  // once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const db::Dashboard dashboard = ds::dashboard(std::move(c.input));
    const LineageOverlay overlay = dashboard.lineage_overlay_at(snapshot, c.show_errors, ds::at(0));
    EXPECT_EQ(db::to_string(overlay.state), c.state);
    EXPECT_EQ(overlay.error, c.error);
    // With no plan in hand there is neither a base snapshot nor a planning time to report.
    EXPECT_FALSE(overlay.based_on);
    EXPECT_FALSE(overlay.planned_at);
    EXPECT_TRUE(overlay.warnings.empty());  // a planner's failure drops its warnings too
    ASSERT_EQ(overlay.nodes.size(), 6U);
    // Comparing the whole map also shows that no other decision has been counted, not even with a
    // count of 0.
    EXPECT_EQ(overlay.counts, (std::map<db::Decision, std::uint64_t>{{c.decision, 6}}));
    for (const auto& [id, node] : overlay.nodes) {
      SCOPED_TRACE(id);
      EXPECT_EQ(node.decision, c.decision);
      EXPECT_EQ(node.summary, c.summary);
      // An ASSERT, since the lines below index the first reason; on failure it leaves the test, so
      // the cases that follow aren't run.
      ASSERT_EQ(node.reasons.size(), 1U);
      EXPECT_EQ(node.reasons[0].code, c.code);
      // The summary of a node is the label of its single reason.
      EXPECT_EQ(node.reasons[0].label, c.summary);
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // begins with this text. The message itself is printed on failure.
      EXPECT_EQ(node.reasons[0].message.rfind(c.message_start, 0), 0U) << node.reasons[0].message;
      EXPECT_TRUE(node.components.empty());
      EXPECT_FALSE(node.relation);
      EXPECT_FALSE(node.why_href);
    }
  }
}

TEST(LineageOverlay, LastBuiltComesOnlyFromTheListedRuns) {
  const server::Snapshot snapshot = sample::snapshot_of(sample::document());
  // No run recorded: "no_runs", and nothing was last built.
  db::Recorded none(db::StoreLine{}, {}, 0, std::make_shared<const cs::ExecutionPlan>(ds::plan()));
  const LineageOverlay empty = ds::dashboard(std::move(none)).lineage_overlay_at(snapshot, true, ds::at(0));
  // A store passed in as Recorded, with a plan, is still reported as having no runs when its list
  // of runs is empty.
  EXPECT_EQ(empty.state, db::StoreState::NoRuns);
  for (const auto& [id, node] : empty.nodes) EXPECT_FALSE(node.last_built) << id;
  // A node built only by a run older than the listed ones has no last build.
  db::Recorded recorded = ds::recorded(std::make_shared<const cs::ExecutionPlan>(ds::plan()));
  // The list is shared and const, so the test copies it, drops the last record and puts a new
  // shared list in its place. The plan is left as it was, which shows that the last build is read
  // from the runs and not from the plan.
  std::vector<db::RunRecord> listed = *recorded.runs;
  listed.pop_back();
  recorded.runs = std::make_shared<const std::vector<db::RunRecord>>(std::move(listed));
  const LineageOverlay newest = ds::dashboard(std::move(recorded)).lineage_overlay_at(snapshot, true, ds::at(0));
  EXPECT_FALSE(newest.nodes.at("model.shop.customers").last_built);
  // The run that built this node is still listed, so the node keeps its last build, with the run
  // id cut to eight characters.
  EXPECT_EQ(newest.nodes.at("model.shop.stg_orders").last_built, (LastBuilt{7, "0f5e2c1a", "dev"}));
}

TEST(LineageOverlay, ARepeatedIdIsCountedTwiceAndKeptOnce) {
  nuv_lineage::exports::GraphDocument document = sample::document();
  // The first node is a model, so its copy takes part in the counts; a copied source would have
  // been left out.
  document.nodes.push_back(document.nodes.front());
  const LineageOverlay overlay =
      ds::recorded_dashboard().lineage_overlay_at(sample::snapshot_of(std::move(document)), true, ds::at(0));
  // The entries are keyed by id, so the copy adds none. The counts go by the nodes in the graph:
  // eight nodes less one source make 7, one more than the entries.
  EXPECT_EQ(overlay.nodes.size(), 6U);
  std::uint64_t counted = 0;
  for (const auto& [decision, count] : overlay.counts) counted += count;
  EXPECT_EQ(counted, 7U);
}

// Builds a plan entry with just an action and its reasons in the given order. The order matters,
// as the first reason settles the decision of a build. Every reason has the same message, so a
// test that needs real text has to set its own.
cs::PlanEntry entry_with(cs::PlanAction action, std::vector<cs::ReasonCode> codes) {
  cs::PlanEntry entry;
  entry.node = "model.p.m";
  entry.action = action;
  for (const cs::ReasonCode code : codes) entry.reasons.push_back({code, "because"});
  return entry;
}

// Reuse stays Reuse whatever the reasons. For a build the first reason decides: never built has
// its own decision, the codes that speak of lacking evidence give Unknown, and the others here
// give Build. A build without reasons is Unknown as well.
TEST(OverlayEntry, TheDecisionFollowsTheActionThenTheFirstReason) {
  using cs::PlanAction;
  using cs::ReasonCode;
  struct Case {
    PlanAction action;
    std::vector<ReasonCode> codes;
    db::Decision decision;
    std::string_view summary;
  };
  // The two cases with the same pair of codes in opposite order show that the first one counts:
  // never built first gives NeverBuilt, code changed first gives Build. The summary follows the
  // same reason.
  const Case cases[] = {
      {PlanAction::Reuse, {ReasonCode::Unchanged}, db::Decision::Reuse, "unchanged"},
      {PlanAction::Reuse, {}, db::Decision::Reuse, "no reason given"},
      {PlanAction::Build, {}, db::Decision::Unknown, "no reason given"},
      {PlanAction::Build, {ReasonCode::NeverBuilt, ReasonCode::CodeChanged}, db::Decision::NeverBuilt, "never built"},
      {PlanAction::Build, {ReasonCode::CodeChanged, ReasonCode::NeverBuilt}, db::Decision::Build, "code changed"},
      {PlanAction::Build, {ReasonCode::CodeEvidenceIncomplete}, db::Decision::Unknown, "code evidence incomplete"},
      {PlanAction::Build, {ReasonCode::UnknownDependency}, db::Decision::Unknown, "unknown dependency"},
      {PlanAction::Build, {ReasonCode::MissingDataEvidence}, db::Decision::Unknown, "missing data evidence"},
      {PlanAction::Build, {ReasonCode::RelationUnverified}, db::Decision::Unknown, "relation unverified"},
      {PlanAction::Build, {ReasonCode::RelationMissing}, db::Decision::Build, "relation missing"},
      {PlanAction::Build, {ReasonCode::NotTested}, db::Decision::Build, "not tested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    const cs::PlanEntry entry = entry_with(c.action, c.codes);
    const db::OverlayEntry got = db::overlay_entry(&entry, nullptr, {});
    EXPECT_EQ(got.decision, c.decision);
    EXPECT_EQ(got.summary, c.summary);
    // The decision reads the first reason, but none of the others may be dropped from the entry.
    EXPECT_EQ(got.reasons.size(), c.codes.size());
  }
  // A plan entry wins over the fallback; without either the node is "not planned".
  const db::OverlayEntry fallback_only =
      db::overlay_entry(nullptr, std::make_unique<OverlayFallback>(db::overlay_plan_unavailable("m")).get(), {});
  // The fallback above is a temporary that lives until the end of its statement, long enough for
  // the call. Its reason carries no code, and the message is the text given to
  // overlay_plan_unavailable.
  EXPECT_EQ(fallback_only.reasons, (std::vector<OverlayReason>{{std::nullopt, "plan unavailable", "m"}}));
  // Both pointers may be null; the entry then explains itself with one reason of its own.
  const db::OverlayEntry neither = db::overlay_entry(nullptr, nullptr, {});
  EXPECT_EQ(neither.summary, "not planned");
  EXPECT_EQ(neither.reasons.at(0).message,
            "The plan doesn't cover this node, so what the next run does with it isn't known.");
}

// The first letter here takes two bytes in UTF-8, so raising it has to work on the whole
// character; a change to the first byte alone couldn't turn "é" into "É". Both run ids are cut to
// eight characters wherever they stand in the message.
TEST(OverlayReason, RunIdsAreCutAndTheFirstLetterRaised) {
  const std::vector<db::RunRecord> runs = *ds::recorded(std::make_shared<const cs::ExecutionPlan>(ds::plan())).runs;
  const OverlayReason reason = db::overlay_reason(
      {cs::ReasonCode::CodeChanged, "étoile changed since run " + std::string(ds::k_run) + " and " +
                                        std::string(ds::k_older_run)},
      runs);
  EXPECT_EQ(reason.label, "code changed");
  EXPECT_EQ(reason.message, "Étoile changed since run 0f5e2c1a and 9d8c7b6a");
}

// The note is for reused nodes, since a build doesn't rely on the relation being there. It says
// "checked" with the value when the first relation_exists item has one, and "not checked"
// otherwise.
TEST(OverlayNotChecked, TheFirstRelationItemDecides) {
  struct Case {
    const char* name;
    cs::PlanAction action;
    std::vector<cs::Evidence> evidence;
    std::optional<std::string> note;
  };
  const std::string not_checked =
      "not checked: this page doesn't query the warehouse; `nuv state build --dry-run` checks";
  // Order and exact kind matter. A first relation_exists item without a value gives the
  // not-checked note although a later one says "present", and an item of another kind before it is
  // passed over. The kind relation_exists_later begins with the same text but doesn't count, so
  // kinds are compared whole.
  const Case cases[] = {
      {"builds", cs::PlanAction::Build, {{"relation_exists", "m", "present", cs::Exactness::Exact}}, std::nullopt},
      {"no evidence", cs::PlanAction::Reuse, {}, not_checked},
      {"with a value", cs::PlanAction::Reuse,
       {{"fingerprint", "m", "d", cs::Exactness::Exact}, {"relation_exists", "m", "present", cs::Exactness::Exact}},
       "checked: in the warehouse (present)"},
      {"first without a value", cs::PlanAction::Reuse,
       {{"relation_exists", "m", std::nullopt, cs::Exactness::None},
        {"relation_exists", "m", "present", cs::Exactness::Exact}},
       not_checked},
      {"another kind only", cs::PlanAction::Reuse, {{"relation_exists_later", "m", "x", cs::Exactness::Exact}},
       not_checked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry has no reasons, as the note depends on the action and the evidence.
    cs::PlanEntry entry = entry_with(c.action, {});
    entry.evidence = c.evidence;
    EXPECT_EQ(db::overlay_not_checked(entry), c.note);
  }
}

// The list joins two sources: the changed names of the plan entry and the names recorded earlier.
// A name in both comes once, marked as changed.
TEST(Components, ChangedFirstThenByName) {
  cs::PlanEntry entry = entry_with(cs::PlanAction::Build, {cs::ReasonCode::CodeChanged});
  entry.changed_components = {"sql", "zeta_config"};
  // "sql" is recorded twice and changed too, yet comes out once. "zeta_config" is changed but not
  // recorded and is still shown, ahead of "alias" and "columns", which are unchanged and sorted by
  // name.
  const std::vector<std::string> recorded{"sql", "columns", "alias", "sql"};
  EXPECT_EQ(components(entry, &recorded),
            (std::vector<ComponentView>{
                {"sql", true}, {"zeta_config", true}, {"alias", false}, {"columns", false}}));
  // Without recorded names, whether the list is null or empty, nothing is shown, even though the
  // entry names two changed components.
  EXPECT_TRUE(components(entry, nullptr).empty());
  const std::vector<std::string> none;
  EXPECT_TRUE(components(entry, &none).empty());
}

}  // namespace
}  // namespace nuv_web::lineage
