/*
 * Checks how a failed data test is explained: headline, evidence, suggestions and the commands in
 * them. Most tests start from one fixture, a `unique` test that failed after its model was
 * rebuilt, change a single fact in it or in the input made from it, and compare the resulting text
 * or the whole JSON. Smaller groups cover the phrase that names a test, the history of earlier
 * runs, and which state database a suggested command names.
 */
#include <nuv_state/failure/checks.hpp>
#include <nuv_state/failure/explain_failure.hpp>

#include "failure_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace nuv_state::failure;
using namespace nuv_state::testing;

constexpr std::string_view k_check = "test.shop.unique_orders_order_id.3f1a";

// Computed from the id, so the expected JSON doesn't spell out a handle that depends on how
// handles are made.
std::string handle() { return nuv_core::failure::check_handle(k_check); }

// The unique test on order_id of orders, run in "run-5" after orders was rebuilt.
struct CheckRun {
  // The fixture owns what `input` points to, so it has to outlive the inputs made from it.
  catalogue::ProjectIndex index;
  run_events::RunSummary run;
  state::ExecutionPlan plan;
  state::StateSnapshot snapshot;
  // Newest run first, empty unless a test fills it.
  std::vector<run_events::RunSummary> earlier;

  explicit CheckRun(std::optional<std::uint64_t> failures) {
    // The index is what tells the explanation that this is a `unique` test on `order_id`; the run
    // itself knows only the check's id and the nodes it covers.
    index.nodes.emplace(std::string(k_check),
                        catalogue::IndexedNode::named("unique_orders_order_id")
                            .checking(catalogue::CheckTarget::make("unique", "order_id", "model.shop.orders")));
    index.nodes.emplace("model.shop.orders", built_model("orders"));
    // `failures` is the number of failing rows the run reports; none stands for a run that gave no
    // number.
    run = run_of("run-5", {node_run("model.shop.orders", NodeRunStatus::Success)},
                 {check_run(std::string(k_check), {"model.shop.orders"}, CheckStatus::Failed, failures)});
    // A build because of changed code, which the evidence words as `orders` having changed in this
    // run.
    plan.entries = {plan_entry("model.shop.orders", state::PlanAction::Build, state::ReasonCode::CodeChanged)};
  }

  // Leaves the classification, the error and the state databases unset, so a test adds just those
  // it is about.
  FailureInput input() const {
    FailureInput in;
    in.subject = k_check;
    in.catalogue = k_dbt;
    in.run = &run;
    // Points at an element of a vector, so tests that add or remove checks have to call `input`
    // afterwards.
    in.check = &run.checks.front();
    in.plan = &plan;
    in.snapshot = &snapshot;
    in.index = &index;
    in.earlier_runs = earlier;
    // With this set, the project evidence says what the project declares; otherwise it speaks of
    // the project as it is now.
    in.artifacts_from_run = true;
    return in;
  }
};

// Without a classification, the reported row count alone is enough for the built-in
// `check-failing-rows` pattern, and it is the one piece of evidence that confirms it. One row also
// fixes the singular wording, `1 row doesn't pass`.
TEST(CheckFailure, OneFailingRowOfAnUnrecognisedCheck) {
  const CheckRun fixture(1);
  EXPECT_EQ(json_of(explain_failure(fixture.input())),
            R"({"schema_version":{"major":1,"minor":3},"node":")" + handle() +
                R"(","check":{"covers":["model.shop.orders"],"test":"unique","column":"order_id"},"category":"test_failure",)"
                R"("symptom":"test_failed","confidence":"known_pattern_with_evidence",)"
                R"("pattern":{"catalogue":"nuv","version":"1","id":"check-failing-rows"},)"
                R"("headline":"The `unique` test on `order_id` of `orders` failed: 1 row doesn't pass",)"
                R"("evidence":[{"source":"run_stats","text":"dbt reported 1 row that fails the test.","confirms":true,)"
                R"("data":{"kind":"failing_rows","rows":1}},)"
                R"({"source":"project","text":"The project declares it as a `unique` test of column `order_id` on `orders`.","confirms":false,)"
                R"("data":{"kind":"test_target","test":"unique","column":"order_id","node":"model.shop.orders"}},)"
                R"({"source":"fingerprint","text":"`orders` changed in this run, so the test checked its new build.","confirms":false}],)"
                R"("suggestions":[{"text":"Fix the data, the model or the test, then build and test `orders` again:",)"
                R"("commands":["nuv state build --select orders"]}]})");
}

// A recognised pattern replaces the built-in one, but the headline still comes from the test and
// its row count. The pattern's hint becomes the first suggestion, ahead of the general advice to
// fix and build.
TEST(CheckFailure, ARecognisedFailureWithARerunHint) {
  CheckRun fixture(12);
  fixture.run.checks.front().error = error_of("Got 12 results, configured to fail if != 0");
  catalogue::Classification classification = matched("test-failures", Category::TestFailure, Symptom::TestFailed);
  // The hint is added to the match inside the classification, so this has to happen before the
  // classification is handed to the input.
  auto& match = std::get<catalogue::Recognised>(classification.value).match;
  match = std::move(match).rerun_with(nuv_core::failure::Text().plain("Keep the failing rows to look at them:"),
                                      "--store-failures");
  FailureInput input = fixture.input();
  input.classification = classification;
  // Points into the fixture's check, and the same message is expected back as the engine's.
  input.error = &*fixture.run.checks.front().error;
  // Both commands have to name this database. In the first one the hint's own flag comes after
  // `--`, which separates it from the options of the command itself.
  input.test_state_db = ".nuv/ci.db";
  const nuv_core::failure::ErrorExplanation explanation = explain_failure(input);
  EXPECT_EQ(explanation.headline.str(), "The `unique` test on `order_id` of `orders` failed: 12 rows don't pass");
  EXPECT_EQ(explanation.pattern, (nuv_core::failure::RecognisedPattern{"dbt", "5", "test-failures"}));
  EXPECT_EQ(explanation.evidence.front().text.str(), "dbt reported 12 rows that fail the test.");
  EXPECT_EQ(suggestions_of(explanation),
            R"([{"text":"Keep the failing rows to look at them:","commands":["nuv state test --select orders --state-db .nuv/ci.db -- --store-failures"]},)"
            R"({"text":"Fix the data, the model or the test, then build and test `orders` again:","commands":["nuv state build --select orders --state-db .nuv/ci.db"]}])");
  EXPECT_EQ(explanation.engine_message->message, "Got 12 results, configured to fail if != 0");
}

// A count of zero on a failed test is treated like no count: the headline says the number wasn't
// given instead of claiming that 0 rows don't pass.
TEST(CheckFailure, RowsNotSaid) {
  for (std::optional<std::uint64_t> rows : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
    const CheckRun fixture(rows);
    FailureInput input = fixture.input();
    // The match matters here, because without it and without a row count the explanation takes the
    // general path for unknown errors.
    input.classification = matched("test-failures", Category::TestFailure, Symptom::TestFailed);
    EXPECT_EQ(explain_failure(input).headline.str(),
              "The `unique` test on `order_id` of `orders` failed; dbt didn't say how many rows don't pass");
  }
}

// A test that stopped before it ran has no failing rows, so the explanation follows the error's
// category and not `test_failure`. The advice is to test again with `nuv state test`, since
// nothing suggests that the model has to be rebuilt.
TEST(CheckFailure, ACheckThatCouldntRun) {
  CheckRun fixture(std::nullopt);
  fixture.run.checks.front().error = error_of("Compilation Error in test unique_orders_order_id");
  FailureInput input = fixture.input();
  input.classification = matched("undefined-macro", Category::Compilation, Symptom::UnknownMacro);
  input.error = &*fixture.run.checks.front().error;
  // The retry flag is what lets `state_db` reach the suggested command;
  // `TheStateDatabaseAndTheSelector` has the case without it.
  input.retry = true;
  input.state_db = ".nuv/ci.db";
  EXPECT_EQ(json_of(explain_failure(input)),
            R"({"schema_version":{"major":1,"minor":3},"node":")" + handle() +
                R"(","check":{"covers":["model.shop.orders"],"test":"unique","column":"order_id"},"category":"compilation",)"
                R"("symptom":"unknown_macro","confidence":"known_pattern",)"
                R"("pattern":{"catalogue":"dbt","version":"5","id":"undefined-macro"},)"
                R"("headline":"The model calls a macro that isn't defined",)"
                R"("detail":"The model calls a macro that isn't defined in this project or its installed packages, so it stopped before running any SQL. This model changed nothing in the warehouse.",)"
                R"("evidence":[{"source":"project","text":"The project declares it as a `unique` test of column `order_id` on `orders`.","confirms":false,)"
                R"("data":{"kind":"test_target","test":"unique","column":"order_id","node":"model.shop.orders"}},)"
                R"({"source":"fingerprint","text":"`orders` changed in this run, so the test checked its new build.","confirms":false}],)"
                R"("suggestions":[{"text":"Once it is fixed, test `orders` again:","commands":["nuv state test --select orders --state-db .nuv/ci.db"]}],)"
                R"("engine_message":{"engine":"dbt","message":"Compilation Error in test unique_orders_order_id"}})");
  // The subcategory's detail is replaced by the check's: it couldn't run.
  input.classification = matched("permission", Category::Permission, Symptom::PermissionDenied);
  // The same input is used again with only its classification changed, so the difference in the
  // detail comes from the category and symptom.
  EXPECT_EQ(explain_failure(input).detail->str(),
            "The `unique` test on `order_id` of `orders` couldn't run, so it says nothing about the data yet.");
  // Unmatched without a row count: the general path too.
  input.classification = unmatched(Category::Compilation);
  // With no pattern to go by, the category from the classification is kept, and reading the
  // engine's message becomes the first suggestion.
  const nuv_core::failure::ErrorExplanation unrecognised = explain_failure(input);
  EXPECT_EQ(unrecognised.category, Category::Compilation);
  EXPECT_EQ(unrecognised.detail->str(),
            "NUV doesn't recognise this error, so it won't guess the cause. Here is what it does know.");
  EXPECT_EQ(suggestions_of(unrecognised),
            R"([{"text":"Read dbt's message below and the full log."},)"
            R"({"text":"Once it is fixed, test `orders` again:","commands":["nuv state test --select orders --state-db .nuv/ci.db"]}])");
}

// Only the run is known: no index, plan or snapshot. The headline falls back to `A test`, and the
// row count is the only evidence. The covered nodes are given as `b`, `a` and expected as `a`,
// `b`, so their order doesn't depend on the run. With two nodes and no target, no suggestion is
// made.
TEST(CheckFailure, TwoCoveredNodesWithoutAnIndexEntry) {
  const run_events::RunSummary run =
      run_of("run-5", {}, {check_run("test.shop.rel", {"model.shop.b", "model.shop.a"}, CheckStatus::Failed, 2)});
  FailureInput input;
  input.subject = "test.shop.rel";
  input.catalogue = k_dbt;
  input.run = &run;
  input.check = &run.checks.front();
  EXPECT_EQ(json_of(explain_failure(input)),
            R"({"schema_version":{"major":1,"minor":3},"node":")" + nuv_core::failure::check_handle("test.shop.rel") +
                R"(","check":{"covers":["model.shop.a","model.shop.b"]},"category":"test_failure",)"
                R"("symptom":"test_failed","confidence":"known_pattern_with_evidence",)"
                R"("pattern":{"catalogue":"nuv","version":"1","id":"check-failing-rows"},)"
                R"("headline":"A test failed: 2 rows don't pass",)"
                R"("evidence":[{"source":"run_stats","text":"dbt reported 2 rows that fail the test.","confirms":true,)"
                R"("data":{"kind":"failing_rows","rows":2}}]})");
}

// The cases fill the description in order: handle, kind of test, column, node and the test's own
// name.
struct PhraseCase {
  std::string_view name;
  CheckDescription description;
  std::string_view want;
};

TEST(CheckPhrase, TestColumnAndModelWhateverIsKnown) {
  state::ExecutionPlan plan;
  plan.entries = {plan_entry("model.shop.orders")};
  // Differs from the last part of the node's id, to show that a name in the plan is preferred.
  // `model.shop.x` has no entry and comes out as `x`.
  plan.entries[0].name = "orders_label";
  const PhraseCase cases[] = {
      {"everything", {"h", "unique", "id", "model.shop.orders", std::nullopt}, "The `unique` test on `id` of `orders_label`"},
      {"a singular test on a model", {"h", std::nullopt, std::nullopt, "model.shop.x", "assert_positive"},
       "The test `assert_positive` on `x`"},
      {"only the column", {"h", std::nullopt, "id", std::nullopt, std::nullopt}, "A test on `id`"},
      {"nothing", {"h", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "A test"},
      {"a namespaced test", {"h", "dbt_utils.expression_is_true", std::nullopt, std::nullopt, std::nullopt},
       "The `dbt_utils.expression_is_true` test"},
  };
  for (const PhraseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is null, so names can come only from the description and the plan.
    EXPECT_EQ(check_phrase(c.description, &plan, nullptr).str(), c.want);
  }
}

// A singular test is called by its own name, `assert_orders_positive`, where a generic one is
// called by its kind and column.
TEST(CheckEvidence, TestDescriptionOfASingularTest) {
  CheckRun fixture(3);
  fixture.index.nodes.at(std::string(k_check)) =
      catalogue::IndexedNode::named("assert_orders_positive").checking([] {
        // The target names no test, column or node, so the `orders` in the expected texts has to
        // come from the node that the run's check covers.
        catalogue::CheckTarget target = catalogue::CheckTarget::make(std::nullopt, std::nullopt, std::nullopt);
        target.singular = true;
        return target;
      }());
  FailureInput input = fixture.input();
  input.plan = nullptr;
  const nuv_core::failure::ErrorExplanation explanation = explain_failure(input);
  EXPECT_EQ(explanation.headline.str(), "The test `assert_orders_positive` on `orders` failed: 3 rows don't pass");
  // The row count comes first in the evidence and the project's declaration second, hence index 1
  // here and below.
  EXPECT_EQ(explanation.evidence[1].text.str(),
            "The project declares it as a test of its own (a singular test) on `orders`.");
  // Only the wording changes: the project files may have moved on since the run, so the text
  // speaks of the present.
  input.artifacts_from_run = false;
  EXPECT_EQ(explain_failure(input).evidence[1].text.str(), "As the project is now, it is a test of its own (a singular test) on `orders`.");
}

// Steps through the sources of this evidence from the most to the least telling: changed code, a
// rebuild with the same code, an earlier recorded build, then nothing. The steps share one
// fixture, so their order matters.
TEST(CheckEvidence, WhatHappenedToTheTestedModel) {
  CheckRun fixture(1);
  // An empty string stands for no such evidence, which the last step expects.
  auto tested_model_text = [&](const FailureInput& input) {
    for (const nuv_core::failure::EvidenceItem& item : explain_failure(input).evidence) {
      if (item.source == nuv_core::failure::EvidenceSource::Fingerprint) return item.text.str();
    }
    return std::string();
  };
  fixture.plan.entries[0].changed_components = {"sql"};
  EXPECT_EQ(tested_model_text(fixture.input()), "`orders` changed in this run (`sql`), so the test checked its new build.");
  // A fresh entry also drops the `sql` component set above. Equal digests before and after are
  // what show that the code stayed the same and only the data was new.
  fixture.plan.entries[0] = plan_entry("model.shop.orders", state::PlanAction::Build, state::ReasonCode::NewUpstreamData);
  fixture.plan.entries[0].before = "d1";
  fixture.plan.entries[0].after = "d1";
  EXPECT_EQ(tested_model_text(fixture.input()),
            "`orders` was rebuilt in this run, but its code didn't change since its last successful build.");
  // The plan still says build, but with no result for the model in this run the text turns to the
  // snapshot. Its run id is shortened to the part before the first dash.
  fixture.run.nodes.clear();
  fixture.snapshot.nodes.emplace("model.shop.orders", state_by("3f2a9c1e-77b0-4c1d"));
  EXPECT_EQ(tested_model_text(fixture.input()), "The last build NUV recorded for `orders` is from run `3f2a9c1e`.");
  fixture.snapshot.nodes.clear();
  EXPECT_EQ(tested_model_text(fixture.input()), "");
}

// Without a status the run doesn't hold the check at all, which differs from a run that holds it
// as skipped.
run_events::RunSummary with_check(std::string id, std::optional<CheckStatus> status) {
  run_events::RunSummary run = run_of(std::move(id), {});
  if (status) run.checks.push_back(check_run(std::string(k_check), {"model.shop.orders"}, *status));
  return run;
}

// Only runs where the check gave a result count towards the five newest, and the sentence depends
// on the mix: some failed, all passed, or nothing worth saying.
TEST(CheckEvidence, CheckHistoryOfTheFiveNewestRuns) {
  struct HistoryCase {
    std::string_view name;
    std::vector<std::optional<CheckStatus>> statuses;  // newest first
    std::string_view want;
  };
  using S = CheckStatus;
  // In the first case, passing over the skipped run leaves failed, passed, failed, failed, passed
  // as the five newest, so 3 of 5; the oldest failure falls outside. In the second, the run
  // without the check isn't counted, which gives 2. A warning is neither a failure nor a pass, so
  // with it the test can't claim to have passed in its last runs.
  const HistoryCase cases[] = {
      {"seven runs, a skipped one passed over",
       {S::Failed, S::Passed, S::Failed, S::Skipped, S::Failed, S::Passed, S::Failed},
       "This test failed in 3 of its last 5 runs too."},
      {"passed in every run", {S::Passed, std::nullopt, S::Passed}, "This test passed in its last 2 runs."},
      {"one failure", {S::Failed}, "This test failed in 1 of its last run too."},
      {"warned and passed only", {S::Warned, S::Passed}, ""},
      {"unknown only", {S::Unknown}, ""},
  };
  for (const HistoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRun fixture(1);
    // `r0` is pushed first and is therefore the newest.
    for (std::size_t at = 0; at < c.statuses.size(); ++at) {
      fixture.earlier.push_back(with_check("r" + std::to_string(at), c.statuses[at]));
    }
    // Stays empty when there is no history item, as the warned and unknown cases expect.
    std::string found;
    for (const nuv_core::failure::EvidenceItem& item : explain_failure(fixture.input()).evidence) {
      if (item.source == nuv_core::failure::EvidenceSource::RunHistory) found = item.text.str();
    }
    EXPECT_EQ(found, c.want);
  }
}

// The test command's own database wins over the retry record's, and the latter counts only when
// `retry` is set. With neither, the command carries no `--state-db` and leaves the choice to its
// default.
TEST(TestAgain, TheStateDatabaseAndTheSelector) {
  struct DbCase {
    std::string_view name;
    std::optional<std::string_view> test_state_db;
    bool retry;
    std::optional<std::string_view> state_db;
    std::string_view want;
  };
  const DbCase cases[] = {
      {"none", std::nullopt, false, std::nullopt, "nuv state build --select orders.v2"},
      {"the test command's own", ".nuv/t.db", true, ".nuv/r.db", "nuv state build --select orders.v2 --state-db .nuv/t.db"},
      {"the retry record's", std::nullopt, true, ".nuv/r.db", "nuv state build --select orders.v2 --state-db .nuv/r.db"},
      {"a state database without a retry record", std::nullopt, false, ".nuv/r.db", "nuv state build --select orders.v2"},
  };
  for (const DbCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A versioned model is selected by its name and version.
    CheckRun fixture(1);
    // Redirects the test's target while the run's check still covers `model.shop.orders`, so the
    // expected `orders.v2` also shows that the target's node decides the selector.
    fixture.index.nodes.at(std::string(k_check)).check->node = "model.shop.orders.v2";
    fixture.index.nodes.emplace("model.shop.orders.v2", built_model("orders"));
    FailureInput input = fixture.input();
    input.test_state_db = c.test_state_db;
    input.retry = c.retry;
    input.state_db = c.state_db;
    const nuv_core::failure::ErrorExplanation explanation = explain_failure(input);
    // An assertion that stops the test, because the next line reads the first suggestion.
    ASSERT_EQ(explanation.suggestions.size(), 1u);
    EXPECT_EQ(explanation.suggestions[0].commands, std::vector<std::string>{std::string(c.want)});
  }
}

}  // namespace
