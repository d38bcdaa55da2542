/*
 * Checks the explanations that explain_failure builds for single kinds of failure: headline,
 * detail, evidence and suggestions. Each test fills a FailureInput with a classification plus the
 * run, plan, snapshot or project index that kind can draw on. A common thread is certainty: the
 * same finding gives a definite headline and confirming evidence when the facts belong to this
 * run, and only a hint otherwise. The tests of near_names and bounded_distance cover the name
 * matching that guesses at misspelt names.
 */
#include <nuv_state/failure/explain_failure.hpp>

#include "failure/near_names.hpp"
#include "failure_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace nuv_state::failure;
using namespace nuv_state::testing;
using nuv_core::failure::MissingColumn;

// `model.shop.revenue` reads `model.shop.orders`, which this run rebuilt.
struct ColumnRun {
  // The error and run go into the input by pointer or reference, so a ColumnRun must outlive each
  // input made from it.
  run_events::ErrorSummary error = error_of("Binder Error: column amount not found");
  run_events::RunSummary run = run_of("run-2", {node_run("model.shop.orders", NodeRunStatus::Success),
                                                node_run("model.shop.revenue", NodeRunStatus::Error, error)});
  state::ExecutionPlan plan;
  state::StateSnapshot snapshot;
  // Empty at first; each test sets it before it calls input().
  std::vector<MissingColumn> missing;

  // The plan matches the run: orders is built because its code changed, and revenue because it
  // reads orders. That dependency links the failed model to the upstream the explanation names.
  ColumnRun() {
    plan.entries = {plan_entry("model.shop.orders", state::PlanAction::Build, state::ReasonCode::CodeChanged),
                    plan_entry("model.shop.revenue", state::PlanAction::Build, state::ReasonCode::UpstreamCodeChanged,
                               {"model.shop.orders"})};
    // This is the `sql` shown in the text "changed in this run (`sql`)".
    plan.entries[0].changed_components = {"sql"};
  }

  // Builds the input for the failure of revenue from the current fields. The input points at the
  // plan and snapshot, so a later change to them shows up in the next explain_failure call on the
  // same input.
  FailureInput input() const {
    FailureInput in = node_failure("model.shop.revenue", run, &error, &plan, &snapshot);
    in.classification = matched("missing-column", Category::Database, Symptom::MissingColumn);
    in.missing_columns = missing;
    // Says that the lineage comes from this run's own project. With false, the same missing column
    // is only a hint.
    in.artifacts_from_run = true;
    return in;
  }
};

TEST(MissingColumn, OneColumnOfAnUpstreamRebuiltInThisRun) {
  ColumnRun fixture;
  fixture.missing = {{"model.shop.orders", "amount", {}}};
  // A single missing column, an upstream built successfully in this run and artifacts of this run
  // together make the case sure: the lineage confirms, the confidence is raised, and the detail
  // names column and upstream. The fingerprint line adds context only, so it doesn't confirm.
  EXPECT_EQ(json_of(explain_failure(fixture.input())),
            R"({"schema_version":{"major":1,"minor":3},"node":"model.shop.revenue","category":"database",)"
            R"("symptom":"missing_column","confidence":"known_pattern_with_evidence",)"
            R"("pattern":{"catalogue":"dbt","version":"5","id":"missing-column"},)"
            R"("headline":"A column this model reads doesn't exist upstream",)"
            R"("detail":"`revenue` reads `amount` from `orders`, but that model doesn't produce it.",)"
            R"("evidence":[{"source":"column_lineage","text":"Column lineage: `orders` doesn't output `amount`.","confirms":true,)"
            R"("data":{"kind":"missing_columns","columns":[{"upstream":"model.shop.orders","column":"amount","renamed_to":[]}]}},)"
            R"({"source":"fingerprint","text":"`orders` changed in this run (`sql`) and was rebuilt first.","confirms":false}],)"
            R"("suggestions":[{"text":"Restore `amount` in `orders`, or stop reading it in `revenue`."},)"
            R"({"text":"See what else reads `orders.amount`:","commands":["nuv lineage impact --column model.shop.orders.amount=removed"]}],)"
            R"("engine_message":{"engine":"dbt","message":"Binder Error: column amount not found"}})");
}

TEST(MissingColumn, ARenamedColumnOfAModelBuiltBefore) {
  ColumnRun fixture;
  // The third value lists the columns that now carry the same input. With one present the wording
  // turns to "no longer", and the first suggestion offers the new name.
  fixture.missing = {{"model.shop.orders", "amount", {"amount_cents"}}};
  // A recorded build of revenue adds the run_history evidence. The text shows only the first eight
  // characters of the run id, `3f2a9c1e`.
  fixture.snapshot.nodes.emplace("model.shop.revenue", state_by("3f2a9c1e-77b0-4c1d-9e2f-0a1b2c3d4e5f"));
  const nuv_core::failure::ErrorExplanation explanation = explain_failure(fixture.input());
  EXPECT_EQ(explanation.headline.str(), "A column this model reads no longer exists upstream");
  EXPECT_EQ(explanation.detail->str(), "`revenue` reads `amount` from `orders`, but that model no longer produces it.");
  EXPECT_EQ(evidence_of(explanation),
            R"([{"source":"column_lineage","text":"Column lineage: `orders` now outputs `amount_cents`, not `amount`, from the same input column.","confirms":true,)"
            R"("data":{"kind":"missing_columns","columns":[{"upstream":"model.shop.orders","column":"amount","renamed_to":["amount_cents"]}]}},)"
            R"({"source":"fingerprint","text":"`orders` changed in this run (`sql`) and was rebuilt first.","confirms":false},)"
            R"({"source":"run_history","text":"`revenue` last built fine in run `3f2a9c1e`, before that change.","confirms":false}])");
  EXPECT_EQ(suggestions_of(explanation),
            R"([{"text":"Use `amount_cents` in `revenue`, or restore `amount` in `orders`."},)"
            R"({"text":"See what else reads `orders.amount`:","commands":["nuv lineage impact --column model.shop.orders.amount=removed"]}])");
}

TEST(MissingColumn, AnUnchangedRecordedUpstreamIsSureToo) {
  ColumnRun fixture;
  fixture.missing = {{"model.shop.orders", "amount", {}}};
  // Takes orders out of the run, so this run no longer proves what it outputs; the plan and the
  // snapshot must do so instead.
  fixture.run.nodes.erase(fixture.run.nodes.begin());
  fixture.plan.entries[0] = plan_entry("model.shop.orders", state::PlanAction::Reuse, state::ReasonCode::Unchanged);
  // The plan expects d1 and the snapshot recorded d1, so the reused table is the one the plan saw
  // and the headline stays definite.
  fixture.plan.entries[0].after = "d1";
  fixture.snapshot.nodes.emplace("model.shop.orders", state_by("run-1", "d1"));
  FailureInput input = fixture.input();
  // After the erase above, revenue is the first node of the run, so index 0 is the failed node.
  input.node = &fixture.run.nodes[0];
  EXPECT_EQ(explain_failure(input).headline.str(), "A column this model reads doesn't exist upstream");
  fixture.plan.entries[0].after = "d2";  // the recorded build isn't the one the plan saw
  EXPECT_EQ(explain_failure(input).headline.str(), "A column this model reads doesn't exist");
}

TEST(MissingColumn, SeveralColumnsOrOtherArtifactsAreOnlyHints) {
  ColumnRun fixture;
  fixture.missing = {{"model.shop.orders", "amount", {}}, {"model.shop.orders", "status", {}}};
  // With two candidates nothing tells which column caused the error. The lineage is still shown
  // but confirms nothing, the detail is absent, and the fingerprint evidence is left out too.
  nuv_core::failure::ErrorExplanation explanation = explain_failure(fixture.input());
  EXPECT_EQ(explanation.headline.str(), "A column this model reads doesn't exist");
  EXPECT_EQ(explanation.detail, std::nullopt);
  EXPECT_EQ(evidence_of(explanation),
            R"([{"source":"column_lineage","text":"Column lineage: `orders` doesn't output `amount`; `orders` doesn't output `status`.","confirms":false,)"
            R"("data":{"kind":"missing_columns","columns":[{"upstream":"model.shop.orders","column":"amount","renamed_to":[]},)"
            R"({"upstream":"model.shop.orders","column":"status","renamed_to":[]}]}}])");
  EXPECT_EQ(suggestions_of(explanation),
            R"([{"text":"See what else reads `orders.amount`:","commands":["nuv lineage impact --column model.shop.orders.amount=removed"]},)"
            R"({"text":"See what else reads `orders.status`:","commands":["nuv lineage impact --column model.shop.orders.status=removed"]}])");

  fixture.missing = {{"model.shop.orders", "a", {}}, {"model.shop.orders", "b", {}}, {"model.shop.orders", "c", {}},
                     {"model.shop.orders", "d", {}}};
  // Four missing columns would give four lineage commands; the list stops at three.
  EXPECT_EQ(explain_failure(fixture.input()).suggestions.size(), 3u);

  fixture.missing = {{"model.shop.orders", "amount", {}}};
  FailureInput input = fixture.input();
  input.artifacts_from_run = false;
  // One column would be sure again, but the artifacts may come from a later project, so the text
  // says "as the project is now" and the evidence doesn't confirm.
  explanation = explain_failure(input);
  EXPECT_EQ(explanation.evidence.front().text.str(), "Column lineage, as the project is now: `orders` doesn't output `amount`.");
  EXPECT_FALSE(explanation.evidence.front().confirms);

  // An upstream id that isn't code-like: the suggestion keeps its text, without a command.
  fixture.missing = {{"model.shop.order lines", "amount", {}}, {"model.shop.orders", "amount", {}}};
  // The name "order lines" has a space in it, so it is hidden in the text and no command is built
  // from it; the second column keeps its command.
  EXPECT_EQ(suggestions_of(explain_failure(fixture.input())),
            R"([{"text":"See what else reads [name hidden]:"},)"
            R"({"text":"See what else reads `orders.amount`:","commands":["nuv lineage impact --column model.shop.orders.amount=removed"]}])");
}

TEST(MissingRelation, UpstreamsNeverBuiltThatFailedOrWereSkippedHere) {
  const run_events::ErrorSummary error = error_of("Catalog Error: Table with name stg does not exist");
  const run_events::RunSummary run =
      run_of("run-1", {node_run("model.p.stg", NodeRunStatus::Error), node_run("model.p.old", NodeRunStatus::Skipped),
                       node_run("model.p.fine", NodeRunStatus::Success), node_run("model.p.top", NodeRunStatus::Error, error)});
  state::ExecutionPlan plan;
  // The failed model reads five things, and only stg may be blamed: it failed here and has no
  // recorded build. The others each miss a condition, for example fine, which succeeded, and
  // unplanned, which has neither a plan entry nor a node in the run.
  plan.entries = {plan_entry("model.p.stg"), plan_entry("model.p.old"), plan_entry("model.p.fine"),
                  plan_entry("model.p.top", state::PlanAction::Build, std::nullopt,
                             {"source.p.raw", "model.p.stg", "model.p.old", "model.p.fine", "model.p.unplanned"})};
  state::StateSnapshot snapshot;
  // A build recorded by an earlier run clears old: it was skipped this time, but its relation has
  // been built before.
  snapshot.nodes.emplace("model.p.old", state_by("run-0"));
  FailureInput input;
  input.subject = "model.p.top";
  input.catalogue = k_dbt;
  input.classification = matched("missing-relation", Category::Database, Symptom::MissingRelation);
  input.error = &error;
  input.run = &run;
  input.plan = &plan;
  input.snapshot = &snapshot;
  const nuv_core::failure::ErrorExplanation explanation = explain_failure(input);
  EXPECT_EQ(evidence_of(explanation),
            R"([{"source":"run_history","text":"Upstream `stg` has never been built, and didn't build in this run.","confirms":true}])");
  // One upstream that was never built is enough to lift the confidence, though the suggestion
  // stays general.
  EXPECT_EQ(explanation.confidence, nuv_core::failure::Confidence::KnownPatternWithEvidence);
  EXPECT_EQ(suggestions_of(explanation), R"([{"text":"Check the relation's name, and that it was built in this target."}])");
}

struct MacroIndex {
  catalogue::ProjectIndex index;
  run_events::ErrorSummary error = error_of("Compilation Error: 'cents_to_dolars' is undefined");

  // The calls become the undefined macro calls of orders. The names are those the project does
  // have, from which near names are drawn.
  explicit MacroIndex(std::vector<catalogue::UndefinedCall> calls) {
    index.nodes.emplace("model.shop.orders", catalogue::IndexedNode::named("orders").calling_undefined(std::move(calls)));
    // Two names are close to cents_to_dolars: one edit gives cents_to_dollars, two give
    // cents_to_dollar. The third is too far away and must not be suggested.
    index.names = {"cents_to_dollars", "cents_to_dollar", "dollars_to_cents"};
  }

  // The input points at this object's index and error, so the object must live as long as the
  // input is used.
  FailureInput input(bool artifacts_from_run) const {
    FailureInput in;
    in.subject = "model.shop.orders";
    in.catalogue = k_dbt;
    in.classification = matched("undefined-macro", Category::Compilation, Symptom::UnknownMacro);
    in.error = &error;
    in.index = &index;
    in.artifacts_from_run = artifacts_from_run;
    return in;
  }
};

TEST(UnknownMacro, OneUndefinedNameOfThisRunIsNamedWithNearNames) {
  const MacroIndex fixture({{"cents_to_dolars", 3}});
  // One undefined name from this run's artifacts is certain, so the headline names it and the
  // evidence confirms. The near names follow with the closer one first.
  EXPECT_EQ(json_of(explain_failure(fixture.input(true))),
            R"({"schema_version":{"major":1,"minor":3},"node":"model.shop.orders","category":"compilation",)"
            R"("symptom":"unknown_macro","confidence":"known_pattern_with_evidence",)"
            R"("pattern":{"catalogue":"dbt","version":"5","id":"undefined-macro"},)"
            R"("headline":"The macro `cents_to_dolars` isn't defined",)"
            R"("detail":"The model calls a macro that isn't defined in this project or its installed packages, so it stopped before running any SQL. This model changed nothing in the warehouse.",)"
            R"("evidence":[{"source":"project","text":"`cents_to_dolars` isn't among the project's macros.","confirms":true,)"
            R"("data":{"kind":"undefined_macros","names":["cents_to_dolars"]}}],)"
            R"("suggestions":[{"text":"Check the name: a macro called `cents_to_dollars` or `cents_to_dollar` exists."}],)"
            R"("engine_message":{"engine":"dbt","message":"Compilation Error: 'cents_to_dolars' is undefined"}})");
}

TEST(UnknownMacro, ArtifactsOfALaterProjectOrSeveralNamesOnlyHint) {
  const MacroIndex one({{"cents_to_dolars", 3}});
  // Only the origin of the artifacts differs from the test above, yet the name leaves the headline
  // and the spelling suggestion disappears.
  nuv_core::failure::ErrorExplanation explanation = explain_failure(one.input(false));
  EXPECT_EQ(explanation.headline.str(), "The model calls a macro that isn't defined");
  EXPECT_EQ(evidence_of(explanation),
            R"([{"source":"project","text":"As the project is now, the model calls names it doesn't define as macros: `cents_to_dolars`.","confirms":false,)"
            R"("data":{"kind":"undefined_macros","names":["cents_to_dolars"]}}])");
  EXPECT_TRUE(explanation.suggestions.empty());

  // Two undefined names leave open which one failed, even with this run's artifacts. The name with
  // a space is hidden in the text, like other names that don't look like code.
  const MacroIndex two({{"cents_to_dolars", 3}, {"my macro", std::nullopt}});
  explanation = explain_failure(two.input(true));
  EXPECT_EQ(explanation.headline.str(), "The model calls a macro that isn't defined");
  EXPECT_EQ(explanation.evidence.front().text.str(),
            "The model calls names the project doesn't define as macros: `cents_to_dolars`, [name hidden].");
  EXPECT_TRUE(explanation.suggestions.empty());
}

TEST(NearNames, CaseDoesNotCountAndOnlyAnExactEqualIsPassedOver) {
  const std::vector<std::string_view> candidates = {"customers", "ordres", "order", "Orders", "orders"};
  // "Orders" differs only in case, so its distance is 0 and it comes first. The equal "orders" is
  // skipped because a name is no correction of itself, and "customers" is too far away.
  EXPECT_EQ(near_names("orders", candidates), (std::vector<std::string>{"Orders", "order", "ordres"}));
  // Equal distances come out in byte order; only three are taken.
  const std::vector<std::string_view> ties = {"abd", "abe", "abc", "xbc"};
  // The first three are one edit from "abz". "xbc" needs two, so it is the one that falls outside
  // the three places.
  EXPECT_EQ(near_names("abz", ties), (std::vector<std::string>{"abc", "abd", "abe"}));
  // Characters, not bytes, after the full lower-case mapping: "ÉTÉ" is "été", one edit from "étés".
  const std::vector<std::string_view> accented = {"\xC3\xA9t\xC3\xA9s", "ete"};
  // Counted in characters, "ete" is two replacements away and still near. Counted in UTF-8 bytes
  // it would be four edits, since each accented letter takes two bytes.
  EXPECT_EQ(near_names("\xC3\x89T\xC3\x89", accented), (std::vector<std::string>{"\xC3\xA9t\xC3\xA9s", "ete"}));
  const std::vector<std::string_view> far = {"orders_daily"};
  // The six extra characters of "_daily" put the name out of reach, although it starts with the
  // whole word.
  EXPECT_TRUE(near_names("orders", far).empty());
}

TEST(NearNames, BoundedDistance) {
  // Two replacements and one added letter make 3, which lies within the bound of 5 and is returned
  // exactly.
  EXPECT_EQ(bounded_distance(U"kitten", U"sitting", 5), 3u);
  // Past the bound the result is the bound plus one, here 2 + 1. A caller must compare the result
  // with its bound before using it as a distance.
  EXPECT_EQ(bounded_distance(U"kitten", U"sitting", 2), 3u);
  // Against an empty text the distance is the other's length. A distance equal to the bound still
  // counts as within it.
  EXPECT_EQ(bounded_distance(U"", U"ab", 2), 2u);
  EXPECT_EQ(bounded_distance(U"abc", U"abc", 2), 0u);
}

struct RefCase {
  std::string_view name;
  // The name the pattern found missing in the error message; without it there is nothing to
  // compare, so no guess is made.
  std::optional<std::string> about;
  std::string want;
};

TEST(MissingRef, GuessesFromTheNamesTheProjectBuilds) {
  catalogue::ProjectIndex index;
  index.nodes.emplace("model.shop.orders", built_model("orders"));
  index.nodes.emplace("model.shop.order", built_model("order"));
  index.nodes.emplace("model.shop.orderz", built_model("orderz"));
  // The space makes the difference here: "order s" is two edits from "ordersss", as near as
  // "orders", and would be offered in that row if it weren't left out.
  index.nodes.emplace("model.shop.order_v2", built_model("order s"));  // not code-like
  index.nodes.emplace("test.shop.ordes", catalogue::IndexedNode::named("ordes"));  // not built
  // Each row ends with the same general suggestion, and a guess only goes before it. For
  // "ordersss", "orders" is two edits away while "order" and "orderz" are three, so one name is
  // offered. For "ordr", "order" needs one edit and "orders" and "orderz" two, so all three
  // appear, nearest first.
  const RefCase cases[] = {
      {"no name of what is missing", std::nullopt,
       R"([{"text":"Check the names the model refers to against the project's nodes."}])"},
      {"one near name", "customer",
       R"([{"text":"Check the names the model refers to against the project's nodes."}])"},
      {"one name", "ordersss",
       R"([{"text":"Did you mean `orders`? The project has a node with a name close to the missing one; that is a guess from the names, not evidence of a typo."},)"
       R"({"text":"Check the names the model refers to against the project's nodes."}])"},
      {"three names", "ordr",
       R"([{"text":"Did you mean `order`, `orders` or `orderz`? The project has nodes with names close to the missing one; that is a guess from the names, not evidence of a typo."},)"
       R"({"text":"Check the names the model refers to against the project's nodes."}])"},
  };
  const run_events::ErrorSummary error = error_of("Compilation Error: Model depends on a node named 'x' which was not found");
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Run, plan and snapshot are left unset: the guesses need only the index and the name.
    FailureInput input;
    input.subject = "model.shop.revenue";
    input.catalogue = k_dbt;
    input.classification = matched("ref-not-found", Category::Dependency, Symptom::MissingRef, c.about);
    input.error = &error;
    input.index = &index;
    EXPECT_EQ(suggestions_of(explain_failure(input)), c.want);
  }
}

struct PythonCase {
  std::string_view name;
  std::optional<std::string> exception;
  // Without a value the model gets no index entry at all, so its language is unknown.
  std::optional<std::string_view> language;
  std::string_view want;
};

TEST(PythonException, HeadlineByExceptionAndLanguage) {
  // The headline speaks of a Python model only when the index says so. A SQL model and an unknown
  // one share the neutral "It raised", since the exception alone doesn't show what language the
  // model is in.
  const PythonCase cases[] = {
      {"named, in a Python model", "KeyError", "python", "The Python model raised `KeyError`"},
      {"named, in a SQL model", "KeyError", "sql", "It raised the Python exception `KeyError`"},
      {"named, no entry", "KeyError", std::nullopt, "It raised the Python exception `KeyError`"},
      {"unnamed, in a Python model", std::nullopt, "python", "The Python model raised an exception"},
      {"unnamed, no entry", std::nullopt, std::nullopt, "It raised a Python exception"},
  };
  for (const PythonCase& c : cases) {
    SCOPED_TRACE(c.name);
    catalogue::ProjectIndex index;
    // Adds the entry only when the row has a language. The index is handed over either way, so the
    // "no entry" rows test an empty index and not a missing one.
    if (c.language) index.nodes.emplace("model.shop.scores", catalogue::IndexedNode::named("scores").in_language(*c.language));
    FailureInput input;
    input.subject = "model.shop.scores";
    input.catalogue = k_dbt;
    input.classification = matched("python", Category::PythonModel, Symptom::PythonException, c.exception);
    input.index = &index;
    const nuv_core::failure::ErrorExplanation explanation = explain_failure(input);
    EXPECT_EQ(explanation.headline.str(), c.want);
    // The advice is the same in each row; language and exception change only the headline.
    EXPECT_EQ(suggestions_of(explanation),
              R"([{"text":"Read the traceback in the full log: it shows where in the model's code the exception was raised."}])");
  }
}

struct FixedCase {
  Symptom symptom;
  // A piece of JSON without brackets, joined to the list below. Empty means that the symptom has
  // no suggestion of its own and only the pattern's remains.
  std::string want;  // the suggestions after the pattern's own
};

TEST(FixedSuggestion, OnePerSubcategoryAfterThePatternsOwn) {
  const FixedCase cases[] = {
      {Symptom::MissingSchema,
       R"({"text":"Check the schema's name and the target's database or catalog, and that the role can see it."})"},
      {Symptom::MissingFunction,
       R"({"text":"Check the function's name and arguments against the warehouse's SQL functions: the query was already compiled, so it isn't a missing macro."})"},
      {Symptom::TypeMismatch,
       R"({"text":"Check the casts and comparisons near the reported line: a value doesn't have the type the query expects there."})"},
      {Symptom::ConstraintViolation,
       R"({"text":"Find the rows that break the constraint (duplicate keys, or nulls) in the model's inputs."})"},
      {Symptom::DependentObjects,
       R"({"text":"Another object (e.g. a table with a foreign key to it) depends on this relation, so it can't be replaced: rebuild or drop that object first."})"},
      {Symptom::WarehouseUnavailable,
       R"({"text":"Check the profile, target and credentials NUV and the engine use:","commands":["nuv doctor"]})"},
      {Symptom::ProfileNotFound,
       R"({"text":"Check the profile, target and credentials NUV and the engine use:","commands":["nuv doctor"]})"},
      {Symptom::TemplateSyntax, ""},
      {Symptom::PackagesMissing, ""},
      {Symptom::QueryTimeout, ""},
  };
  for (const FixedCase& c : cases) {
    SCOPED_TRACE(std::string(nuv_core::failure::to_string(c.symptom)));
    // The category stays Database for each row, even for ProfileNotFound, so it is the symptom
    // that picks the suggestion.
    catalogue::Classification classification = matched("p", Category::Database, c.symptom);
    // A reference into the classification, so the suggestions set next must be in place before it
    // is assigned to the input. std::get throws if matched() gave anything but a recognised
    // failure.
    auto& match = std::get<catalogue::Recognised>(classification.value).match;
    // The same suggestion is given twice on purpose: the wanted list has it once, so repeats must
    // be dropped.
    match.suggestions = {nuv_core::failure::Suggestion(nuv_core::failure::Text().plain("The pattern's own.")),
                         nuv_core::failure::Suggestion(nuv_core::failure::Text().plain("The pattern's own."))};
    FailureInput input;
    input.subject = "model.shop.orders";
    input.catalogue = k_dbt;
    input.classification = classification;
    std::string want = R"([{"text":"The pattern's own."})";
    // The comma is added only when something follows, which keeps the wanted text valid JSON for
    // the rows with an empty want.
    if (!c.want.empty()) want += "," + c.want;
    EXPECT_EQ(suggestions_of(explain_failure(input)), want + "]");
  }
}

}  // namespace
