/*
 * Checks the planner's decisions: which nodes are built or reused, the code and message given for
 * that, and the evidence listed. A case sets up a project and the snapshot of an earlier run r1,
 * mostly through Chain, changes a detail or an option and compares the plan as text. Decisions go
 * from parent to child, so a change at a shows up at b too, with a reason that depends on why a is
 * built. The time is passed in as a value, so results don't depend on the clock. reuse_candidates
 * is checked against the same cases.
 */
#include <nuv_state/planner.hpp>

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;
using nuv_core::freshness::FreshDataFrom;
using nuv_core::freshness::FreshnessPolicy;
using nuv_core::freshness::UnappliedSetting;

// 2026-01-01T00:00:00Z; builds are recorded ten minutes before, sources read five minutes before.
constexpr std::int64_t k_now = 1767225600;
// 23:50:00 UTC on the day before k_now; messages about lag quote it. k_read is 23:55:00, later
// than the builds, which makes the usual reading of a source usable evidence.
const state::Timestamp k_built = at(k_now - 600);
const state::Timestamp k_read = at(k_now - 300);

// states[i] is stored under the id of nodes[i], so both lists must be in the same order. nodes may
// be longer, which leaves the rest without a state; it must not be shorter, as the index isn't
// checked.
state::StateSnapshot snapshot_of(std::vector<state::NodeState> states, const std::vector<Node>& nodes) {
  state::StateSnapshot snapshot;
  snapshot.run_id = "r1";
  for (std::size_t at_node = 0; at_node < states.size(); ++at_node) {
    snapshot.nodes.emplace(nodes[at_node].id, std::move(states[at_node]));
  }
  return snapshot;
}

Node with(Node node, auto&& change) {
  change(node);
  return node;
}

// The usual project: `a` reads the source `s`, `b` reads `a`; both recorded by run r1, `a` with
// the version `v1` of `s` and `b` with the build r1 of `a`.
struct Chain {
  Source s = source("s", semantic("v1"), k_read);
  Node a = model("a", {"s"});
  Node b = model("b", {"a"});
  std::optional<state::DataVersion> recorded_version = semantic("v1");
  // The run of a whose data b read. When it equals the run recorded for a, b can be reused; r0
  // means a was rebuilt since, an empty map means the run is unknown, and both make b build.
  std::map<std::string, std::string, std::less<>> b_parents = {{"a", "r1"}};
  state::Fingerprint recorded_a = print("a");  // what a was built from

  [[nodiscard]] Project project() const { return Project{{a, b}, {s}}; }
  [[nodiscard]] state::StateSnapshot snapshot() const {
    state::StateSnapshot made = snapshot_of(
        {built(a, "r1", k_built, {{"s", recorded_version}}), built(b, "r1", k_built, {}, b_parents)}, {a, b});
    // Keeps what run r1 built apart from the node as it is now. A case can then edit
    // a.fingerprint, even to an error, and the snapshot still holds print("a") for the comparison;
    // a case that edits recorded_a changes the past instead.
    made.nodes.at("a").fingerprint = recorded_a;
    return made;
  }
};

// Starts from the chain in which both nodes are reused, so whatever differs from that in a case
// comes from its change, its options or its time.
Chain chain(auto&& change) {
  Chain made;
  change(made);
  return made;
}

struct PlanCase {
  std::string_view name;
  Project project;
  std::optional<state::StateSnapshot> snapshot;
  std::string want;
  planner::PlanOptions options = {};
  std::optional<IdSet> selected = std::nullopt;  // every node when absent
  std::int64_t now = k_now;
};

PlanCase chain_case(std::string_view name, const Chain& made, std::string want, planner::PlanOptions options = {},
                    std::int64_t now = k_now) {
  return PlanCase{name, made.project(), made.snapshot(), std::move(want), options, std::nullopt, now};
}

const std::string k_unchanged_a = R"({"node":"a","action":"reuse","code":"unchanged","message":"code and inputs unchanged since run r1"})";
const std::string k_unchanged_b = R"({"node":"b","action":"reuse","code":"unchanged","message":"code and inputs unchanged since run r1"})";
// What b becomes when a is built for a reason other than changed code or a full refresh: a will
// hold data that b hasn't read. When the code of a changed, the reason is upstream_code_changed
// instead.
const std::string k_b_new_data = R"({"node":"b","action":"build","code":"new_upstream_data","message":"new upstream data in a"})";

std::vector<PlanCase> decision_cases() {
  // The source moves from v1 to v2 and a tolerates lag seconds. The due time is the build plus the
  // lag: 23:50:00 plus 3600 s is 00:50:00, which is k_now + 3000, and at exactly that second the
  // node is built. While a waits it is reused, so b sees nothing new and is unchanged. The largest
  // 64-bit lag can't be added to a time without overflow; it must come out as never due, not as a
  // time in the past.
  const auto lagging = [](std::uint64_t lag) {
    return chain([&](Chain& c) {
      c.s.version = semantic("v2");
      c.a.policy.lag_tolerance_secs = lag;
    });
  };
  // seed and lonely both lack inputs. For a model that means the planner can't tell when its data
  // changes, so it is built; with the seed flag the same lack doesn't matter and the node is
  // reused.
  const Node seed = with(model("seed", {}), [](Node& node) { node.seed = true; });
  const Node lonely = model("lonely", {});
  const Source fresh = source("s1", semantic("v2"), k_read);
  const Source quiet = source("s2", semantic("v1"), k_read);
  const Node reads_fresh = model("a", {"s1"});
  const Node reads_quiet = model("b", {"s2"});
  // a gets new data from s1 while s2 leaves b as it was. One new parent of two is too few for
  // FreshDataFrom::All, so c is reused with quorum_not_met.
  const Node waits_for_all = with(model("c", {"a", "b"}), [](Node& node) {
    node.policy.require_fresh_data_from = FreshDataFrom::All;
  });
  // Has two reasons to be built, an unknown parent and a policy setting that can't be honoured;
  // the unknown parent is the one reported.
  const Node blocked = with(model("a", {"ghost"}), [](Node& node) { node.policy.unknown = {"state.foo"}; });
  const Node policy_blocked = with(model("a", {"s"}), [](Node& node) {
    node.policy.unknown = {"state.foo"};
    // The third field decides whether an unapplied setting blocks reuse: build_after with true is
    // named in the message after the unknown state.foo, loaded_at with false is left out.
    node.policy.unapplied = {UnappliedSetting{"build_after", "1h", true, "not here"},
                             UnappliedSetting{"loaded_at", "x", false, "ignored"}};
  });
  const Source s = source("s", semantic("v1"), k_read);
  const state::NodeState recorded_a = built(model("a", {"s"}), "r1", k_built, {{"s", semantic("v1")}});

  std::vector<PlanCase> cases = {
      {"no snapshot: everything never built",
       Chain().project(),
       std::nullopt,
       R"([{"node":"a","action":"build","code":"never_built","message":"no successful build recorded by NUV"},)"
       R"({"node":"b","action":"build","code":"never_built","message":"no successful build recorded by NUV"}])"},
      chain_case("unchanged code and data", Chain(), "[" + k_unchanged_a + "," + k_unchanged_b + "]"),
      chain_case("a source read at the moment of the build", chain([](Chain& c) { c.s.observed_at = k_built; }),
                 R"([{"node":"a","action":"build","code":"missing_data_evidence","message":"no usable evidence of the )"
                 R"(data in s (its version was measured before the last build); measure source freshness before )"
                 R"(planning"},)" + k_b_new_data + "]"),
      chain_case("a source read by the planning command in the second the build ended",
                 chain([](Chain& c) { c.s.observed_at = k_built; }), "[" + k_unchanged_a + "," + k_unchanged_b + "]",
                 {.measured_after_builds = true}),
      chain_case("new data read by the planning command in the second the build ended",
                 chain([](Chain& c) {
                   // The reading falls in the same second as the end of the build, so timestamps
                   // can't tell which came first. measured_after_builds settles it: with it the
                   // reading counts and v2 is new data, without it the version is no usable
                   // evidence. A reading one second earlier, at k_now - 601, isn't rescued by the
                   // option.
                   c.s.observed_at = k_built;
                   c.s.version = semantic("v2");
                 }),
                 R"([{"node":"a","action":"build","code":"new_upstream_data","message":"new upstream data in s"},)" +
                     k_b_new_data + "]",
                 {.measured_after_builds = true}),
      chain_case("a source read by the planning command a second before the build",
                 chain([](Chain& c) { c.s.observed_at = at(k_now - 601); }),
                 R"([{"node":"a","action":"build","code":"missing_data_evidence","message":"no usable evidence of the )"
                 R"(data in s (its version was measured before the last build); measure source freshness before )"
                 R"(planning"},)" + k_b_new_data + "]",
                 {.measured_after_builds = true}),
      chain_case("a proxy version that differs is no evidence",
                 chain([](Chain& c) {
                   // A proxy version can't show that data is new: v1 and v2 differ and the result
                   // is still missing_data_evidence, not new_upstream_data. a is built either way,
                   // but the reason must not claim more than is known.
                   c.s.version = state::DataVersion{"v2", state::Exactness::Proxy, "probe"};
                   c.recorded_version = state::DataVersion{"v1", state::Exactness::Proxy, "probe"};
                 }),
                 R"([{"node":"a","action":"build","code":"missing_data_evidence","message":"no usable evidence of the )"
                 R"(data in s; measure source freshness before planning"},)" + k_b_new_data + "]"),
      chain_case("a source without a version now", chain([](Chain& c) { c.s.version.reset(); }),
                 R"([{"node":"a","action":"build","code":"missing_data_evidence","message":"no usable evidence of the )"
                 R"(data in s; measure source freshness before planning"},)" + k_b_new_data + "]"),
      chain_case("a build recorded without the version", chain([](Chain& c) { c.recorded_version.reset(); }),
                 R"([{"node":"a","action":"build","code":"missing_data_evidence","message":"no usable evidence of the )"
                 R"(data in s; measure source freshness before planning"},)" + k_b_new_data + "]"),
      chain_case("the same value from another reading is new data",
                 chain([](Chain& c) { c.s.version = semantic("v1", "probe"); }),
                 R"([{"node":"a","action":"build","code":"new_upstream_data","message":"new upstream data in s"},)" +
                     k_b_new_data + "]"),
      chain_case("a missing table upstream is new data for its readers",
                 chain([](Chain& c) { c.a.relation = relation::Missing{}; }),
                 R"([{"node":"a","action":"build","code":"relation_missing","message":"its table isn't in the warehouse"},)" +
                     k_b_new_data + "]"),
      chain_case("which build of a reused parent was read is unknown", chain([](Chain& c) { c.b_parents.clear(); }),
                 "[" + k_unchanged_a +
                     R"(,{"node":"b","action":"build","code":"missing_data_evidence","message":"no usable evidence of )"
                     R"(the data in a (which of its builds this node read is unknown); measure source freshness )"
                     R"(before planning"}])"),
      chain_case("a reused parent rebuilt since", chain([](Chain& c) { c.b_parents = {{"a", "r0"}}; }),
                 "[" + k_unchanged_a + "," + k_b_new_data + "]"),
      chain_case("new data within the lag tolerance", lagging(3600),
                 R"([{"node":"a","action":"reuse","code":"within_lag_tolerance","message":"new data in s, but it was )"
                 R"(built at 2025-12-31T23:50:00Z and tolerates 1h of lag: due at 2026-01-01T00:50:00Z"},)" +
                     k_unchanged_b + "]"),
      chain_case("new data at exactly the due time", lagging(3600),
                 R"([{"node":"a","action":"build","code":"new_upstream_data","message":"new upstream data in s"},)" +
                     k_b_new_data + "]",
                 {}, k_now + 3000),
      chain_case("no lag tolerance", lagging(0),
                 R"([{"node":"a","action":"build","code":"new_upstream_data","message":"new upstream data in s"},)" +
                     k_b_new_data + "]"),
      chain_case("a lag beyond every time is never due", lagging(std::numeric_limits<std::uint64_t>::max()),
                 R"([{"node":"a","action":"reuse","code":"within_lag_tolerance","message":"new data in s, but it was )"
                 R"(built at 2025-12-31T23:50:00Z and tolerates 30500568904943w7h15s of lag: never due"},)" +
                     k_unchanged_b + "]"),
      {"a policy of all parents waits for the quorum",
       Project{{reads_fresh, reads_quiet, waits_for_all}, {fresh, quiet}},
       snapshot_of({built(reads_fresh, "r1", k_built, {{"s1", semantic("v1")}}),
                    built(reads_quiet, "r1", k_built, {{"s2", semantic("v1")}}),
                    built(waits_for_all, "r1", k_built, {}, {{"a", "r1"}, {"b", "r1"}})},
                   {reads_fresh, reads_quiet, waits_for_all}),
       R"([{"node":"a","action":"build","code":"new_upstream_data","message":"new upstream data in s1"},)"
       R"({"node":"b","action":"reuse","code":"unchanged","message":"code and inputs unchanged since run r1"},)"
       R"({"node":"c","action":"reuse","code":"quorum_not_met","message":"new data in a, but the policy waits for )"
       R"(all parents; no new data yet in b"}])"},
      {"a seed without inputs is reused, a model without inputs is not",
       Project{{seed, lonely}, {}},
       snapshot_of({built(seed, "r1", k_built), built(lonely, "r1", k_built)}, {seed, lonely}),
       R"([{"node":"lonely","action":"build","code":"missing_data_evidence","message":"declares no inputs, so NUV )"
       R"(can't tell when the data it reads changes"},)"
       R"({"node":"seed","action":"reuse","code":"unchanged","message":"code and inputs unchanged since run r1"}])"},
      {"an unknown dependency outranks a blocking policy",
       Project{{blocked}, {}},
       snapshot_of({built(blocked, "r1", k_built)}, {blocked}),
       R"([{"node":"a","action":"build","code":"unknown_dependency","message":"depends on ghost, which NUV doesn't know"}])"},
      {"a policy with settings it can't honour",
       Project{{policy_blocked}, {s}},
       snapshot_of({recorded_a}, {policy_blocked}),
       R"([{"node":"a","action":"build","code":"policy_blocks_reuse","message":"never reused: NUV can't honour )"
       R"(state.foo, build_after"}])"},
      chain_case("upstream code outranks an unknown dependency",
                 chain([](Chain& c) {
                   c.a.fingerprint = print("a edited");
                   // ghost comes first in the list, so the result shows that the rank of the
                   // reason decides and not the order of the parents.
                   c.b.depends_on = {"ghost", "a"};
                 }),
                 R"([{"node":"a","action":"build","code":"code_changed","message":"code changed since run r1: sql",)"
                 R"("changed":["sql"]},{"node":"b","action":"build","code":"upstream_code_changed","message":)"
                 R"("upstream code changed: a will be rebuilt"}])"),
      chain_case("upstream code outranks missing evidence",
                 chain([](Chain& c) {
                   c.a.fingerprint = print("a edited");
                   c.b.depends_on = {"s", "a"};
                   // Leaves b with a source that has no version now, which would otherwise give
                   // missing_data_evidence. The changed code of a outranks it.
                   c.s.version.reset();
                 }),
                 R"([{"node":"a","action":"build","code":"code_changed","message":"code changed since run r1: sql",)"
                 R"("changed":["sql"]},{"node":"b","action":"build","code":"upstream_code_changed","message":)"
                 R"("upstream code changed: a will be rebuilt"}])"),
      chain_case("a new fingerprint scheme can't be compared",
                 chain([](Chain& c) {
                   // Of the three parts the scheme is the one that matters: when it differs from
                   // the recorded state, differing digests say nothing about the code. The message
                   // says so, the three parts are still listed as changed, in sorted order, and b
                   // is treated as after a real code change.
                   c.a.fingerprint = state::Fingerprint::from_digests({{"scheme", "2"}, {"sql", "x"}, {"config", "c"}});
                 }),
                 R"([{"node":"a","action":"build","code":"code_changed","message":"NUV fingerprints code )"
                 R"(differently since run r1, so it can't be compared: built once","changed":["config","scheme",)"
                 R"("sql"]},{"node":"b","action":"build","code":"upstream_code_changed","message":"upstream code )"
                 R"(changed: a will be rebuilt"}])"),
      chain_case("an incomplete fingerprint is rebuilt with its text; its reader reads new data",
                 chain([](Chain& c) {
                   // A fingerprint is either a value or an error text, and the text becomes the
                   // message. It isn't known that the code changed, so b gets new data as its
                   // reason and not upstream_code_changed.
                   c.a.fingerprint = std::unexpected(std::string("it calls macro `m`, which the artifacts don't include"));
                 }),
                 R"([{"node":"a","action":"build","code":"code_evidence_incomplete","message":"it calls macro `m`, )"
                 R"(which the artifacts don't include"},)" + k_b_new_data + "]"),
      {"tests that failed in the last run build it again; its readers read new data",
       Chain().project(),
       [] {
         state::StateSnapshot marked = Chain().snapshot();
         // Chain has no member for this mark, so the snapshot is made by a lambda called on the
         // spot. r2 differs from r1, the run of the build, and the message must name r2.
         marked.nodes.at("a").checks_failed_in = "r2";
         return marked;
       }(),
       R"([{"node":"a","action":"build","code":"checks_failed","message":"its tests failed in run r2: built and )"
       R"(tested again"},)" + k_b_new_data + "]",
       {},
       std::nullopt,
       k_now},
      chain_case("a missing table is said before a change of code",
                 chain([](Chain& c) {
                   c.a.fingerprint = print("a", "a without its table");
                   // b has no checked relation although relations_checked is set, yet its reason
                   // is the new data of a and not relation_unverified.
                   c.a.relation = relation::Missing{};
                 }),
                 R"([{"node":"a","action":"build","code":"relation_missing","message":"its table isn't in the )"
                 R"(warehouse"},)" + k_b_new_data + "]",
                 {.relations_checked = true}),
      chain_case("only formatting changed",
                 chain([](Chain& c) {
                   // Both prints share the first argument and differ in the second, the one that
                   // tells formatting apart. The planner then reuses a and adds a note. recorded_a
                   // needs a second argument too: without it there is nothing to compare and the
                   // note is dropped, as in the next case.
                   c.a.fingerprint = print("a", "a with a comment");
                   c.recorded_a = print("a", "a");
                 }),
                 R"([{"node":"a","action":"reuse","code":"unchanged","message":"code and inputs unchanged since run )"
                 R"(r1; only formatting changed (sql): comments or whitespace"},)" + k_unchanged_b + "]"),
      chain_case("no cosmetic digest recorded: no formatting note",
                 chain([](Chain& c) { c.a.fingerprint = print("a", "a with a comment"); }),
                 "[" + k_unchanged_a + "," + k_unchanged_b + "]"),
      {"target changed: only never-built nodes change their reason",
       Project{{Chain().a, model("b2", {"a"})}, {Chain().s}},
       Chain().snapshot(),
       "[" + k_unchanged_a +
           R"(,{"node":"b2","action":"build","code":"target_changed","message":"NUV's state for this )"
           R"(environment was built in another target, so nothing in it is reused"}])",
       {.target_changed = true}},
      chain_case("relations checked: one not checked is unverified", Chain(),
                 R"([{"node":"a","action":"build","code":"relation_unverified","message":"couldn't check that its )"
                 R"(table is still in the warehouse: it wasn't checked"},)" + k_b_new_data + "]",
                 {.relations_checked = true}),
      chain_case("a relation that couldn't be checked",
                 chain([](Chain& c) {
                   c.a.relation = relation::Unverified{"dbt exited with 2"};
                   c.b.relation = relation::Exists{"table"};
                 }),
                 R"([{"node":"a","action":"build","code":"relation_unverified","message":"couldn't check that its )"
                 R"(table is still in the warehouse: dbt exited with 2"},)" + k_b_new_data + "]"),
  };
  // A reused build whose tests are due, when some of them run only with a build of it.
  const auto tests_of_a = [](bool need_build) {
    return chain([&](Chain& c) {
      // The snapshot has no test record, so this digest makes the tests of a due.
      // checks_need_build says that some of them run only during a build: reuse would leave them
      // out, so a is built with not_tested. When it is false they can run on the reused build.
      c.a.checks = "checks-a";
      c.a.checks_need_build = need_build;
    });
  };
  const std::string a_unit_tested = R"([{"node":"a","action":"build","code":"not_tested","message":"its build of run )"
                                    R"(r1 hasn't been tested, and some of them run only when dbt builds it: built and )"
                                    R"(tested"},)" + k_b_new_data + "]";
  cases.push_back(chain_case("due unit tests build the node", tests_of_a(true), a_unit_tested));
  cases.push_back(chain_case("due unit tests in a run without tests", tests_of_a(true),
                             "[" + k_unchanged_a + "," + k_unchanged_b + "]", {.without_tests = true}));
  cases.push_back(chain_case("due data tests run on the reused build", tests_of_a(false),
                             "[" + k_unchanged_a + "," + k_unchanged_b + "]"));
  PlanCase tested = chain_case("unit tests that passed", tests_of_a(true), "[" + k_unchanged_a + "," + k_unchanged_b + "]");
  // The record carries the digest the node has now, checks-a, so its tests aren't due and a can be
  // reused.
  tested.snapshot->nodes.at("a").tested = state::TestRecord{"r1", k_built, "checks-a"};
  cases.push_back(std::move(tested));
  return cases;
}

TEST(PlanWith, DecisionsByCase) {
  for (const PlanCase& c : decision_cases()) {
    SCOPED_TRACE(c.name);
    const IdSet selected = c.selected.value_or(all_of(c.project));
    auto plan = planner::plan_with(c.project, state::SnapshotId{7}, c.snapshot ? &*c.snapshot : nullptr, selected,
                                   at(c.now), c.options);
    EXPECT_EQ(plan_text(plan), c.want);

    // The reuse check decides as a plan of every node with no relation checked would.
    Project unchecked = c.project;
    for (Node& node : unchecked.nodes) node.relation = relation::NotChecked{};
    // relations_checked is left out too: with it, nodes marked NotChecked would be built as
    // relation_unverified and the list would come out too short.
    auto full = planner::plan_with(unchecked, state::SnapshotId{7}, c.snapshot ? &*c.snapshot : nullptr,
                                   all_of(unchecked), at(c.now),
                                   {.target_changed = c.options.target_changed,
                                    .measured_after_builds = c.options.measured_after_builds,
                                    .without_tests = c.options.without_tests});
    ASSERT_TRUE(full);
    std::vector<std::string> reused;
    for (const state::PlanEntry& entry : full->entries) {
      if (entry.action == state::PlanAction::Reuse) reused.push_back(entry.node);
    }
    // Gets the project with its relations and the full options, so equality shows that neither
    // changes the outcome. The order counts as well: entries come in planning order, and so must
    // the candidates.
    EXPECT_EQ(planner::reuse_candidates(c.project, state::SnapshotId{7}, c.snapshot ? &*c.snapshot : nullptr, at(c.now),
                                        c.options),
              reused);
  }
}

TEST(PlanWith, FullRefreshOnlyForSelectedEligibleNodes) {
  Chain made;
  made.a.full_refresh = true;
  // c could be fully refreshed but isn't selected, so the request doesn't reach it. Its child d is
  // selected and shows the effect: if c were refreshed, d would get upstream_full_refresh, as b
  // does, instead of being reused.
  Node c = with(model("c", {"s"}), [](Node& node) { node.full_refresh = true; });
  Node d = model("d", {"c"});
  Project project{{made.a, made.b, c, d}, {made.s}};
  state::StateSnapshot snapshot = made.snapshot();
  // made.snapshot() records a and b. Without these two states c and d would count as never built,
  // and d couldn't show that it is reused.
  snapshot.nodes.emplace("c", built(c, "r1", k_built, {{"s", semantic("v1")}}));
  snapshot.nodes.emplace("d", built(d, "r1", k_built, {}, {{"c", "r1"}}));

  auto plan = planner::plan_with(project, state::SnapshotId{7}, &snapshot, IdSet{"a", "b", "d"}, at(k_now),
                                 {.full_refresh = true});
  ASSERT_TRUE(plan);
  EXPECT_EQ(decisions(*plan),
            R"([{"node":"a","action":"build","code":"full_refresh_requested","message":"full refresh requested: )"
            R"(rebuilt from scratch"},{"node":"b","action":"build","code":"upstream_full_refresh","message":)"
            R"("upstream full refresh: a will be rebuilt from scratch"},{"node":"d","action":"reuse","code":)"
            R"("unchanged","message":"code and inputs unchanged since run r1"}])")
      << "the unselected c is decided as usual (reused) and neither listed nor fully refreshed";
  EXPECT_EQ(evidence_of(*plan, "a"), "[]");
}

TEST(PlanWith, TargetChangedOnAnEmptiedBase) {
  Chain made;
  made.a.full_refresh = true;
  state::StateSnapshot head = made.snapshot();
  head.target = state::TargetIdentity{"dev"};
  const state::StateSnapshot base = emptied_base(head);
  // As in the test above, b has a fully refreshed parent, but here it says target_changed, so that
  // reason outranks upstream_full_refresh. The request on a itself outranks target_changed.
  // based_on must still name snapshot 7, though nothing in it is reused.
  auto plan = planner::plan_with(made.project(), state::SnapshotId{7}, &base, IdSet{"a", "b"}, at(k_now),
                                 {.full_refresh = true, .target_changed = true});
  ASSERT_TRUE(plan);
  EXPECT_EQ(decisions(*plan),
            R"([{"node":"a","action":"build","code":"full_refresh_requested","message":"full refresh requested: )"
            R"(rebuilt from scratch"},{"node":"b","action":"build","code":"target_changed","message":"NUV's state )"
            R"(for this environment was built in another target, so nothing in it is reused"}])");
  EXPECT_EQ(plan->based_on, state::SnapshotId{7});
  EXPECT_EQ(evidence_of(*plan, "b"), "[]");
}

TEST(PlanWith, EvidenceInTheOrderItWasGathered) {
  Chain made;
  made.s.evidence = {{"source_version_strategy", "s", "source_freshness", state::Exactness::Semantic}};
  // Gives the two nodes different relation evidence: missing with exactness exact for b, null with
  // none for the unchecked a. It is listed last, though for b it is what decides the action.
  made.b.relation = relation::Missing{};
  const state::StateSnapshot snapshot = made.snapshot();
  auto plan = planner::plan_with(made.project(), state::SnapshotId{7}, &snapshot, IdSet{"a", "b"}, at(k_now), {});
  ASSERT_TRUE(plan);
  const std::string digest_a = print("a").digest;
  const std::string digest_b = print("b").digest;
  EXPECT_EQ(evidence_of(*plan, "a"),
            R"([{"kind":"fingerprint","subject":"a","value":")" + digest_a +
                R"(","exactness":"exact"},{"kind":"source_data_version","subject":"s","value":"v1","exactness":)"
                R"("semantic"},{"kind":"source_version_strategy","subject":"s","value":"source_freshness",)"
                R"("exactness":"semantic"},{"kind":"relation_exists","subject":"a","value":null,"exactness":"none"}])");
  EXPECT_EQ(evidence_of(*plan, "b"),
            R"([{"kind":"fingerprint","subject":"b","value":")" + digest_b +
                R"(","exactness":"exact"},{"kind":"parent_decision","subject":"a","value":"reuse: unchanged",)"
                R"("exactness":"exact"},{"kind":"relation_exists","subject":"b","value":"missing","exactness":)"
                R"("exact"}])")
      << "the relation check keeps the evidence gathered before it";
}

TEST(PlanWith, EntryFieldsAndAnUnselectedUpstream) {
  Chain made;
  // a isn't selected but is still decided, since b depends on it: its changed code is the reason b
  // is built, even though a has no entry of its own.
  made.a.fingerprint = print("a edited");
  made.a.policy.lag_tolerance_secs = 60;
  const state::StateSnapshot snapshot = made.snapshot();
  auto plan = planner::plan_with(made.project(), state::SnapshotId{7}, &snapshot, IdSet{"b"}, at(k_now), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->based_on, state::SnapshotId{7});
  EXPECT_EQ(plan->created_at, at(k_now));
  EXPECT_EQ(plan->schema_version, (nuv_core::SchemaVersion{1, 2}));
  ASSERT_EQ(plan->entries.size(), 1u) << "only the selected node has an entry";
  const state::PlanEntry& entry = plan->entries.front();
  EXPECT_EQ(decisions(*plan), R"([{"node":"b","action":"build","code":"upstream_code_changed","message":"upstream )"
                              R"(code changed: a will be rebuilt"}])");
  // The depth is the layer in the whole project, not among the selected nodes, where b would be 0.
  EXPECT_EQ(entry.depth, 1u);
  EXPECT_EQ(entry.kind, "model");
  EXPECT_EQ(entry.depends_on, std::vector<std::string>{"a"});
  // Both digests are those of b itself. They are equal and no component changed, because the
  // change lies in a.
  EXPECT_EQ(entry.before, print("b").digest);
  EXPECT_EQ(entry.after, print("b").digest);
  EXPECT_TRUE(entry.changed_components.empty());

  // Without a snapshot the plan has no base, so based_on is empty even though an id is passed, and
  // before is empty too.
  auto first = planner::plan_with(made.project(), state::SnapshotId{7}, nullptr, IdSet{"a"}, at(k_now), {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->based_on, std::nullopt);
  EXPECT_EQ(first->entries.front().before, std::nullopt);
  EXPECT_EQ(first->entries.front().policy.lag_tolerance_secs, 60u);
}

TEST(ReuseCandidates, IgnoresStoredRelationsAndFullRefresh) {
  Chain made;
  // In a full plan the missing table, or the full refresh requested below, would make a build.
  // Candidates are decided as if neither were there, so a stays in the list, and b with it.
  made.a.relation = relation::Missing{};
  made.a.full_refresh = true;
  // The unknown parent ghost rules c out although the snapshot records a build of it, so the list
  // isn't simply what was recorded.
  Node c = model("c", {"ghost"});
  Project project{{made.a, made.b, c}, {made.s}};
  state::StateSnapshot snapshot = made.snapshot();
  snapshot.nodes.emplace("c", built(c, "r1", k_built));
  auto ids = planner::reuse_candidates(project, state::SnapshotId{7}, &snapshot, at(k_now),
                                       {.full_refresh = true, .relations_checked = true});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));

  auto changed = planner::reuse_candidates(project, state::SnapshotId{7}, &snapshot, at(k_now), {.target_changed = true});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (std::vector<std::string>{"a", "b"})) << "nodes the snapshot holds are decided as usual";

  // The duplicate id can't be ordered, and reuse_candidates hands the error on instead of
  // returning an empty list.
  Project twice{{made.a, made.a}, {}};
  auto failed = planner::reuse_candidates(twice, state::SnapshotId{7}, nullptr, at(k_now), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(planner::to_string(failed.error()), "node `a` is defined twice");
}

}  // namespace
