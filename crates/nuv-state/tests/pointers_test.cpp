/*
 * Checks how each candidate node is pointed either at its relation in this target or upstream, and
 * with which reason, message and evidence. The helpers build a fingerprint, a one-node project and
 * a recorded snapshot, which the tests pass to choose_pointers together with the current target
 * and optional relation results. The first test takes one case for each way a decision can end,
 * and the next two follow recorded parents back to data that failed its tests. The last covers
 * ordering and repeated candidates. Most cases also call defer_candidates, which must agree with
 * the choice although it gets no relation results.
 */
#include <nuv_state/defer/pointers.hpp>

#include "project_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;
using defer::Candidate;

// Each component is hashed separately, so a comparison can name the one that differs, such as sql
// or relation. A null relation leaves that component out altogether, while a given one is added
// whatever its text. A fingerprint with the component and one without it therefore count as
// differing in relation.
state::Fingerprint code(std::string_view sql, std::optional<std::string_view> relation) {
  state::DigestMap components{{"sql", state::sha256_hex(sql)}};
  if (relation) components.emplace("relation", state::sha256_hex(*relation));
  return state::Fingerprint::from_digests(std::move(components));
}

// The target that the tests pass as the current one. A recorded target that differs in database or
// location digest alone already gives target_changed, even when both print as the same text in the
// message.
const state::TargetIdentity k_dev = state::TargetIdentity{"dev"}.with_kind("sqlite").with_database("main");

Node deferred(std::string id, state::Fingerprint fingerprint) {
  Node node = model(std::move(id));
  node.fingerprint = std::move(fingerprint);
  return node;
}

std::string choice_json(const defer::PointerChoice& choice) {
  nuv_core::json::Writer out;
  defer::write_json(out, choice);
  return out.take();
}

// One row of the decision table: the inputs to choose_pointers and the exact JSON wanted. The
// defaults describe a deferrable candidate with no relation results, so a row spells out the last
// two fields only where it departs from that.
struct PointerCase {
  std::string_view name;
  Node node;  // the project's one node; the candidate is always `m`
  std::optional<state::StateSnapshot> snapshot;
  std::string want;
  bool deferrable = true;
  // Not owned: it points at a RelationChecks local to the test, which has to outlive the table.
  // Null means that no check was run, which gives another message than a check that ran and left
  // the node out.
  const defer::RelationChecks* checks = nullptr;
};

// The fingerprint holds an error instead of a value. Its text is expected again in both the
// message and the evidence, there with exactness none.
Node unprinted() {
  Node node = model("m");
  node.fingerprint = std::unexpected(std::string("dbt recorded no config for it"));
  return node;
}

// The state is always filed under m, so a project whose node has another id doesn't match it. A
// null target stands for a snapshot that doesn't say where it was built, which must give
// target_unknown even though the code matches.
state::StateSnapshot recorded(std::optional<state::TargetIdentity> target, state::Fingerprint fingerprint) {
  state::StateSnapshot snapshot;
  snapshot.target = std::move(target);
  state::NodeState built_state;
  built_state.fingerprint = std::move(fingerprint);
  built_state.run_id = "r1";
  built_state.built_at = at(100);
  snapshot.nodes.emplace("m", std::move(built_state));
  return snapshot;
}

// Built again in run r2, whose tests of it failed: its relation holds r2's data.
state::StateSnapshot failed_tests(state::StateSnapshot snapshot) {
  // Only the failure mark is set; run_id stays r1. The two runs differ, so the expected message
  // shows that r2 is taken from the mark and not from the recorded build.
  snapshot.nodes.at("m").checks_failed_in = "r2";
  return snapshot;
}

// The inputs of a row often satisfy more than one step, which is what shows their order. The row
// that isn't a table or view also has no snapshot, yet wants not_deferrable. The row outside the
// project has a recorded m, yet wants not_in_project. The row with failed tests is given a
// relation that exists, yet still goes upstream.
TEST(ChoosePointers, FirstStepThatAppliesDecides) {
  const state::Fingerprint here = code("select 1", "main.m");
  const defer::RelationChecks exists{{"m", relation::Exists{}}};
  const defer::RelationChecks noted{{"m", relation::Exists{"table"}}};
  const defer::RelationChecks missing{{"m", relation::Missing{}}};
  const defer::RelationChecks unverified{{"m", relation::Unverified{"dbt exited with 2"}}};
  // Results that mention only another node must be treated like an explicit NotChecked for m: both
  // rows want the message that the check didn't report on it.
  const defer::RelationChecks silent{{"other", relation::Exists{}}};
  const defer::RelationChecks not_checked{{"m", relation::NotChecked{}}};
  // Shared by the rows that get as far as comparing fingerprints; earlier outcomes carry no run or
  // time. It matches what recorded() stores: run r1 and at(100), which is 100 seconds after the
  // epoch, or 00:01:40. It has no comma at either end, so the text around it must supply them.
  const std::string built = R"("run_id":"r1","built_at":"1970-01-01T00:01:40Z")";
  const PointerCase cases[] = {
      {"not a table or view", deferred("m", here), std::nullopt,
       R"({"node":"m","pointer":"unchanged","reason":"not_deferrable","message":"never deferred to (not a table or )"
       R"j(view the project builds)"})j",
       false},
      {"not in the project", deferred("other", here), recorded(k_dev, here),
       R"({"node":"m","pointer":"upstream","reason":"not_in_project","message":"not built by the project as it is now"})"},
      {"no snapshot", deferred("m", here), std::nullopt,
       R"({"node":"m","pointer":"upstream","reason":"not_built_here","message":"no build of it is recorded here"})"},
      {"no target recorded", deferred("m", here), recorded(std::nullopt, here),
       R"({"node":"m","pointer":"upstream","reason":"target_unknown","message":"the recorded state doesn't say )"
       R"(which target it was built in"})"},
      {"another database", deferred("m", here), recorded(state::TargetIdentity{"dev"}.with_kind("sqlite").with_database("other"), here),
       R"({"node":"m","pointer":"upstream","reason":"target_changed","message":"the recorded state was built in )"
       R"j(target dev (sqlite, other), not dev (sqlite, main)","evidence":[{"kind":"target","subject":"m","value":)j"
       R"j("dev (sqlite, other)","exactness":"exact"}]})j"},
      {"another location digest", deferred("m", here),
       recorded(state::TargetIdentity{"dev"}.with_kind("sqlite").with_database("main").with_location_digest("x"), here),
       R"({"node":"m","pointer":"upstream","reason":"target_changed","message":"the recorded state was built in )"
       R"j(target dev (sqlite, main), not dev (sqlite, main)","evidence":[{"kind":"target","subject":"m","value":)j"
       R"j("dev (sqlite, main)","exactness":"exact"}]})j"},
      {"not built in this target", deferred("m", here), emptied_base(recorded(k_dev, here)),
       R"({"node":"m","pointer":"upstream","reason":"not_built_here","message":"no successful build of it is )"
       R"(recorded in this target"})"},
      {"its tests failed", deferred("m", here), failed_tests(recorded(k_dev, here)),
       R"({"node":"m","pointer":"upstream","reason":"not_built_here","message":"its tests failed in run r2, so its )"
       R"(relation holds data that failed them","evidence":[{"kind":"checks_failed_in","subject":"m","value":"r2",)"
       R"("exactness":"exact"}]})",
       true, &exists},
      {"no fingerprint", unprinted(), recorded(k_dev, here),
       R"({"node":"m","pointer":"upstream","reason":"code_changed_since_build","message":"its code can't be )"
       R"(compared with the recorded build: dbt recorded no config for it",)" + built +
           R"(,"evidence":[{"kind":"fingerprint","subject":"m","value":"dbt recorded no config for it",)"
           R"("exactness":"none"}]})"},
      {"relation changed", deferred("m", code("select 1", "main.m2")), recorded(k_dev, here),
       R"({"node":"m","pointer":"upstream","reason":"relation_changed","message":"it builds into another relation )"
       R"(than the recorded build did",)" + built + R"(,"changed_components":["relation"],"evidence":[{"kind":)"
       R"("fingerprint","subject":"m","value":"relation","exactness":"exact"}]})"},
      {"relation absent on both sides", deferred("m", code("select 1", "")), recorded(k_dev, code("select 1", std::nullopt)),
       R"({"node":"m","pointer":"upstream","reason":"relation_changed","message":"it builds into another relation )"
       R"(than the recorded build did",)" + built + R"(,"changed_components":["relation"],"evidence":[{"kind":)"
       R"("fingerprint","subject":"m","value":"relation","exactness":"exact"}]})"},
      {"code changed", deferred("m", code("select 2", "main.m")), recorded(k_dev, here),
       R"({"node":"m","pointer":"upstream","reason":"code_changed_since_build","message":"its code changed since )"
       R"j(the recorded build (sql)",)j" + built + R"(,"changed_components":["sql"],"evidence":[{"kind":)"
       R"("fingerprint","subject":"m","value":"sql","exactness":"exact"}]})"},
      {"no relation results", deferred("m", here), recorded(k_dev, here),
       R"({"node":"m","pointer":"upstream","reason":"relation_unverified","message":"its relation in this target )"
       R"(wasn't checked",)" + built + R"(,"evidence":[{"kind":"relation_exists","subject":"m","value":"not checked",)"
       R"("exactness":"none"}]})"},
      {"not reported", deferred("m", here), recorded(k_dev, here),
       R"({"node":"m","pointer":"upstream","reason":"relation_unverified","message":"the relation check didn't )"
       R"(report on it",)" + built + R"(,"evidence":[{"kind":"relation_exists","subject":"m","value":"not reported",)"
       R"("exactness":"none"}]})",
       true, &silent},
      {"reported as not checked", deferred("m", here), recorded(k_dev, here),
       R"({"node":"m","pointer":"upstream","reason":"relation_unverified","message":"the relation check didn't )"
       R"(report on it",)" + built + R"(,"evidence":[{"kind":"relation_exists","subject":"m","value":"not reported",)"
       R"("exactness":"none"}]})",
       true, &not_checked},
      {"still there", deferred("m", here), recorded(k_dev, here),
       R"({"node":"m","pointer":"this_target","reason":"built_here","message":"built here by run r1 at )"
       R"(1970-01-01T00:01:40Z, and its relation is still there",)" + built +
           R"(,"evidence":[{"kind":"relation_exists","subject":"m","value":"present","exactness":"exact"}]})",
       true, &exists},
      {"still there, with a note", deferred("m", here), recorded(k_dev, here),
       R"({"node":"m","pointer":"this_target","reason":"built_here","message":"built here by run r1 at )"
       R"(1970-01-01T00:01:40Z, and its relation is still there",)" + built +
           R"(,"evidence":[{"kind":"relation_exists","subject":"m","value":"table","exactness":"exact"}]})",
       true, &noted},
      {"gone", deferred("m", here), recorded(k_dev, here),
       R"({"node":"m","pointer":"upstream","reason":"relation_missing","message":"its relation isn't in this )"
       R"(target's warehouse any more",)" + built +
           R"(,"evidence":[{"kind":"relation_exists","subject":"m","value":"missing","exactness":"exact"}]})",
       true, &missing},
      {"couldn't be checked", deferred("m", here), recorded(k_dev, here),
       R"({"node":"m","pointer":"upstream","reason":"relation_unverified","message":"its relation in this target )"
       R"(couldn't be checked: dbt exited with 2",)" + built +
           R"(,"evidence":[{"kind":"relation_exists","subject":"m","value":"dbt exited with 2","exactness":"none"}]})",
       true, &unverified},
  };
  for (const PointerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Project project{{c.node}, {}};
    // Points into the row's own optional, so nothing is copied. A row without a snapshot passes
    // null, which must give not_built_here and not fail.
    const state::StateSnapshot* base = c.snapshot ? &*c.snapshot : nullptr;
    const auto choices = defer::choose_pointers(project, {{"m", c.deferrable}}, base, k_dev, c.checks);
    // Guards the indexing below. A failure here leaves the whole test, so later rows don't run.
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choice_json(choices[0]), c.want);
    const std::vector<std::string> candidates = defer::defer_candidates(project, {{"m", c.deferrable}}, base, k_dev);
    // Relies on the order of the enumeration: relation_missing, relation_unverified and built_here
    // come last, and they are the outcomes that need a relation check. So
    // code_changed_since_build, which sorts before them, must give no candidate, while
    // relation_unverified must give one. A new reason has to be placed on the right side of
    // relation_missing.
    EXPECT_EQ(candidates.empty(), choices[0].reason < defer::PointerReason::RelationMissing)
        << "a candidate is a node that reached the relation check";
  }
}

// A state of the given run that read the given parent builds.
state::NodeState built_by(std::string run, const state::Fingerprint& fingerprint,
                          std::map<std::string, std::string, std::less<>> parents = {},
                          std::optional<std::string> failed_in = std::nullopt) {
  state::NodeState made;
  made.fingerprint = fingerprint;
  made.run_id = std::move(run);
  made.built_at = at(100);
  // Maps a parent's id to the run whose build of it was read, not to the parent's latest run. That
  // run is what gets matched against the parent's own state.
  made.parents = std::move(parents);
  made.checks_failed_in = std::move(failed_in);
  return made;
}

// A parent taints m when the run m read is the one in which that parent's tests failed. With u
// marked r5, reading u from r5 taints m, but reading it from r1 doesn't. Taint also passes through
// c, if m read the build of c that is recorded: c from r6 read u from r5, so m is tainted. Had m
// read c from r2, the recorded parents of c would describe another build, and m stays built here.
// Unrecorded parents add no taint, and a cycle has to end.
TEST(ChoosePointers, ABuildOverDataThatFailedItsTestsIsNotBuiltHere) {
  const state::Fingerprint here = code("select 1", "main.m");
  const defer::RelationChecks exists{{"m", relation::Exists{}}};
  struct Case {
    std::string_view name;
    std::map<std::string, state::NodeState, std::less<>> others;  // beside m
    std::map<std::string, std::string, std::less<>> read;           // m's parents
    std::string_view want;  // the reason, then the message when not built here
  };
  // Names u and r5 in the indirect case too: the message gives the node whose tests failed, not
  // the reader c that lies between.
  const std::string over_u = "not_built_here: it was built over the data of u that failed its tests in run r5";
  const Case cases[] = {
      {"read the failing data", {{"u", built_by("r1", here, {}, "r5")}}, {{"u", "r5"}}, over_u},
      {"read the build later marked by a failing build", {{"u", built_by("r1", here, {}, "r5")}}, {{"u", "r1"}},
       "built_here"},
      {"read a good build", {{"u", built_by("r1", here)}}, {{"u", "r1"}}, "built_here"},
      {"read a build of a reader of the failing data",
       {{"u", built_by("r1", here, {}, "r5")}, {"c", built_by("r6", here, {{"u", "r5"}})}},
       {{"c", "r6"}},
       over_u},
      {"read an earlier build of that reader",
       {{"u", built_by("r1", here, {}, "r5")}, {"c", built_by("r6", here, {{"u", "r5"}})}},
       {{"c", "r2"}},
       "built_here"},
      {"a parent with no recorded state", {}, {{"gone", "r1"}}, "built_here"},
      {"a cycle of parents", {{"c", built_by("r1", here, {{"m", "r1"}})}}, {{"c", "r1"}}, "built_here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::StateSnapshot snapshot;
    snapshot.target = k_dev;
    snapshot.nodes = c.others;
    snapshot.nodes.insert_or_assign("m", built_by("r1", here, c.read));
    // Only m is in the project, so the parents have to be found through the snapshot.
    const Project project{{deferred("m", here)}, {}};
    const auto choices = defer::choose_pointers(project, {{"m", true}}, &snapshot, k_dev, &exists);
    ASSERT_EQ(choices.size(), 1u);
    const defer::PointerChoice& choice = choices[0];
    // The wanted text has two forms: the bare reason when built here, otherwise reason and
    // message. This branch handles the first and skips the upstream checks, and it still fails if
    // a row wanted the long form.
    if (choice.reason == defer::PointerReason::BuiltHere) {
      EXPECT_EQ(c.want, "built_here");
      continue;
    }
    EXPECT_EQ(fmt::format("{}: {}", defer::to_string(choice.reason), choice.message), c.want);
    EXPECT_EQ(choice.pointer, defer::Pointer::Upstream);
    EXPECT_NE(choice_json(choice).find(R"("evidence":[{"kind":"checks_failed_in","subject":"u","value":"r5")"),
              std::string::npos);
    // Failing data upstream rules m out before any relation check, so it must not be offered as a
    // candidate.
    EXPECT_TRUE(defer::defer_candidates(project, {{"m", true}}, &snapshot, k_dev).empty());
  }
}

// Each of the 20000 readers leads one step further back, and the failing data lies at the very
// end. A walk that made one nested call per reader would go that deep. No relation results are
// passed, as the decision must fall before they are needed.
TEST(ChoosePointers, ALongChainOfReadersIsFollowedToTheFailingData) {
  const state::Fingerprint here = code("select 1", "main.m");
  state::StateSnapshot snapshot;
  snapshot.target = k_dev;
  snapshot.nodes.emplace("n0", built_by("r1", here, {}, "r5"));
  constexpr int k_length = 20000;
  for (int i = 1; i <= k_length; ++i) {
    // Only n1 read the failing run r5 of n0. Each later node read r1, which is the recorded run of
    // the node before it, so the walk may go on; any other run would break the chain there.
    snapshot.nodes.emplace(fmt::format("n{}", i), built_by("r1", here, {{fmt::format("n{}", i - 1), i == 1 ? "r5" : "r1"}}));
  }
  const Project project{{deferred(fmt::format("n{}", k_length), here)}, {}};
  const auto choices = defer::choose_pointers(project, {{fmt::format("n{}", k_length), true}}, &snapshot, k_dev, nullptr);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].message, "it was built over the data of n0 that failed its tests in run r5");
}

TEST(ChoosePointers, SortedByNodeWithoutRepeats) {
  const state::Fingerprint here = code("select 1", "main.m");
  // The order m, a is deliberately not the sorted one: the choices must come back sorted by id,
  // and the lookup at the end expects a at index 1.
  const Project project{{deferred("m", here), deferred("a", here)}, {}};
  state::StateSnapshot snapshot = recorded(k_dev, here);
  snapshot.nodes.emplace("a", snapshot.nodes.at("m"));
  // The second m says it isn't deferrable, so keeping it instead of the first would turn the
  // reason into not_deferrable. z is neither deferrable nor in the project; it still gets a
  // choice, but isn't a candidate for the relation check.
  const std::vector<Candidate> candidates = {{"m", true}, {"a", true}, {"m", false}, {"z", false}};
  const auto choices = defer::choose_pointers(project, candidates, &snapshot, k_dev, nullptr);
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].node, "a");
  EXPECT_EQ(choices[1].node, "m");
  EXPECT_EQ(choices[1].reason, defer::PointerReason::RelationUnverified) << "the first of two choices for m stays";
  EXPECT_EQ(choices[2].node, "z");
  EXPECT_EQ(defer::defer_candidates(project, candidates, &snapshot, k_dev), (std::vector<std::string>{"a", "m"}));
  // Compares addresses: the index points at the project's own nodes, so it is usable only while
  // that project and its node list stay in place.
  EXPECT_EQ(defer::by_id(project).at("a"), &project.nodes[1]);
}

}  // namespace
