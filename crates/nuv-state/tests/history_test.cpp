/*
 * Checks how explain::node_history turns numbered snapshots into the events of one node, and how
 * explain::explain turns a plan into a tree of causes. History cases list snapshots oldest first,
 * ask about node "m" and compare the events, which come back newest first, as one JSON text.
 * Explain cases fill a plan with plan_entry and compare a short bracketed form of the tree. The
 * long chain is measured with a loop instead, because the helper that prints trees is recursive.
 */
#include <nuv_state/explain/history.hpp>

#include "failure_fixture.hpp"
#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;
namespace explain = nuv_state::explain;
using state::PlanAction;
using state::ReasonCode;

using History = std::vector<std::pair<state::SnapshotId, state::StateSnapshot>>;

std::string json_of(const std::vector<explain::NodeEvent>& events) {
  nuv_core::json::Writer out;
  out.begin_array();
  for (const explain::NodeEvent& event : events) explain::write_json(out, event);
  out.end_array();
  return out.take();
}

// The sql decides the fingerprint, so two states with different sql stand for a code change.
state::NodeState built_by(std::string_view sql, std::string run_id, std::int64_t seconds,
                          std::optional<std::string> tested_by = std::nullopt) {
  state::NodeState recorded;
  recorded.fingerprint = print(sql);
  recorded.run_id = std::move(run_id);
  recorded.built_at = at(seconds);
  // The test record is placed five seconds after the build: a build at 10 is tested at 15, which
  // the expected text shows as 00:00:15Z.
  if (tested_by) recorded.tested = state::TestRecord{*tested_by, at(seconds + 5)};
  return recorded;
}

// The test record is cleared along with setting the mark, so a marked node never has both. The
// state is taken by value, and the caller's copy keeps its record.
state::NodeState marked(state::NodeState recorded, std::string failed_in) {
  recorded.tested.reset();
  recorded.checks_failed_in = std::move(failed_in);
  return recorded;
}

state::StateSnapshot holding(std::optional<state::NodeState> node, std::optional<state::TargetIdentity> target = {},
                             std::int64_t created = 0) {
  state::StateSnapshot snapshot;
  // The creation time matters only for failed tests, since tests_failed events take their time
  // from the snapshot. Cases without such an event can leave it at 0.
  snapshot.created_at = at(created);
  // Passing no state leaves "m" out of the snapshot, which is how a case says that the node was
  // dropped or did not exist yet.
  if (node) snapshot.nodes.emplace("m", std::move(*node));
  // A second node is in every snapshot, so one without "m" is still not empty, and a history that
  // mixed in other nodes would show up as extra events.
  snapshot.nodes.emplace("other", built_by("o", "r0", 1));
  snapshot.target = std::move(target);
  return snapshot;
}

struct HistoryCase {
  std::string_view name;
  History history;
  std::string want;
};

// A snapshot that repeats what the one before it held adds no event, so a node built once and then
// carried along has a single built event, at the snapshot where it first appeared.
TEST(NodeHistory, OneEventPerSnapshotNewestFirst) {
  // In the tests case, snapshot 2 brings the record of r2, snapshot 3 repeats it and snapshot 4
  // loses it, so only snapshot 2 gives a tested event. In the dropped case, snapshot 3 follows one
  // without the node, so its build is marked first and lists no changes, although the sql went
  // from "a" to "b".
  const HistoryCase cases[] = {
      {"a node no snapshot holds", {{{1}, holding(std::nullopt)}}, "[]"},
      {"held by every snapshot, built once",
       {{{1}, holding(built_by("a", "r1", 10))}, {{2}, holding(built_by("a", "r1", 10))}},
       R"([{"event":"built","snapshot":1,"run_id":"r1","built_at":"1970-01-01T00:00:10Z","first":true,"changes":[]}])"},
      {"rebuilt with new code opens with the code change",
       {{{1}, holding(built_by("a", "r1", 10))}, {{2}, holding(built_by("b", "r2", 20))}},
       R"([{"event":"built","snapshot":2,"run_id":"r2","built_at":"1970-01-01T00:00:20Z","first":false,"changes":[)"
       R"({"kind":"code","changed":["sql"],"added":[],"removed":[]}]},)"
       R"({"event":"built","snapshot":1,"run_id":"r1","built_at":"1970-01-01T00:00:10Z","first":true,"changes":[]}])"},
      {"tests recorded again; a dropped test record gives nothing",
       {{{1}, holding(built_by("a", "r1", 10))},
        {{2}, holding(built_by("a", "r1", 10, "r2"))},
        {{3}, holding(built_by("a", "r1", 10, "r2"))},
        {{4}, holding(built_by("a", "r1", 10))}},
       R"([{"event":"tested","snapshot":2,"run_id":"r2","at":"1970-01-01T00:00:15Z"},)"
       R"({"event":"built","snapshot":1,"run_id":"r1","built_at":"1970-01-01T00:00:10Z","first":true,"changes":[]}])"},
      {"dropped, then rebuilt as a first build",
       {{{1}, holding(built_by("a", "r1", 10))}, {{2}, holding(std::nullopt)}, {{3}, holding(built_by("b", "r3", 30))}},
       R"([{"event":"built","snapshot":3,"run_id":"r3","built_at":"1970-01-01T00:00:30Z","first":true,"changes":[]},)"
       R"({"event":"dropped","snapshot":2},)"
       R"({"event":"built","snapshot":1,"run_id":"r1","built_at":"1970-01-01T00:00:10Z","first":true,"changes":[]}])"},
      {"rebuilt in another target ends with the target change",
       {{{1}, holding(built_by("a", "r1", 10), state::TargetIdentity{"dev"})},
        {{2}, holding(built_by("a", "r2", 20), state::TargetIdentity{"prod"})}},
       R"([{"event":"built","snapshot":2,"run_id":"r2","built_at":"1970-01-01T00:00:20Z","first":false,"changes":[)"
       R"({"kind":"target","before":"dev","after":"prod"}]},)"
       R"({"event":"built","snapshot":1,"run_id":"r1","built_at":"1970-01-01T00:00:10Z","first":true,"changes":[]}])"},
  };
  for (const HistoryCase& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so this name is what tells which case
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_of(explain::node_history(c.history, "m")), c.want);
  }
}

// A mark that arrives together with a new build is reported inside the built event as
// checks_failed_in. A mark that arrives later on the same build gives a tests_failed event of its
// own. Likewise, tests recorded by the run that built the node, such as r4 in the second case, add
// no separate tested event.
TEST(NodeHistory, FailedTestsAndUntestedBuildsOfAMarkedNode) {
  // In the first case, t2 marks the node in snapshot 2 and is repeated in 3, so only 2 gives an
  // event, at its creation time of 40 seconds. t4 is a new failing run and gives one at 60.
  // Snapshot 5 has a later built_at but the same run r1, so it is not a new build; only its test
  // record counts, at 60 + 5 = 65 seconds, or 00:01:05.
  const HistoryCase cases[] = {
      {"a test run fails on the build, then again in another run, then passes",
       {{{1}, holding(built_by("a", "r1", 10, "r1"))},
        {{2}, holding(marked(built_by("a", "r1", 10), "t2"), {}, 40)},
        {{3}, holding(marked(built_by("a", "r1", 10), "t2"), {}, 50)},
        {{4}, holding(marked(built_by("a", "r1", 10), "t4"), {}, 60)},
        {{5}, holding(built_by("a", "r1", 60, "t5"))}},
       R"([{"event":"tested","snapshot":5,"run_id":"t5","at":"1970-01-01T00:01:05Z"},)"
       R"({"event":"tests_failed","snapshot":4,"run_id":"t4","at":"1970-01-01T00:01:00Z"},)"
       R"({"event":"tests_failed","snapshot":2,"run_id":"t2","at":"1970-01-01T00:00:40Z"},)"
       R"({"event":"built","snapshot":1,"run_id":"r1","built_at":"1970-01-01T00:00:10Z","first":true,"changes":[]}])"},
      {"built untested while marked, then built and tested",
       {{{1}, holding(marked(built_by("a", "r1", 10), "r2"), {}, 20)},
        {{2}, holding(marked(built_by("a", "r3", 30), "r2"), {}, 30)},
        {{3}, holding(built_by("a", "r4", 40, "r4"))}},
       R"([{"event":"built","snapshot":3,"run_id":"r4","built_at":"1970-01-01T00:00:40Z","first":false,"changes":[]},)"
       R"({"event":"built","snapshot":2,"run_id":"r3","built_at":"1970-01-01T00:00:30Z","first":false,"changes":[],)"
       R"("checks_failed_in":"r2"},)"
       R"({"event":"built","snapshot":1,"run_id":"r1","built_at":"1970-01-01T00:00:10Z","first":true,"changes":[],)"
       R"("checks_failed_in":"r2"}])"},
  };
  for (const HistoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_of(explain::node_history(c.history, "m")), c.want);
  }
}

// "node(cause, cause)", a repeated node marked with "*".
std::string tree(const explain::Explanation& explanation) {
  // The recursion goes as deep as the tree, which suits only the small plans below.
  std::string text = explanation.entry.node + (explanation.repeated ? "*" : "");
  if (explanation.causes.empty()) return text;
  text += "(";
  for (std::size_t at = 0; at < explanation.causes.size(); ++at) {
    if (at > 0) text += ", ";
    text += tree(explanation.causes[at]);
  }
  return text + ")";
}

std::string explained(const state::ExecutionPlan& plan, std::string_view node) {
  // A node without an entry in the plan gives no explanation, shown as "none". A node that is
  // explained but has no causes shows just its name.
  const std::optional<explain::Explanation> explanation = explain::explain(plan, node);
  return explanation ? tree(*explanation) : "none";
}

TEST(Explain, CausesFollowTheReasonTable) {
  state::ExecutionPlan plan;
  // Of the six dependencies of "up", only "code" is a cause. "src" has no entry, "data" and
  // "refresh" are built for other reasons, "reused" is not built, and "no_reason" gives none.
  // "fresh" and "full" pick out "data" and "refresh" in the same way. "reused_reader" gets no
  // causes because it is reused, and "root" none because a missing relation does not come from
  // upstream.
  plan.entries = {
      plan_entry("code", PlanAction::Build, ReasonCode::CodeChanged),
      plan_entry("data", PlanAction::Build, ReasonCode::NewUpstreamData, {"src"}),
      plan_entry("refresh", PlanAction::Build, ReasonCode::FullRefreshRequested),
      plan_entry("reused", PlanAction::Reuse, ReasonCode::Unchanged),
      plan_entry("no_reason", PlanAction::Build, std::nullopt),
      plan_entry("up", PlanAction::Build, ReasonCode::UpstreamCodeChanged,
            {"src", "code", "data", "refresh", "reused", "no_reason"}),
      plan_entry("fresh", PlanAction::Build, ReasonCode::NewUpstreamData, {"code", "data", "refresh"}),
      plan_entry("full", PlanAction::Build, ReasonCode::UpstreamFullRefresh, {"code", "refresh"}),
      plan_entry("reused_reader", PlanAction::Reuse, ReasonCode::UpstreamCodeChanged, {"code"}),
      plan_entry("root", PlanAction::Build, ReasonCode::RelationMissing, {"code"}),
  };
  EXPECT_EQ(explained(plan, "up"), "up(code)");
  EXPECT_EQ(explained(plan, "fresh"), "fresh(data)");
  EXPECT_EQ(explained(plan, "full"), "full(refresh)");
  EXPECT_EQ(explained(plan, "reused_reader"), "reused_reader");
  EXPECT_EQ(explained(plan, "root"), "root");
  EXPECT_EQ(explained(plan, "src"), "none");
  EXPECT_EQ(explained(plan, "missing"), "none");
}

TEST(Explain, ADiamondExpandsTheSharedGrandparentOnce) {
  state::ExecutionPlan plan;
  plan.entries = {
      plan_entry("grand", PlanAction::Build, ReasonCode::CodeChanged),
      plan_entry("left", PlanAction::Build, ReasonCode::UpstreamCodeChanged, {"grand"}),
      plan_entry("right", PlanAction::Build, ReasonCode::UpstreamCodeChanged, {"grand"}),
      plan_entry("child", PlanAction::Build, ReasonCode::UpstreamCodeChanged, {"left", "right"}),
  };
  // Causes keep the order of depends_on, so "left" is walked first and holds the expanded "grand",
  // while the one under "right" gets the star.
  EXPECT_EQ(explained(plan, "child"), "child(left(grand), right(grand*))");
  const explain::Explanation explanation = *explain::explain(plan, "child");
  // A repeated node still carries its whole plan entry, so a reader can see its reason without
  // looking up the first occurrence.
  EXPECT_EQ(explanation.causes[1].causes[0].entry, plan.entries[0]);
  EXPECT_TRUE(explanation.causes[1].causes[0].causes.empty());
}

TEST(Explain, ACycleEndsAtTheRepeatedNode) {
  state::ExecutionPlan plan;
  // Each node names the other as its cause, so the walk would never end if a node already met were
  // expanded again.
  plan.entries = {
      plan_entry("a", PlanAction::Build, ReasonCode::UpstreamCodeChanged, {"b"}),
      plan_entry("b", PlanAction::Build, ReasonCode::UpstreamCodeChanged, {"a"}),
  };
  EXPECT_EQ(explained(plan, "a"), "a(b(a*))");
}

TEST(Explain, ALongChainIsExplainedWithoutRecursion) {
  constexpr int k_length = 20000;
  state::ExecutionPlan plan;
  plan.entries.push_back(plan_entry("n0", PlanAction::Build, ReasonCode::CodeChanged));
  for (int at = 1; at < k_length; ++at) {
    plan.entries.push_back(plan_entry("n" + std::to_string(at), PlanAction::Build, ReasonCode::UpstreamCodeChanged,
                                 {"n" + std::to_string(at - 1)}));
  }
  // Asking for the last node makes every entry part of the answer, each one a level deeper than
  // its reader.
  std::optional<explain::Explanation> explanation = explain::explain(plan, "n" + std::to_string(k_length - 1));
  // This has to be an ASSERT, because the lines after it dereference the optional.
  ASSERT_TRUE(explanation);
  // The count starts at 1 for the root and grows by one for each step down, so 19,999 steps give
  // 20,000.
  int depth = 1;
  for (const explain::Explanation* at = &*explanation; !at->causes.empty(); at = &at->causes.front()) ++depth;
  EXPECT_EQ(depth, k_length);
  // Taken apart from the top so that the destructors don't recurse either.
  while (!explanation->causes.empty()) {
    // The first cause is moved into a local before the root is overwritten, because it lives
    // inside the root's own vector.
    explain::Explanation next = std::move(explanation->causes.front());
    *explanation = std::move(next);
  }
}

}  // namespace
