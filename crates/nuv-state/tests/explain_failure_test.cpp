/*
 * Covers explain_failure, which turns a failed node, check or whole run into an explanation, and
 * the helpers node_label and short_run_id. A test fills a FailureInput with pointers to the run,
 * the error and, where needed, the plan, snapshot or index, then compares the explanation or one
 * part of it as JSON. The input doesn't own what it points to, so the fixtures and locals have to
 * outlive it. Several tests change one field of the same input and explain again, which shows what
 * that field alone contributes.
 */
#include <nuv_state/failure/explain_failure.hpp>

#include "failure_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace nuv_state::failure;
using namespace nuv_state::testing;

// The failed node "model.shop.orders" of run "run-1", failing with a database error.
struct NodeFailure {
  // This has to be declared before run, whose initialiser reads it: members are initialised in the
  // order of their declaration.
  run_events::ErrorSummary error = error_of("Database Error: relation busy", "DatabaseError");
  run_events::RunSummary run = run_of("run-1", {node_run("model.shop.orders", NodeRunStatus::Error, error)});

  // The input refers to this object's run and error, so the object must stay alive, and must not
  // be a temporary, while the input is in use.
  FailureInput input(catalogue::Classification classification) const {
    FailureInput in = node_failure("model.shop.orders", run, &error);
    in.classification = std::move(classification);
    return in;
  }
};

// An unmatched classification prints neither a symptom nor a pattern. The category alone picks the
// headline, and the detail admits that the cause isn't known. The engine's own message is passed
// on as it is.
TEST(ExplainFailure, AnUnrecognisedNodeFailureSaysWhatIsKnown) {
  const NodeFailure failure;
  FailureInput input = failure.input(unmatched(Category::Database));
  EXPECT_EQ(json_of(explain_failure(input)),
            R"({"schema_version":{"major":1,"minor":3},"node":"model.shop.orders","category":"database",)"
            R"("confidence":"not_recognised","headline":"The warehouse rejected the query",)"
            R"("detail":"NUV doesn't recognise this error, so it won't guess the cause. Here is what it does know.",)"
            R"("suggestions":[{"text":"Read dbt's message below and the full log."}],)"
            R"("engine_message":{"engine":"dbt","kind":"DatabaseError","message":"Database Error: relation busy"}})");
  // A retry record adds a second suggestion after the advice to read the message. As the cause is
  // unknown, its wording leaves open whether a retry will help.
  input.retry = true;
  EXPECT_EQ(json_of(explain_failure(input)),
            R"({"schema_version":{"major":1,"minor":3},"node":"model.shop.orders","category":"database",)"
            R"("confidence":"not_recognised","headline":"The warehouse rejected the query",)"
            R"("detail":"NUV doesn't recognise this error, so it won't guess the cause. Here is what it does know.",)"
            R"("suggestions":[{"text":"Read dbt's message below and the full log."},)"
            R"({"text":"If it may be transient (timeouts, locks), retry what failed:","commands":["nuv state retry --failed"]}],)"
            R"("engine_message":{"engine":"dbt","kind":"DatabaseError","message":"Database Error: relation busy"}})");
}

// A recognised symptom replaces the category's headline with its own, adds the pattern with its
// catalogue, version and id, and drops the detail. Since a lock conflict is transient, the retry
// is the only suggestion.
TEST(ExplainFailure, ALockConflictIsTransientAndNeedsNoReading) {
  const NodeFailure failure;
  FailureInput input = failure.input(matched("lock-wait", Category::Timeout, Symptom::LockConflict));
  input.retry = true;
  EXPECT_EQ(json_of(explain_failure(input)),
            R"({"schema_version":{"major":1,"minor":3},"node":"model.shop.orders","category":"timeout",)"
            R"("symptom":"lock_conflict","confidence":"known_pattern","pattern":{"catalogue":"dbt","version":"5","id":"lock-wait"},)"
            R"("headline":"A lock or a concurrent write got in the way",)"
            R"("suggestions":[{"text":"If it may be transient (timeouts, locks), retry what failed:","commands":["nuv state retry --failed"]}],)"
            R"("engine_message":{"engine":"dbt","kind":"DatabaseError","message":"Database Error: relation busy"}})");
}

// The three fields after the classification are copied to the input fields of the same names, and
// only the suggestions of the result are compared.
struct RetryCase {
  std::string_view name;
  catalogue::Classification classification;
  bool retry;
  std::optional<std::string_view> state_db;
  bool ran;
  std::string want;  // the suggestions
};

// With a retry record the last suggestion is a retry, worded as "Then" for a permission error and
// as "If it may be transient" for a timeout. Without one, running the same command again is
// suggested only if nothing ran. ".nuv/ci.db" is repeated in the command as --state-db, but "my
// state.db" has a space, so the command is left out and the sentence stays.
TEST(ExplainFailure, RetryOrRunAgain) {
  const RetryCase cases[] = {
      {"recognised, not transient", matched("perm", Category::Permission, Symptom::PermissionDenied), true, std::nullopt,
       true,
       R"([{"text":"Check the grants of the role or user the profile connects as."},)"
       R"({"text":"Then retry what failed:","commands":["nuv state retry --failed"]}])"},
      {"the named state database is repeated", matched("perm", Category::Permission, Symptom::PermissionDenied), true,
       ".nuv/ci.db", true,
       R"([{"text":"Check the grants of the role or user the profile connects as."},)"
       R"({"text":"Then retry what failed:","commands":["nuv state retry --failed --state-db .nuv/ci.db"]}])"},
      {"a state database that isn't code-like drops the command", matched("timeout", Category::Timeout, Symptom::QueryTimeout),
       true, "my state.db", true, R"([{"text":"If it may be transient (timeouts, locks), retry what failed:"}])"},
      {"no retry record and nodes ran: no retry suggestion", unmatched(), false, std::nullopt, true,
       R"([{"text":"Read dbt's message below and the full log."}])"},
      {"no retry record and nothing ran", unmatched(), false, std::nullopt, false,
       R"([{"text":"Read dbt's message below and the full log."},)"
       R"({"text":"Then run the same command again: nothing was built or recorded."}])"},
      {"a state database is named only with a retry record", unmatched(), false, ".nuv/ci.db", false,
       R"([{"text":"Read dbt's message below and the full log."},)"
       R"({"text":"Then run the same command again: nothing was built or recorded."}])"},
  };
  const NodeFailure failure;
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new input, so a state database or flag from one case can't leak into
    // the next.
    FailureInput input = failure.input(c.classification);
    input.retry = c.retry;
    input.state_db = c.state_db;
    input.ran = c.ran;
    EXPECT_EQ(suggestions_of(explain_failure(input)), c.want);
  }
}

// No node exists to blame here, so the subject is the plain word "project" and the input's node is
// left unset. The engine message has no "kind" because the error was made without one.
TEST(ExplainFailure, ARunThatFailedBeforeAnyNodeRan) {
  const run_events::ErrorSummary error = error_of("Compilation Error: something is wrong");
  const run_events::RunSummary run = run_of("run-1", {});
  FailureInput input;
  input.subject = "project";
  input.catalogue = k_dbt;
  input.classification = unmatched(Category::Compilation);
  input.error = &error;
  input.run = &run;
  // Together with the compilation category this gives the run_stats evidence, and with no retry
  // record it also gives the suggestion to run the command again.
  input.ran = false;
  EXPECT_EQ(json_of(explain_failure(input)),
            R"({"schema_version":{"major":1,"minor":3},"node":"project","category":"compilation",)"
            R"("confidence":"not_recognised","headline":"The model's code couldn't be compiled",)"
            R"("detail":"NUV doesn't recognise this error, so it won't guess the cause. Here is what it does know.",)"
            R"("evidence":[{"source":"run_stats","text":"It failed while the project was compiled, before anything ran.","confirms":false}],)"
            R"("suggestions":[{"text":"Read dbt's message below and the full log."},)"
            R"({"text":"Then run the same command again: nothing was built or recorded."}],)"
            R"("engine_message":{"engine":"dbt","message":"Compilation Error: something is wrong"}})");
}

// No classification is set, so the defaults have to give "not_recognised", with the category and
// headline of a failed test. The input has no error either, so there is no engine message. The
// covers come out sorted: customers stands before orders although the check lists them the other
// way round.
TEST(ExplainFailure, AnUnrecognisedCheckWithoutRowsOrError) {
  const run_events::RunSummary run =
      run_of("run-1", {node_run("model.shop.orders", NodeRunStatus::Success)},
             {check_run("test.shop.unique_orders_id", {"model.shop.orders", "model.shop.customers"}, CheckStatus::Failed)});
  FailureInput input;
  input.subject = "test.shop.unique_orders_id";
  input.catalogue = k_dbt;
  input.run = &run;
  // Points into the run's own list of checks, so that vector mustn't be changed while the input is
  // in use. The expected text below starts with "check-" and adds the handle from its seventh
  // character on, so that the prefix isn't written twice.
  input.check = &run.checks.front();
  EXPECT_EQ(json_of(explain_failure(input)),
            R"({"schema_version":{"major":1,"minor":3},"node":"check-)" +
                nuv_core::failure::check_handle("test.shop.unique_orders_id").substr(6) +
                R"(","check":{"covers":["model.shop.customers","model.shop.orders"]},"category":"test_failure",)"
                R"("confidence":"not_recognised","headline":"A test failed",)"
                R"("detail":"NUV doesn't recognise this error, so it won't guess the cause. Here is what it does know.",)"
                R"("suggestions":[{"text":"Read dbt's message below and the full log."}]})");
}

// The two flags choose whether the shared plan and index are passed or null, so the same id can be
// looked up with either, both or neither.
struct LabelCase {
  std::string_view name;
  std::string_view id;
  bool with_plan;
  bool with_index;
  std::string_view want;
};

// The first source with a usable name wins: the index, then the plan, then the id itself. An empty
// index name is skipped, but an empty plan name is taken as it stands. For a versioned model the
// index holds the bare name, so "orders" with the id model.shop.orders.v2 becomes "orders.v2". A
// name that already ends in its version, like "orders.v3", doesn't get it twice.
TEST(NodeLabel, IndexThenPlanThenTheNameInTheId) {
  state::ExecutionPlan plan;
  plan.entries = {plan_entry("model.shop.orders"), plan_entry("model.shop.unnamed")};
  plan.entries[0].name = "orders_in_plan";
  plan.entries[1].name = "";
  // A second entry with an id already in the plan: the label has to come from the first one,
  // "orders_in_plan".
  plan.entries.push_back(plan_entry("model.shop.orders"));
  plan.entries.back().name = "second";
  plan.entries.push_back(plan_entry("model.shop.orders.v2"));
  plan.entries.back().name = "orders.v2";
  catalogue::ProjectIndex index;
  index.nodes.emplace("model.shop.orders", catalogue::IndexedNode::named("orders_v2"));
  index.nodes.emplace("model.shop.empty", catalogue::IndexedNode::named(""));
  index.nodes.emplace("model.shop.orders.v2", catalogue::IndexedNode::named("orders"));
  index.nodes.emplace("model.shop.orders.v3", catalogue::IndexedNode::named("orders.v3"));
  // The version itself has a dot here, so taking only the part after the last dot would give "1"
  // instead of "v2.1".
  index.nodes.emplace("model.bakery.sales_summary.v2.1", catalogue::IndexedNode::named("sales_summary"));
  const LabelCase cases[] = {
      {"neither index nor plan", "model.shop.orders", false, false, "orders"},
      {"the index's name", "model.shop.orders", true, true, "orders_v2"},
      {"the plan's first entry", "model.shop.orders", true, false, "orders_in_plan"},
      {"an empty index name falls through", "model.shop.empty", false, true, "empty"},
      {"an empty plan name is taken", "model.shop.unnamed", true, false, ""},
      {"an id without a dot", "project", false, false, "project"},
      {"a versioned model without index or plan", "model.shop.orders.v2", false, false, "orders.v2"},
      {"a versioned model named by the index", "model.shop.orders.v2", false, true, "orders.v2"},
      {"an index name already versioned", "model.shop.orders.v3", false, true, "orders.v3"},
      {"a versioned model in the plan", "model.shop.orders.v2", true, false, "orders.v2"},
      {"a model named like a version", "model.shop.v2", false, false, "v2"},
      // A seed's, snapshot's or model's name is all of its id after the package, dots and all.
      {"a seed named with a dot", "seed.shop.orders.v2", false, false, "orders.v2"},
      {"a model named with a dot", "model.shop.orders.vx", false, false, "orders.vx"},
      {"a snapshot named with a dot", "snapshot.shop.daily.orders", false, false, "daily.orders"},
      {"other ids keep their last part", "unit_test.shop.orders.checks_totals", false, false, "checks_totals"},
      {"a dotted version", "model.bakery.sales_summary.v2.1", false, false, "sales_summary.v2.1"},
      {"a dotted version named by the index", "model.bakery.sales_summary.v2.1", false, true, "sales_summary.v2.1"},
      {"a name ending in a dot", "model.shop.orders.v2.", false, false, "orders.v2."},
      {"a name with two dots in a row", "model.shop.orders.v2..1", false, false, "orders.v2..1"},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_label(c.with_plan ? &plan : nullptr, c.with_index ? &index : nullptr, c.id), c.want);
  }
}

// The limit counts bytes, not characters. An id of eight bytes or fewer comes back whole. If byte
// eight is the first half of a two-byte character, cutting there would leave broken UTF-8, so the
// id isn't shortened at all. In the last line the character starts at the ninth byte, so the cut
// falls before it.
TEST(ShortRunId, FirstEightBytesUnlessThatCutsACharacter) {
  EXPECT_EQ(short_run_id("3f2a9c1e-77b0-4c1d-9e2f-0a1b2c3d4e5f"), "3f2a9c1e");
  EXPECT_EQ(short_run_id("12345678"), "12345678");
  EXPECT_EQ(short_run_id("run-1"), "run-1");
  EXPECT_EQ(short_run_id("1234567\xC3\xA9x"), "1234567\xC3\xA9x");  // é spans the eighth and ninth bytes
  EXPECT_EQ(short_run_id("12345678\xC3\xA9"), "12345678");
}

// A depends on nothing, B on A, C on B, D on A (not skipped); E names A as its blocker.
struct ImpactRun {
  run_events::ErrorSummary error = error_of("boom");
  run_events::RunSummary run = run_of("run-2", {node_run("model.p.a", NodeRunStatus::Error, error),
                                                node_run("model.p.b", NodeRunStatus::Skipped),
                                                node_run("model.p.c", NodeRunStatus::Skipped),
                                                node_run("model.p.d", NodeRunStatus::Success),
                                                node_run("model.p.e", NodeRunStatus::Skipped, std::nullopt, {"model.p.a"}),
                                                node_run("model.p.f", NodeRunStatus::Skipped)});
  state::ExecutionPlan plan;
  state::StateSnapshot snapshot;

  // The links are set up to tell the rules apart. c lists b twice but may appear only once in the
  // result. e has no parents in the plan and is tied to a only by the blocker named in the run. f
  // is skipped too, but nothing links it to a, so it must not be listed.
  ImpactRun() {
    plan.entries = {plan_entry("model.p.a"),
                    plan_entry("model.p.b", state::PlanAction::Build, std::nullopt, {"model.p.a"}),
                    plan_entry("model.p.c", state::PlanAction::Build, std::nullopt, {"model.p.b", "model.p.b"}),
                    plan_entry("model.p.d", state::PlanAction::Build, std::nullopt, {"model.p.a"}),
                    plan_entry("model.p.e"),
                    plan_entry("model.p.f")};
    // Only c and e have an earlier build in the snapshot. b has none, so it is blocked but can't
    // be among the kept nodes.
    snapshot.nodes.emplace("model.p.c", state_by("run-1"));
    snapshot.nodes.emplace("model.p.e", state_by("run-1"));
  }

  // Borrows the fixture's run, error, plan and snapshot, so the fixture must outlive the input.
  // Tests that change the fixture do so before they call this.
  FailureInput input() const { return node_failure("model.p.a", run, &error, &plan, &snapshot); }
};

// "none" stands for an explanation without an impact, which the tests must tell apart from an
// impact whose lists are empty.
std::string impact_of(const nuv_core::failure::ErrorExplanation& explanation) {
  if (!explanation.impact) return "none";
  nuv_core::json::Writer out;
  write_json(out, *explanation.impact);
  return out.take();
}

// The walk starts at a and goes on only through skipped nodes: b reads a, and c reads b. d reads a
// as well but succeeded, so it isn't blocked. e comes in through its named blocker. The kept list
// is the part of the blocked nodes that the snapshot has a state for.
TEST(ExplainFailure, ImpactThroughSkippedNodesAndNamedBlockers) {
  const ImpactRun fixture;
  FailureInput input = fixture.input();
  const std::string want = R"({"blocked":["model.p.b","model.p.c","model.p.e"],"kept":["model.p.c","model.p.e"]})";
  EXPECT_EQ(impact_of(explain_failure(input)), want);
  // Borrowed lookups give the same explanation; lookups made over another run are not used.
  const RunLookups lookups(&fixture.plan, &fixture.run, {}, nullptr, &fixture.snapshot);
  // The input only points to the lookups, so they must live until the explanation is made.
  input.lookups = &lookups;
  EXPECT_EQ(impact_of(explain_failure(input)), want);
  const run_events::RunSummary other = run_of("run-3", {});
  // These lookups share the plan and snapshot but were made over a run without nodes. If they were
  // used, no skipped node would be found and the lists would change.
  const RunLookups stale(&fixture.plan, &other, {}, nullptr, &fixture.snapshot);
  input.lookups = &stale;
  EXPECT_EQ(impact_of(explain_failure(input)), want);
  // Without a plan only named blockers count; without a run there is no impact.
  input.lookups = nullptr;
  // b and c hang on a only through the plan's parent links, so both drop out and e is left.
  input.plan = nullptr;
  EXPECT_EQ(impact_of(explain_failure(input)), R"({"blocked":["model.p.e"],"kept":["model.p.e"]})");
  // Which nodes were skipped is known from the run alone, so without it there is no impact at all,
  // not even an empty one.
  input.run = nullptr;
  EXPECT_EQ(impact_of(explain_failure(input)), "none");
}

// The same links are walked from the check, starting at the readers of a, the node it covers. e is
// missing this time: it names a as its blocker, not the check, and no plan link leads to it.
TEST(ExplainFailure, ACheckBlocksWhatReadsTheNodesItCovers) {
  ImpactRun fixture;
  fixture.run.checks = {check_run("test.p.not_null_a_id", {"model.p.a"}, CheckStatus::Failed, 3)};
  FailureInput input = fixture.input();
  // The input was made for the failed node a. To describe the check instead, the subject and check
  // are replaced and the node's error and node pointer are cleared.
  input.subject = "test.p.not_null_a_id";
  input.check = &fixture.run.checks.front();
  input.error = nullptr;
  input.node = nullptr;
  EXPECT_EQ(impact_of(explain_failure(input)), R"({"blocked":["model.p.b","model.p.c"],"kept":["model.p.c"]})");
}

// The run's indexes over inputs that aren't tidy: a plan that lists a node twice (it reads
// through its first entry), a run that lists a name twice and out of byte order, a source that a
// failed check covers, and earlier runs whose nodes come in another order than this run's.
TEST(ExplainFailure, ImpactAndEarlierRunsOverRepeatsAndOtherOrders) {
  using state::PlanAction;
  const run_events::ErrorSummary boom = error_of("boom");
  // c lists both the source and a as parents, so it can be reached from the failed node and from
  // the failed check. The run below gives d before a, so the sorted lists in the result can't
  // simply follow the run's order.
  state::ExecutionPlan plan;
  plan.entries = {plan_entry("model.p.a"),
                  plan_entry("model.p.c", PlanAction::Build, std::nullopt, {"source.p.s", "model.p.a"}),
                  plan_entry("model.p.b", PlanAction::Build, std::nullopt, {"model.p.a"}),
                  plan_entry("model.p.b", PlanAction::Build, std::nullopt, {"model.p.c"}),
                  plan_entry("model.p.d", PlanAction::Build, std::nullopt, {"model.p.b"})};
  run_events::RunSummary run = run_of("run-3", {node_run("model.p.d", NodeRunStatus::Skipped),
                                                node_run("model.p.a", NodeRunStatus::Error, boom),
                                                node_run("model.p.c", NodeRunStatus::Skipped),
                                                node_run("model.p.b", NodeRunStatus::Skipped),
                                                node_run("model.p.b", NodeRunStatus::Skipped)});
  // The check is already in the run when the failure of a is explained, and the same run then
  // serves for the check's own explanation below.
  run.checks = {check_run("test.p.fresh_s", {"source.p.s"}, CheckStatus::Failed, 2)};
  // The history for a: it failed with "boom" in run-2 and run-1 and succeeded in run-0, which
  // gives "2 of its last 3 runs". The current run-3 isn't counted. The position of a differs
  // between the runs, so it has to be found by name.
  const std::vector<run_events::RunSummary> earlier = {
      run_of("run-2", {node_run("model.p.d", NodeRunStatus::Success), node_run("model.p.a", NodeRunStatus::Error, boom)}),
      run_of("run-1", {node_run("model.p.a", NodeRunStatus::Error, boom), node_run("model.p.d", NodeRunStatus::Success)}),
      run_of("run-0", {node_run("model.p.b", NodeRunStatus::Success), node_run("model.p.c", NodeRunStatus::Success),
                       node_run("model.p.a", NodeRunStatus::Success)}),
  };
  // c has no recorded state, so it is blocked but not kept. z has a state but is in neither the
  // run nor the plan, so it must not show up among the kept nodes.
  state::StateSnapshot snapshot;
  snapshot.nodes.emplace("model.p.b", state_by("run-0"));
  snapshot.nodes.emplace("model.p.d", state_by("run-0"));
  snapshot.nodes.emplace("model.p.z", state_by("run-0"));

  FailureInput input = node_failure("model.p.a", run, &boom, &plan, &snapshot);
  input.earlier_runs = earlier;
  const nuv_core::failure::ErrorExplanation failed = explain_failure(input);
  EXPECT_EQ(impact_of(failed), R"({"blocked":["model.p.b","model.p.c","model.p.d"],"kept":["model.p.b","model.p.d"]})");
  EXPECT_EQ(evidence_of(failed),
            R"([{"source":"run_history","text":"It failed the same way in 2 of its last 3 runs.","confirms":false}])");

  // Turns the same input into one for the check. It covers source.p.s, which is no node of the
  // run, so the walk has to begin at c, the plan entry that lists the source as a parent.
  input.subject = "test.p.fresh_s";
  input.check = &run.checks.front();
  input.error = nullptr;
  input.node = nullptr;
  EXPECT_EQ(impact_of(explain_failure(input)),
            R"({"blocked":["model.p.b","model.p.c","model.p.d"],"kept":["model.p.b","model.p.d"]})");
}

// The second finding has the same symptom as the classification, so it moves to the front, is
// marked as confirming and raises the confidence to "known_pattern_with_evidence". The other
// finding has no symptom and stays as plain evidence. "profile credentials" has a space and so
// isn't code-like, which is why its name is hidden in both the text and the data, while
// dbt_version is shown.
TEST(ExplainFailure, DoctorFindingsThatBearOnTheSymptomComeFirst) {
  const NodeFailure failure;
  FailureInput input = failure.input(matched("auth", Category::Connection, Symptom::CredentialsMissing));
  const DoctorFinding findings[] = {
      {"dbt_version", nuv_core::failure::Text().plain("dbt 1.9 is installed."), nuv_core::diagnostic::Status::Ok,
       std::nullopt},
      {"profile credentials", nuv_core::failure::Text().plain("The password is empty."),
       nuv_core::diagnostic::Status::Error, Symptom::CredentialsMissing},
  };
  input.doctor_checks = findings;
  EXPECT_EQ(json_of(explain_failure(input)),
            R"({"schema_version":{"major":1,"minor":3},"node":"model.shop.orders","category":"connection",)"
            R"("symptom":"credentials_missing","confidence":"known_pattern_with_evidence",)"
            R"("pattern":{"catalogue":"dbt","version":"5","id":"auth"},"headline":"Credentials are missing or were rejected",)"
            R"("evidence":[{"source":"doctor","text":"Check [name hidden] (error): The password is empty.","confirms":true,)"
            R"("data":{"kind":"doctor_check","check":"[name hidden]","status":"error"}},)"
            R"({"source":"doctor","text":"Check `dbt_version` (ok): dbt 1.9 is installed.","confirms":false,)"
            R"("data":{"kind":"doctor_check","check":"dbt_version","status":"ok"}}],)"
            R"("suggestions":[{"text":"Check the profile, target and credentials NUV and the engine use:","commands":["nuv doctor"]}],)"
            R"("engine_message":{"engine":"dbt","kind":"DatabaseError","message":"Database Error: relation busy"}})");
}

// Two line numbers are kept apart: 12 is where the index found the call to the undefined macro,
// and 7 is the line the engine reported. The first goes with the source file as "line", the second
// stays "reported_line".
TEST(ExplainFailure, LocationFromTheIndexAndTheReportedLine) {
  NodeFailure failure;
  // The input points to this error, so the line and log path set here reach the explanation
  // without making the run again.
  failure.error.line = 7;
  failure.error.details_at = "logs/dbt.log";
  catalogue::ProjectIndex index;
  catalogue::IndexedNode node = catalogue::IndexedNode::named("orders")
                                    .in_file("models/orders.sql", "target/compiled/shop/models/orders.sql")
                                    .calling_undefined({{"cents_to_dollars", 12}});
  // The node is moved into the index and must not be read after this.
  index.nodes.emplace("model.shop.orders", std::move(node));
  FailureInput input = failure.input(matched("macro", Category::Compilation, Symptom::UnknownMacro));
  input.index = &index;
  // Says that the index describes the files of this very run. Only then can the line of the
  // undefined call be trusted to fit the failure.
  input.artifacts_from_run = true;
  const nuv_core::failure::ErrorExplanation explanation = explain_failure(input);
  nuv_core::json::Writer out;
  write_json(out, *explanation.location);
  EXPECT_EQ(out.take(),
            R"({"file":"models/orders.sql","line":12,"compiled_file":"target/compiled/shop/models/orders.sql","reported_line":7})");
  // The undefined call's line only with this run's artifacts; without an index entry only the
  // reported line is left.
  input.artifacts_from_run = false;
  // The location itself is still there, so reading through it is fine; only the line inside it is
  // absent.
  EXPECT_EQ(explain_failure(input).location->line, std::nullopt);
  input.index = nullptr;
  const nuv_core::failure::ErrorExplanation bare = explain_failure(input);
  // Without the index the file, line and compiled file are all absent, and only the last field,
  // the reported line, is set.
  EXPECT_EQ(bare.location, (nuv_core::failure::Location{std::nullopt, std::nullopt, std::nullopt, 7}));
  // The path of the log comes from the error, not from the index, so it survives the loss of the
  // index.
  EXPECT_EQ(bare.engine_message->details_at, "logs/dbt.log");
}

}  // namespace
