/*
 * Checks how the results of a build or a test run turn into the next state snapshot: which nodes
 * take a new state, which keep the old one, and what notes, parent runs, test records and failure
 * marks come with it. Most tests pair the project of shop() with the head of previous(), pass
 * NodeRun results to the recorder, and compare the outcome through the compact JSON of states()
 * and notes(). Several pass one outcome's snapshot on to the next call, so their steps depend on
 * order. Two also plan on the recorded snapshot, to show that the state leads to the right builds
 * and reuses.
 */
#include <nuv_state/recorder.hpp>

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;
using recorder::NodeRun;
using recorder::RunStatus;

// Writes value and exactness as one string, such as v1/semantic. A missing version becomes null,
// so an input that was read without a known version still shows up and differs from an input that
// was never recorded.
void write_version(nuv_core::json::Writer& out, const std::optional<state::DataVersion>& version) {
  if (!version) {
    out.null();
    return;
  }
  out.string(version->value + "/" + std::string(state::to_string(version->exactness)));
}

// The node states without their fingerprints: {id: {run, built, tested, inputs, parents}}.
std::string states(const state::StateSnapshot& snapshot) {
  nuv_core::json::Writer out;
  out.begin_object();
  for (const auto& [id, recorded] : snapshot.nodes) {
    out.key(id).begin_object();
    out.key("run").string(recorded.run_id);
    out.key("built").integer(recorded.built_at.seconds());
    out.key("tested");
    // A test record reads run@seconds and then its checks digest, as in "r1@100 checks-a"; a
    // record without a digest ends in "-".
    if (recorded.tested) {
      out.string(recorded.tested->run_id + "@" + std::to_string(recorded.tested->at.seconds()) + " " +
                 recorded.tested->checks.value_or("-"));
    } else {
      out.null();
    }
    out.key("inputs").begin_object();
    // The inputs are a map ordered by source id, so the expected text lists s before t however
    // depends_on orders them.
    for (const auto& [source, version] : recorded.inputs) {
      out.key(source);
      write_version(out, version);
    }
    out.end_object();
    out.key("parents").begin_object();
    for (const auto& [parent, run] : recorded.parents) out.key(parent).string(run);
    out.end_object();
    out.end_object();
  }
  out.end_object();
  return out.take();
}

// Gives {} when no result left a note, so comparing the whole text also catches a note nobody
// expected.
std::string notes(const recorder::RecordOutcome& outcome) {
  nuv_core::json::Writer out;
  out.begin_object();
  for (const auto& [id, note] : outcome.notes) out.key(id).string(note);
  out.end_object();
  return out.take();
}

// `s` has a version; `a` reads it, `b` reads `a` and `s`, `c` reads `b`; `a` and `b` have tests.
Project shop() {
  // The source t has no version and previous() doesn't record it for a: a fresh build of a shows
  // "t":null, while the state kept from r0 has no t at all. c has no checks digest, which the
  // cases about ignored test results rely on.
  return Project{{model("a", {"s", "t"}).with_checks("checks-a"), model("b", {"a", "s"}).with_checks("checks-b"),
                  model("c", {"b"})},
                 {source("s", semantic("v1"), at(50)), source("t")}};
}

// The head left by run r0: a and b are built and tested at 10, c has no state. Its s stands at v0
// while shop() offers v1, so v1 in an expected state can come only from the run under test.
state::StateSnapshot previous() {
  const Project project = shop();
  state::StateSnapshot snapshot;
  snapshot.run_id = "r0";
  snapshot.nodes.emplace("a", built(project.nodes[0], "r0", at(10), {{"s", semantic("v0")}}));
  snapshot.nodes.emplace("b", built(project.nodes[1], "r0", at(10), {}, {{"a", "r0"}}));
  snapshot.nodes.at("a").tested = state::TestRecord{"r0", at(10), "checks-a"};
  snapshot.nodes.at("b").tested = state::TestRecord{"r0", at(10), "checks-b"};
  // The source carries a version, a time and a test record of its own, so a snapshot that lost or
  // refreshed any of them would compare unequal to the head's sources.
  snapshot.sources.emplace("s", state::SourceState{semantic("v0"), at(5), state::TestRecord{"r0", at(5), "x"}});
  return snapshot;
}

struct RecordCase {
  std::string_view name;
  // False passes a null head, as on a first run.
  bool with_previous;
  std::vector<NodeRun> runs;
  // False records every input without its version: a gets "s":null even though shop() knows v1 for
  // s.
  bool versions_apply;
  std::string want_states;
  std::string want_notes;
  std::vector<std::string> want_advanced;
  // Results naming something that is not a project node, by id. The ids come out sorted and
  // without repeats: s, ghost, ghost gives ghost, s.
  std::vector<std::string> want_ignored = {};
};

// A success replaces the node's state with this run's build, a failure keeps the old build but
// drops its test record, and a skip keeps both. Parent runs follow the state recorded for the
// parent: when a fails and b succeeds in r1, b names r0 for a, because that is the build of a it
// read, while c, built after b, names r1 for b.
TEST(Record, NodeStatesAdvanceOnlyOnFingerprintedSuccess) {
  // The last case repeats ids. a succeeds and then fails, so it keeps the r1 build, loses the test
  // record it had just gained, and still counts as advanced. b fails and then is skipped: the note
  // becomes the one for the skip, but the test record dropped by the failure doesn't come back.
  const RecordCase cases[] = {
      {"first run: only what succeeded exists",
       false,
       {{"a", RunStatus::Succeeded, at(100), true}, {"b", RunStatus::Failed, at(101)}, {"c", RunStatus::Skipped}},
       true,
       R"({"a":{"run":"r1","built":100,"tested":"r1@100 checks-a","inputs":{"s":"v1/semantic","t":null},"parents":{}}})",
       // Nothing was built before, so there is no state to keep.
       R"({"b":"failed; no successful build of it is recorded here yet",)"
       R"("c":"was skipped; no successful build of it is recorded here yet"})",
       {"a"}},
      {"versions that don't apply are recorded as absent",
       false,
       {{"a", RunStatus::Succeeded, std::nullopt, false}},
       false,
       R"({"a":{"run":"r1","built":900,"tested":null,"inputs":{"s":null,"t":null},"parents":{}}})",
       "{}",
       {"a"}},
      {"a failed upstream keeps the parent's recorded run; a new one has none",
       true,
       {{"a", RunStatus::Failed}, {"b", RunStatus::Succeeded, at(100)}, {"c", RunStatus::Succeeded, at(110)}},
       true,
       R"({"a":{"run":"r0","built":10,"tested":null,"inputs":{"s":"v0/semantic"},"parents":{}},)"
       R"("b":{"run":"r1","built":100,"tested":null,"inputs":{"s":"v1/semantic"},"parents":{"a":"r0"}},)"
       R"("c":{"run":"r1","built":110,"tested":null,"inputs":{},"parents":{"b":"r1"}}})",
       R"({"a":"failed; its last successful state is kept"})",
       {"b", "c"}},
      {"a skipped node keeps its test record, a failed one loses it",
       true,
       {{"a", RunStatus::Skipped}, {"b", RunStatus::Failed}},
       true,
       R"({"a":{"run":"r0","built":10,"tested":"r0@10 checks-a","inputs":{"s":"v0/semantic"},"parents":{}},)"
       R"("b":{"run":"r0","built":10,"tested":null,"inputs":{},"parents":{"a":"r0"}}})",
       R"({"a":"was skipped; its last successful state is kept","b":"failed; its last successful state is kept"})",
       {}},
      {"sources and unknown ids are ignored",
       true,
       {{"s", RunStatus::Succeeded}, {"ghost", RunStatus::Failed}, {"ghost", RunStatus::Succeeded}},
       true,
       R"({"a":{"run":"r0","built":10,"tested":"r0@10 checks-a","inputs":{"s":"v0/semantic"},"parents":{}},)"
       R"("b":{"run":"r0","built":10,"tested":"r0@10 checks-b","inputs":{},"parents":{"a":"r0"}}})",
       "{}",
       {},
       {"ghost", "s"}},
      {"results apply in order, the later note wins",
       true,
       {{"a", RunStatus::Succeeded, at(100), true}, {"a", RunStatus::Failed}, {"b", RunStatus::Failed},
        {"b", RunStatus::Skipped}},
       true,
       R"({"a":{"run":"r1","built":100,"tested":null,"inputs":{"s":"v1/semantic","t":null},"parents":{}},)"
       R"("b":{"run":"r0","built":10,"tested":null,"inputs":{},"parents":{"a":"r0"}}})",
       R"({"a":"failed; its last successful state is kept","b":"was skipped; its last successful state is kept"})",
       {"a"}},
  };
  // Shared by all cases and compared against after each call, so record must leave the head it is
  // given untouched.
  const state::StateSnapshot before = previous();
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The time 900 has two uses: it is the snapshot's creation time, and the build time of a
    // success that carries no time of its own, which is why the second case expects "built":900.
    const recorder::RecordOutcome outcome = recorder::record(shop(), state::SnapshotId{4}, c.with_previous ? &before : nullptr,
                                                             c.runs, "r1", at(900), c.versions_apply);
    EXPECT_EQ(states(outcome.snapshot), c.want_states);
    EXPECT_EQ(notes(outcome), c.want_notes);
    EXPECT_EQ(outcome.advanced, c.want_advanced);
    EXPECT_EQ(outcome.ignored, c.want_ignored);
    // Snapshot id 4 is passed in every case, but without a head it must not become the parent.
    EXPECT_EQ(outcome.snapshot.parent, c.with_previous ? std::optional(state::SnapshotId{4}) : std::nullopt);
    // Sources are carried over from the head, not read again from the project: s stays at v0 here
    // even when a node built in this run records v1 as its input.
    EXPECT_EQ(outcome.snapshot.sources, c.with_previous ? before.sources : decltype(before.sources){});
    EXPECT_EQ(outcome.snapshot.run_id, "r1");
    EXPECT_EQ(outcome.snapshot.created_at, at(900));
    EXPECT_EQ(outcome.snapshot.target, std::nullopt);
    // No case here leaves a failure mark, so the plain version is expected. The extra parentheses
    // keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(outcome.snapshot.schema_version, (nuv_core::SchemaVersion{1, 2}));
  }
}

TEST(Record, SuccessWithoutAFingerprintKeepsTheStateWithoutTests) {
  Project project = shop();
  // The fingerprint holds either a value or the reason there is none, and that reason ends up word
  // for word in the note.
  project.nodes[0].fingerprint = std::unexpected(std::string("dbt recorded no config for it"));
  const state::StateSnapshot before = previous();
  const recorder::RecordOutcome outcome = recorder::record(
      project, state::SnapshotId{4}, &before, {{"a", RunStatus::Succeeded, at(100), true}, {"b", RunStatus::Succeeded, at(100)}},
      "r1", at(900), true);
  // Without a fingerprint a later plan would have nothing to compare the code with, so the success
  // of a can't become its recorded state.
  EXPECT_EQ(notes(outcome), R"({"a":"succeeded, but its code can't be fingerprinted: dbt recorded no config for it"})");
  EXPECT_EQ(outcome.advanced, std::vector<std::string>{"b"});
  // The r0 build of a stays, but its test record goes, even though this run reported passed tests
  // for a.
  EXPECT_EQ(states(outcome.snapshot),
            R"({"a":{"run":"r0","built":10,"tested":null,"inputs":{"s":"v0/semantic"},"parents":{}},)"
            R"("b":{"run":"r1","built":100,"tested":null,"inputs":{"s":"v1/semantic"},"parents":{"a":"r0"}}})")
      << "b read the build of a that is still recorded";
}

TEST(Record, ANodeThatFailsItsTestsKeepsItsLastStateMarked) {
  // The last flag of a NodeRun says that the tests failed on a build that itself succeeded. Such a
  // result doesn't advance the node: a keeps its build from r0, and c, which never had one, gets
  // no state at all.
  const state::StateSnapshot before = previous();
  const recorder::RecordOutcome outcome =
      recorder::record(shop(), state::SnapshotId{4}, &before,
                       {{"a", RunStatus::Succeeded, at(100), false, true}, {"c", RunStatus::Succeeded, at(100), false, true}},
                       "r1", at(900), true);
  EXPECT_EQ(notes(outcome), R"({"a":"failed its tests; its last successful state is kept",)"
                            R"("c":"failed its tests; no successful build of it is recorded here yet"})")
      << "c has no recorded build to keep";
  EXPECT_TRUE(outcome.advanced.empty());
  EXPECT_EQ(states(outcome.snapshot),
            R"({"a":{"run":"r0","built":10,"tested":null,"inputs":{"s":"v0/semantic"},"parents":{}},)"
            R"("b":{"run":"r0","built":10,"tested":"r0@10 checks-b","inputs":{},"parents":{"a":"r0"}}})")
      << "c had no state to keep";
  // The mark names the run whose tests failed, r1, while run_id still names the run of the kept
  // build, r0. b had no result in this run, so it gets no mark.
  EXPECT_EQ(outcome.snapshot.nodes.at("a").checks_failed_in, std::optional<std::string>("r1"));
  EXPECT_EQ(outcome.snapshot.nodes.at("b").checks_failed_in, std::nullopt);

  // A later successful build records a fresh state, without the mark.
  const recorder::RecordOutcome fixed = recorder::record(shop(), state::SnapshotId{5}, &outcome.snapshot,
                                                         {{"a", RunStatus::Succeeded, at(950), true}}, "r2", at(990), true);
  // The mark goes because this result reports passed tests; a success without them would leave it
  // in place.
  EXPECT_EQ(fixed.snapshot.nodes.at("a").checks_failed_in, std::nullopt);
  EXPECT_EQ(fixed.snapshot.nodes.at("a").run_id, "r2");
}

// The mark stays until the node's tests pass: a build without them (a run without tests, a
// recorded dbt run, skipped tests) records the build and keeps the mark, failing again moves the
// mark, failing in a test run moves it too, and a passing test run clears it. A snapshot holding a
// mark carries schema version 1.3.
TEST(Record, AMarkStaysUntilTheTestsPass) {
  // Sets up by hand what a failed test leaves behind: no test record, and the failing run r1 as
  // the mark on the r0 build.
  state::StateSnapshot marked = previous();
  marked.nodes.at("a").tested.reset();
  marked.nodes.at("a").checks_failed_in = "r1";
  const std::string built_a =
      R"({"a":{"run":"r2","built":100,"tested":null,"inputs":{"s":"v1/semantic","t":null},"parents":{}},)";
  // The two texts are halves of one object: the first opens it and the second closes it. b names
  // r2 for a because both were built in that run.
  const std::string built_b =
      R"("b":{"run":"r2","built":100,"tested":null,"inputs":{"s":"v1/semantic"},"parents":{"a":"r2"}}})";

  const recorder::RecordOutcome untested = recorder::record(
      shop(), state::SnapshotId{5}, &marked,
      {{"a", RunStatus::Succeeded, at(100)}, {"b", RunStatus::Succeeded, at(100)}}, "r2", at(900), true);
  EXPECT_EQ(notes(untested), R"({"a":"built untested: its tests failed in run r1 and haven't passed since, so it )"
                             R"(stays marked to be built and tested again"})");
  // a is missing here although its state did move to the r2 build: a node that is still marked
  // doesn't count as advanced.
  EXPECT_EQ(untested.advanced, std::vector<std::string>{"b"});
  EXPECT_EQ(states(untested.snapshot), built_a + built_b)
      << "the state is the build the warehouse holds; b read it, and the next plan builds both again";
  EXPECT_EQ(untested.snapshot.nodes.at("a").checks_failed_in, std::optional<std::string>("r1"));
  EXPECT_EQ(untested.snapshot.schema_version, state::k_marked_snapshot_schema_version);

  // Goes on from the untested snapshot, where a still carries r1, so finding r3 shows that a new
  // failure replaces the older mark.
  const recorder::RecordOutcome failed_again =
      recorder::record(shop(), state::SnapshotId{6}, &untested.snapshot,
                       {{"a", RunStatus::Succeeded, at(200), false, true}}, "r3", at(900), true);
  EXPECT_EQ(failed_again.snapshot.nodes.at("a").checks_failed_in, std::optional<std::string>("r3"));

  // A test run records no build. It needs the current nodes for their checks digests and the head
  // for the builds those tests ran on.
  const recorder::TestOutcome tested =
      recorder::record_tests(shop().nodes, state::SnapshotId{7}, failed_again.snapshot,
                             {{"a", RunStatus::Succeeded, at(300), true}}, "t1", at(900));
  EXPECT_EQ(tested.passed, std::vector<std::string>{"a"});
  EXPECT_EQ(tested.snapshot.nodes.at("a").checks_failed_in, std::nullopt);
  // The record takes its time from the result, 300, not from the 900 given for the snapshot.
  EXPECT_EQ(tested.snapshot.nodes.at("a").tested, (state::TestRecord{"t1", at(300), "checks-a"}));
  // a held the snapshot's one mark, so clearing it also brings the schema version back down.
  EXPECT_EQ(tested.snapshot.schema_version, state::k_snapshot_schema_version);

  // Starts again from the snapshot marked by r3, not from the one that just passed. Both test runs
  // are alternatives after the same head, hence the same id 7.
  const recorder::TestOutcome failing =
      recorder::record_tests(shop().nodes, state::SnapshotId{7}, failed_again.snapshot,
                             {{"a", RunStatus::Failed, at(300), false}}, "t2", at(900));
  EXPECT_EQ(failing.snapshot.nodes.at("a").checks_failed_in, std::optional<std::string>("t2"));
  EXPECT_EQ(failing.failed, std::vector<std::string>{"a"});
  EXPECT_EQ(failing.snapshot.schema_version, state::k_marked_snapshot_schema_version);

  // Untested success alone isn't enough for a mark: with no earlier failure in a head, a is
  // recorded plainly.
  const recorder::RecordOutcome unmarked = recorder::record(
      shop(), state::SnapshotId{4}, nullptr, {{"a", RunStatus::Succeeded, at(100)}}, "r1", at(900), true);
  EXPECT_EQ(unmarked.snapshot.schema_version, state::k_snapshot_schema_version);
}

// Whose data a reader recorded reading: after a mark, the run named by it means the data that
// failed the tests. Readers of the failing build take the failing run; a reader of another build
// keeps it; a node two steps away read its own parent's build and keeps that.
TEST(RecordTests, AFailureMarksTheNodeAndItsReadersReadTheFailingData) {
  // previous() has no state for c, so it is added here to give the chain a, b, c a reader two
  // steps from the failure.
  state::StateSnapshot head = previous();
  head.nodes.emplace("c", built(shop().nodes[2], "r0", at(10), {}, {{"b", "r0"}}));
  state::StateSnapshot other = head;
  // An older build of a than the recorded r0. The failing tests say nothing about that data, so
  // the entry must survive.
  other.nodes.at("b").parents.at("a") = "r-older";
  struct Case {
    std::string_view name;
    const state::StateSnapshot* head;
    std::string want_b_read;
  };
  const Case cases[] = {{"b read the failing build", &head, "t1"}, {"b read another build", &other, "r-older"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const recorder::TestOutcome outcome = recorder::record_tests(
        shop().nodes, state::SnapshotId{4}, *c.head, {{"a", RunStatus::Failed, at(300), false}}, "t1", at(900));
    EXPECT_EQ(outcome.failed, std::vector<std::string>{"a"});
    const state::NodeState& a = outcome.snapshot.nodes.at("a");
    EXPECT_EQ(a.checks_failed_in, std::optional<std::string>("t1"));
    EXPECT_EQ(a.tested, std::nullopt);
    EXPECT_EQ(a.run_id, "r0") << "the build is the one the warehouse holds";
    // When b recorded r0, the run of the build that failed, the entry moves to t1; r-older matches
    // no failing data and stays.
    EXPECT_EQ(outcome.snapshot.nodes.at("b").parents.at("a"), c.want_b_read);
    // b itself didn't fail, so what c recorded about it doesn't change.
    EXPECT_EQ(outcome.snapshot.nodes.at("c").parents.at("b"), "r0");
    EXPECT_EQ(outcome.snapshot.schema_version, state::k_marked_snapshot_schema_version);
    // The next plan builds and tests it, and builds what reads it after it.
    const Project project = shop();
    // Every node is selected, so a coming first is the planner's order and not an effect of the
    // selection.
    auto plan = planner::plan_with(project, state::SnapshotId{5}, &outcome.snapshot, all_of(project), at(1000), {});
    // Stops the test when planning failed, since the lines below dereference the plan.
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->entries.front().node, "a");
    EXPECT_EQ(plan->entries.front().reasons.front().code, state::ReasonCode::ChecksFailed);
    EXPECT_EQ(plan->entries.front().reasons.front().message, "its tests failed in run t1: built and tested again");
  }

  // Failing again moves the mark; a reader that recorded the earlier failure reads the new one.
  const recorder::TestOutcome first = recorder::record_tests(
      shop().nodes, state::SnapshotId{4}, head, {{"a", RunStatus::Failed, at(300), false}}, "t1", at(900));
  // After the first failure b names t1 for a, which is no longer the run_id r0 of that build. The
  // second failure therefore has to recognise the earlier mark too, or b would stay at t1.
  const recorder::TestOutcome second = recorder::record_tests(
      shop().nodes, state::SnapshotId{5}, first.snapshot, {{"a", RunStatus::Failed, at(400), false}}, "t2", at(900));
  EXPECT_EQ(second.snapshot.nodes.at("a").checks_failed_in, std::optional<std::string>("t2"));
  EXPECT_EQ(second.snapshot.nodes.at("b").parents.at("a"), "t2");
}

// A node built on a marked node that didn't build in the same run read the data that failed:
// its parent entry names the failing run, not the marked state's build. One built with it read
// this run's build, whatever its tests did.
TEST(Record, AReaderOfAMarkedNodeRecordsTheFailingRun) {
  // a keeps run_id r0 next to the mark r1, so a reader that took the plain build run would record
  // r0, a value none of the cases accepts.
  state::StateSnapshot marked = previous();
  marked.nodes.at("a").tested.reset();
  marked.nodes.at("a").checks_failed_in = "r1";
  struct Case {
    std::string_view name;
    std::vector<NodeRun> runs;
    std::string want_read;
  };
  // In the last case a doesn't advance, yet b must name r2: it read the build made in this run,
  // and r2 is also the run that a's new mark names.
  const Case cases[] = {
      {"a not built", {{"b", RunStatus::Succeeded, at(100)}}, "r1"},
      {"a failed to build", {{"a", RunStatus::Failed}, {"b", RunStatus::Succeeded, at(100)}}, "r1"},
      {"a built untested", {{"a", RunStatus::Succeeded, at(90)}, {"b", RunStatus::Succeeded, at(100)}}, "r2"},
      {"a failed its tests again", {{"a", RunStatus::Succeeded, at(90), false, true}, {"b", RunStatus::Succeeded, at(100)}},
       "r2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const recorder::RecordOutcome outcome = recorder::record(shop(), state::SnapshotId{5}, &marked, c.runs, "r2", at(900), true);
    EXPECT_EQ(outcome.snapshot.nodes.at("b").parents.at("a"), c.want_read);
  }
}

// Tests a build ran on builds it reused: recorded into the build's snapshot as a test run records
// them, under the build's run id.
TEST(RecordReusedTests, TestsOfReusedBuildsLandInTheBuildsSnapshot) {
  state::StateSnapshot before = previous();
  // Removed so that the record expected below can come only from the tests of the reused build.
  before.nodes.at("a").tested.reset();
  before.nodes.emplace("c", built(shop().nodes[2], "r0", at(10), {}, {{"b", "r0"}}));
  // With no results at all, record carries the head's nodes over into a snapshot for run r1.
  recorder::RecordOutcome outcome = recorder::record(shop(), state::SnapshotId{4}, &before, {}, "r1", at(900), true);
  // Works on the given snapshot in place and takes the run id r1 from it, so it has to come after
  // record. The time 950 is for results without one of their own.
  const recorder::TestedLists lists = recorder::record_reused_tests(
      outcome.snapshot, shop().nodes,
      {{"a", RunStatus::Succeeded, at(300), true}, {"b", RunStatus::Failed, std::nullopt, false},
       {"c", RunStatus::Succeeded, at(300), true}, {"ghost", RunStatus::Succeeded, at(300), true}},
      at(950));
  EXPECT_EQ(lists.passed, std::vector<std::string>{"a"});
  EXPECT_EQ(lists.failed, std::vector<std::string>{"b"});
  EXPECT_EQ(lists.ignored, (std::vector<std::string>{"c", "ghost"})) << "c has no tests, ghost is no node";
  EXPECT_EQ(outcome.snapshot.nodes.at("a").tested, (state::TestRecord{"r1", at(300), "checks-a"}));
  EXPECT_EQ(outcome.snapshot.nodes.at("a").run_id, "r0") << "reused, not rebuilt";
  EXPECT_EQ(outcome.snapshot.nodes.at("b").checks_failed_in, std::optional<std::string>("r1"));
  // The entry moves from r0 to r1, as it does when a test run marks b.
  EXPECT_EQ(outcome.snapshot.nodes.at("c").parents.at("b"), "r1") << "c read the build that failed";
  EXPECT_EQ(outcome.snapshot.schema_version, state::k_marked_snapshot_schema_version);

  // A second call on the same snapshot: passing clears the mark from the first. The result has no
  // time, so the record gets 960.
  const recorder::TestedLists passing = recorder::record_reused_tests(
      outcome.snapshot, shop().nodes, {{"b", RunStatus::Succeeded, std::nullopt, true}}, at(960));
  EXPECT_EQ(passing.passed, std::vector<std::string>{"b"});
  EXPECT_EQ(outcome.snapshot.nodes.at("b").tested, (state::TestRecord{"r1", at(960), "checks-b"}));
  EXPECT_EQ(outcome.snapshot.schema_version, state::k_snapshot_schema_version);
}

TEST(RecordTests, TestRecordsFollowTheOutcomeAndTheCurrentDigest) {
  const state::StateSnapshot head = previous();
  std::vector<Node> nodes = shop().nodes;
  // The head's record for b was made with checks-b. A new record must carry the digest the project
  // has now, checks-b2.
  nodes[1].checks = "checks-b2";
  // d is a project node without recorded state, so there is no build its test result could belong
  // to.
  nodes.push_back(model("d"));
  // Status and test flag contradict each other on purpose: b is Failed with passed tests, a is
  // Succeeded without them. The flag decides.
  const recorder::TestOutcome outcome = recorder::record_tests(
      nodes, state::SnapshotId{4}, head,
      {{"b", RunStatus::Failed, at(300), true}, {"a", RunStatus::Succeeded, std::nullopt, false},
       {"c", RunStatus::Succeeded, at(300), true}, {"ghost", RunStatus::Succeeded, at(300), true},
       {"d", RunStatus::Succeeded, at(300), true}},
      "t1", at(900));
  EXPECT_EQ(outcome.passed, std::vector<std::string>{"b"}) << "status is not read";
  EXPECT_EQ(outcome.failed, std::vector<std::string>{"a"});
  EXPECT_EQ(outcome.ignored, (std::vector<std::string>{"c", "d", "ghost"})) << "no recorded state, or no project node";
  // b passes and gets its record, and in the same call its entry for a moves from r0 to t1. The
  // builds themselves keep run r0.
  EXPECT_EQ(states(outcome.snapshot),
            R"({"a":{"run":"r0","built":10,"tested":null,"inputs":{"s":"v0/semantic"},"parents":{}},)"
            R"("b":{"run":"r0","built":10,"tested":"t1@300 checks-b2","inputs":{},"parents":{"a":"t1"}}})")
      << "b read the build of a that failed in t1";
  EXPECT_EQ(outcome.snapshot.parent, state::SnapshotId{4});
  EXPECT_EQ(outcome.snapshot.run_id, "t1");
  EXPECT_EQ(outcome.snapshot.sources, head.sources);

  state::StateSnapshot untested_head = head;
  untested_head.target = state::TargetIdentity{"prod"};
  // a still has a recorded build but no checks digest. Its result ends up among the ignored ones,
  // and the older record with checks-a is gone from the outcome as well.
  nodes[0].checks.reset();
  const recorder::TestOutcome without_digest =
      recorder::record_tests(nodes, state::SnapshotId{5}, untested_head, {{"a", RunStatus::Succeeded, at(300), true}},
                             "t2", at(900));
  EXPECT_EQ(without_digest.ignored, std::vector<std::string>{"a"});
  EXPECT_EQ(without_digest.snapshot.nodes.at("a").tested, std::nullopt);
  EXPECT_EQ(without_digest.snapshot.target, untested_head.target);
}

// After a target change the run records on an emptied copy of the head: what was built in the
// other target must not come back as reusable state under this one.
TEST(Record, TargetChangeKeepsNothingOfTheOtherTarget) {
  Project project;
  for (const char* id : {"n1", "n2", "n3", "n4", "n5"}) {
    Node node = model(id);
    node.seed = true;
    project.nodes.push_back(node);
  }
  // All five nodes are built in target a, so any of those builds that slipped through would show
  // up in the states and the plan below.
  state::StateSnapshot head;
  head.run_id = "built-in-a";
  head.parent = state::SnapshotId{2};
  head.target = state::TargetIdentity{"a"};
  for (const Node& node : project.nodes) head.nodes.emplace(node.id, built(node, "built-in-a", at(10)));
  head.sources.emplace("s", state::SourceState{semantic("v0"), at(5), state::TestRecord{"built-in-a", at(5), "x"}});

  // The nodes and sources go, while parent, run id, creation time and target stay as they were in
  // the head.
  const state::StateSnapshot base = emptied_base(head);
  EXPECT_TRUE(base.nodes.empty());
  EXPECT_TRUE(base.sources.empty());
  EXPECT_EQ(base.parent, head.parent);
  EXPECT_EQ(base.run_id, head.run_id);
  EXPECT_EQ(base.created_at, head.created_at);
  EXPECT_EQ(base.target, head.target);

  const std::vector<NodeRun> runs = {
      {"n1", RunStatus::Succeeded, at(100)}, {"n2", RunStatus::Failed, at(100)}, {"n3", RunStatus::Skipped}};
  // n2 failed and n3 was skipped. Recorded on the full head both would keep their builds from
  // target a; on the emptied base there is nothing to keep. n4 and n5 have no result at all.
  recorder::RecordOutcome outcome = recorder::record(project, state::SnapshotId{3}, &base, runs, "built-in-b", at(200), false);
  EXPECT_EQ(states(outcome.snapshot), R"({"n1":{"run":"built-in-b","built":100,"tested":null,"inputs":{},"parents":{}}})");
  EXPECT_TRUE(outcome.snapshot.sources.empty());
  // The parent is the id passed in, 3, and not the 2 that the base carries as its own parent.
  EXPECT_EQ(outcome.snapshot.parent, state::SnapshotId{3}) << "the head stays the parent";

  // Moves the snapshot out of the outcome, so the checks on the outcome have to come before this
  // line.
  const state::StateSnapshot next = std::move(outcome.snapshot).with_target(state::TargetIdentity{"b"});
  auto plan = planner::plan_with(project, state::SnapshotId{4}, &next, all_of(project), at(300), {});
  ASSERT_TRUE(plan);
  // Just n1 is reused, on its build in the new target. The other four count as never built,
  // although the head had builds of them in target a.
  EXPECT_EQ(decisions(*plan),
            R"([{"node":"n1","action":"reuse","code":"unchanged","message":"code and inputs unchanged since run )"
            R"(built-in-b"},{"node":"n2","action":"build","code":"never_built","message":"no successful build )"
            R"(recorded by NUV"},{"node":"n3","action":"build","code":"never_built","message":"no successful build )"
            R"(recorded by NUV"},{"node":"n4","action":"build","code":"never_built","message":"no successful build )"
            R"(recorded by NUV"},{"node":"n5","action":"build","code":"never_built","message":"no successful build )"
            R"(recorded by NUV"}])");
}

}  // namespace
