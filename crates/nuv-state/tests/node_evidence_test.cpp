/*
 * Checks the evidence that explain_failure attaches to a failed node, and the duration text used
 * in it. Most node tests start from the Failed fixture, change its run, plan, snapshot or earlier
 * runs, then call input() and compare the evidence as JSON or plain text. One kind of evidence is
 * isolated by leaving the others without material: a null plan drops the code comparison, a null
 * node drops the timing. Keep the fixture alive while an input is in use, because the input is
 * made from pointers to its members.
 */
#include <nuv_state/failure/duration_text.hpp>
#include <nuv_state/failure/explain_failure.hpp>

#include "failure_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace nuv_state::failure;
using namespace nuv_state::testing;

// The unit is chosen by size: whole milliseconds below 1000, tenths of a second below 60000, then
// minutes with two-digit seconds. Rounding is half up and comes after that choice, so 59960 gives
// 60.0s and not 1m 00s. In minutes a rounded second may carry: 119500 becomes 120 s, hence 2m 00s.
// The largest 64-bit value guards against adding 500 before the division, which would wrap round
// to 499.
TEST(DurationText, MillisecondsSecondsAndMinutes) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0ms"},         {999, "999ms"},        {1000, "1.0s"},        {1234, "1.2s"},
      {1950, "2.0s"},     {59949, "59.9s"},      {59960, "60.0s"},      {60000, "1m 00s"},
      {61500, "1m 02s"},  {119499, "1m 59s"},    {119500, "2m 00s"},    {3600000, "60m 00s"},
      {18446744073709551615u, "307445734561825m 52s"},
  };
  for (const auto& [milliseconds, want] : cases) {
    SCOPED_TRACE(milliseconds);
    EXPECT_EQ(duration_text(milliseconds), want);
  }
}

// "model.shop.orders" failed in run "run-9"; it was built before in run 3f2a9c1e-….
struct Failed {
  // Must stay above run: members are initialised in the order of declaration, and the initialiser
  // of run uses error.
  run_events::ErrorSummary error = error_of("Database Error: division by zero", "DatabaseError");
  run_events::RunSummary run = run_of("run-9", {node_run("model.shop.orders", NodeRunStatus::Error, error)});
  state::ExecutionPlan plan;
  state::StateSnapshot snapshot;
  std::vector<run_events::RunSummary> earlier;

  Failed() {
    plan.entries = {plan_entry("model.shop.orders", state::PlanAction::Build, state::ReasonCode::CodeChanged)};
    // The run of the last good build. Sentences quote its first eight characters, 3f2a9c1e, and an
    // earlier run with the whole id is taken as this same build.
    snapshot.nodes.emplace("model.shop.orders", state_by("3f2a9c1e-77b0-4c1d-9e2f-0a1b2c3d4e5f"));
  }

  FailureInput input() const {
    FailureInput in = node_failure("model.shop.orders", run, &error, &plan, &snapshot);
    in.earlier_runs = earlier;
    return in;
  }
};

TEST(NodeEvidence, TimingByPhaseAndDuration) {
  struct TimingCase {
    std::string_view name;
    std::optional<std::uint64_t> duration, compile, execute;
    bool with_node, ran;
    std::string_view want;  // the run_stats text, or "" for none
  };
  // The phase follows from which stats exist, not from their size: an execute time means execution
  // was reached, a compile time alone means it stopped while compiling, a lone duration names no
  // phase. Without a node summary, ran decides: false gives the sentence about compiling the
  // project, true gives nothing.
  const TimingCase cases[] = {
      {"executed", 2345, 100, 2000, true, true, "It failed after 2.3s, during execution (compile succeeded)."},
      {"compiling", std::nullopt, 40, std::nullopt, true, true, "It failed while compiling."},
      {"only a duration", 999, std::nullopt, std::nullopt, true, true, "It failed after 999ms."},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, true, true, ""},
      {"ran but no node summary", std::nullopt, std::nullopt, std::nullopt, false, true, ""},
      {"before anything ran", std::nullopt, std::nullopt, std::nullopt, false, false,
       "It failed while the project was compiled, before anything ran."},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Failed fixture;
    fixture.run.nodes.front().stats.duration_ms = c.duration;
    fixture.run.nodes.front().stats.compile_ms = c.compile;
    fixture.run.nodes.front().stats.execute_ms = c.execute;
    FailureInput input = fixture.input();
    // The plan's entry says CodeChanged and would add a fingerprint sentence, which breaks the
    // exact comparison below.
    input.plan = nullptr;
    if (!c.with_node) input.node = nullptr;
    input.ran = c.ran;
    const nuv_core::failure::ErrorExplanation explanation = explain_failure(input);
    if (c.want.empty()) {
      EXPECT_EQ(evidence_of(explanation), "[]");
    } else {
      EXPECT_EQ(evidence_of(explanation),
                R"([{"source":"run_stats","text":")" + std::string(c.want) + R"(","confirms":false}])");
    }
  }
}

TEST(NodeEvidence, CodeChangeSinceTheLastGoodBuild) {
  Failed fixture;
  fixture.plan.entries[0].changed_components = {"config", "sql"};
  EXPECT_EQ(evidence_of(explain_failure(fixture.input())),
            R"([{"source":"fingerprint","text":"Its code changed since its last successful build (`config`, `sql`), in run `3f2a9c1e`.","confirms":false}])");
  fixture.plan.entries[0].changed_components.clear();
  EXPECT_EQ(explain_failure(fixture.input()).evidence.front().text.str(),
            "Its code changed since its last successful build, in run `3f2a9c1e`.");
  // A reused node whose digests match that failed anyway.
  fixture.plan.entries[0] = plan_entry("model.shop.orders", state::PlanAction::Reuse, state::ReasonCode::Unchanged);
  // Equal digests back up the claim that nothing changed. The reason code isn't enough: once after
  // is d2 below, the entry still says Unchanged but the digests disagree, so neither sentence is
  // given.
  fixture.plan.entries[0].before = "d1";
  fixture.plan.entries[0].after = "d1";
  EXPECT_EQ(explain_failure(fixture.input()).evidence.front().text.str(),
            "Its code didn't change since its last successful build, in run `3f2a9c1e`.");
  fixture.plan.entries[0].after = "d2";
  EXPECT_EQ(evidence_of(explain_failure(fixture.input())), "[]");
  // Without a recorded state there is nothing to compare with.
  fixture.plan.entries[0].after = "d1";
  fixture.snapshot.nodes.clear();
  EXPECT_EQ(evidence_of(explain_failure(fixture.input())), "[]");
}

TEST(NodeEvidence, NewUpstreamDataSinceTheLastBuild) {
  Failed fixture;
  fixture.plan.entries[0] = plan_entry("model.shop.orders", state::PlanAction::Build, state::ReasonCode::NewUpstreamData);
  // Two of these six lead to a sentence. orders went from 42 to 43 with exact readings, so the
  // versions are quoted; items changed too, but its readings are semantic, so just the fact is
  // told. same equals the recorded 5, unversioned has no recorded version, now_none has no value
  // now, and other differs but its kind isn't source_data_version.
  fixture.plan.entries[0].evidence = {
      {"source_data_version", "source.shop.raw.orders", "43", state::Exactness::Exact},
      {"source_data_version", "source.shop.raw.items", "2026-01-02 10:00", state::Exactness::Semantic},
      {"source_data_version", "source.shop.raw.same", "5", state::Exactness::Exact},
      {"source_data_version", "source.shop.raw.unversioned", "7", state::Exactness::Exact},
      {"source_data_version", "source.shop.raw.now_none", std::nullopt, state::Exactness::None},
      {"fingerprint", "source.shop.raw.other", "9", state::Exactness::Exact},
  };
  state::NodeState& recorded = fixture.snapshot.nodes.at("model.shop.orders");
  recorded.inputs = {{"source.shop.raw.orders", state::DataVersion{"42", state::Exactness::Exact, "probe"}},
                     {"source.shop.raw.items", state::DataVersion{"2026-01-01 10:00", state::Exactness::Semantic, "x"}},
                     {"source.shop.raw.same", state::DataVersion{"5", state::Exactness::Exact, "probe"}},
                     {"source.shop.raw.unversioned", std::nullopt},
                     {"source.shop.raw.now_none", state::DataVersion{"1", state::Exactness::Exact, "probe"}},
                     {"source.shop.raw.other", state::DataVersion{"1", state::Exactness::Exact, "probe"}}};
  EXPECT_EQ(evidence_of(explain_failure(fixture.input())),
            R"([{"source":"source_versions","text":"Upstream `orders` has new data since then (version `42` → `43`).","confirms":false},)"
            R"({"source":"source_versions","text":"Upstream `items` has new data since then.","confirms":false}])");
}

run_events::RunSummary earlier_run(std::string id, NodeRunStatus status,
                                   std::optional<run_events::ErrorSummary> error = std::nullopt) {
  // model.shop.other comes first and succeeds, so a lookup that took the first node instead of
  // matching the id would read the wrong outcome.
  return run_of(std::move(id), {node_run("model.shop.other", NodeRunStatus::Success),
                                node_run("model.shop.orders", status, std::move(error))});
}

std::string history_of(const Failed& fixture) {
  FailureInput input = fixture.input();
  input.plan = nullptr;  // no code-change evidence
  input.node = nullptr;  // no timing evidence
  // With no node and ran false, the sentence about a failure before anything ran would come first
  // and hide the history.
  input.ran = true;
  const nuv_core::failure::ErrorExplanation explanation = explain_failure(input);
  return explanation.evidence.empty() ? "" : explanation.evidence.front().text.str();
}

TEST(NodeEvidence, EarlierRunsOfTheSameNode) {
  const run_events::ErrorSummary same = error_of("Database Error: division by zero", "DatabaseError");
  const run_events::ErrorSummary other_kind = error_of("Database Error: division by zero", "RuntimeError");
  struct HistoryCase {
    std::string_view name;
    std::vector<run_events::RunSummary> earlier;
    std::string_view want;
  };
  // Runs are listed newest first. In the seven-run case r7 to r3 are taken: r7 and r5 failed
  // alike, the skipped r3 still counts as a run, and r2 and r1 are too old, hence 2 of 5. Failing
  // the same way needs the same error kind too: other_kind has the same message and doesn't match,
  // yet it still rules out "built fine". When the one success is the build recorded in the
  // snapshot, the sentence is left out.
  const HistoryCase cases[] = {
      {"no earlier run", {}, ""},
      {"seven runs: only the five newest count",
       {earlier_run("r7", NodeRunStatus::Error, same), earlier_run("r6", NodeRunStatus::Success),
        earlier_run("r5", NodeRunStatus::Error, same), earlier_run("r4", NodeRunStatus::Success),
        earlier_run("r3", NodeRunStatus::Skipped), earlier_run("r2", NodeRunStatus::Error, same),
        earlier_run("r1", NodeRunStatus::Error, same)},
       "It failed the same way in 2 of its last 5 runs."},
      {"queued and running don't count towards the five",
       {earlier_run("r4", NodeRunStatus::Queued), earlier_run("r3", NodeRunStatus::Running),
        earlier_run("r2", NodeRunStatus::Error, same)},
       "It failed the same way in 1 of its last run."},
      {"another kind is another failure; all built fine otherwise",
       {earlier_run("r2", NodeRunStatus::Error, other_kind), earlier_run("r1", NodeRunStatus::Success)}, ""},
      {"built fine in every run taken",
       {earlier_run("r2", NodeRunStatus::Success), earlier_run("r1", NodeRunStatus::Success)},
       "It built fine in its last 2 runs."},
      {"runs without the node are passed over",
       {run_of("r3", {node_run("model.shop.other", NodeRunStatus::Error)}), earlier_run("r2", NodeRunStatus::Success)},
       "It built fine in its last run."},
      {"the one run that built it is the recorded build",
       {earlier_run("3f2a9c1e-77b0-4c1d-9e2f-0a1b2c3d4e5f", NodeRunStatus::Success)}, ""},
  };
  for (const HistoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Failed fixture;
    fixture.earlier = c.earlier;
    EXPECT_EQ(history_of(fixture), c.want);
  }
  // Without an error of its own, a run of failures doesn't say "the same way", and mixed
  // outcomes say nothing.
  Failed fixture;
  fixture.earlier = {earlier_run("r2", NodeRunStatus::Error, same), earlier_run("r1", NodeRunStatus::Success)};
  FailureInput input = fixture.input();
  input.plan = nullptr;
  input.node = nullptr;
  input.error = nullptr;
  EXPECT_EQ(evidence_of(explain_failure(input)), "[]");
}

TEST(NodeEvidence, AllFourInOrder) {
  Failed fixture;
  fixture.run.nodes.front().stats.duration_ms = 61500;
  // No compile time is set, yet the sentence says compile succeeded: reaching execution is proof
  // enough.
  fixture.run.nodes.front().stats.execute_ms = 60000;
  // The entry keeps its reason CodeChanged, so the version comparison works from the evidence and
  // the recorded inputs and doesn't need the reason NewUpstreamData.
  fixture.plan.entries[0].evidence = {{"source_data_version", "source.shop.raw.orders", "43", state::Exactness::Exact}};
  fixture.snapshot.nodes.at("model.shop.orders").inputs = {
      {"source.shop.raw.orders", state::DataVersion{"42", state::Exactness::Exact, "probe"}}};
  fixture.earlier = {earlier_run("r2", NodeRunStatus::Success), earlier_run("r1", NodeRunStatus::Success)};
  EXPECT_EQ(evidence_of(explain_failure(fixture.input())),
            R"([{"source":"run_stats","text":"It failed after 1m 02s, during execution (compile succeeded).","confirms":false},)"
            R"({"source":"fingerprint","text":"Its code changed since its last successful build, in run `3f2a9c1e`.","confirms":false},)"
            R"({"source":"source_versions","text":"Upstream `orders` has new data since then (version `42` → `43`).","confirms":false},)"
            R"({"source":"run_history","text":"It built fine in its last 2 runs.","confirms":false}])");
}

}  // namespace
