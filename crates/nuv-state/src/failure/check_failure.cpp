// Failed checks: a check (a dbt test) that ran and found failing rows, and what both kinds of
// check failure share with one that couldn't run: the phrase naming the test, its column and
// model, the test as the project declares it, what happened to the tested model, the check's
// history, and the suggestions to test again.

#include "failure/context.hpp"

#include <nuv_core/failure/code.hpp>

#include <fmt/format.h>

namespace nuv_state::failure {
namespace {

using nuv_core::failure::Category;
using nuv_core::failure::ErrorExplanation;
using nuv_sdk::contracts::run_events::CheckStatus;
using nuv_sdk::contracts::run_events::NodeRunStatus;

// Counts runs in which the check has a usable result; runs without one don't use up a place.
constexpr std::size_t k_earlier_runs_taken = 5;

// The number of failing rows, when the engine reported one that isn't zero.
std::optional<std::uint64_t> failing_rows(const FailureInput& input) {
  // A reported zero is treated like no report, so a value returned from here is at least 1.
  if (input.check == nullptr || !input.check->failures || *input.check->failures == 0) return std::nullopt;
  return input.check->failures;
}

// Builds the subject of a sentence and leaves the verb to the caller. With test not_null, column
// id and model orders it reads "The not_null test on id of orders". A test name takes precedence
// over a singular test's name, and missing parts are left out.
Text phrase_with(const CheckDescription& description, const std::optional<std::string>& model_label) {
  Text phrase;
  if (description.test) {
    phrase.plain("The ").code(*description.test).plain(" test");
  } else if (description.singular) {
    phrase.plain("The test ").code(*description.singular);
  } else {
    phrase.plain("A test");
  }
  if (model_label && description.column) {
    phrase.plain(" on ").code(*description.column).plain(" of ").code(*model_label);
  } else if (model_label) {
    phrase.plain(" on ").code(*model_label);
  } else if (description.column) {
    phrase.plain(" on ").code(*description.column);
  }
  return phrase;
}

// Adds nothing when the subject has no entry or its entry no check. The test and column come from
// the project's declaration, the model from the description. The wording follows where the
// artifacts came from: only those of the run itself let it say how the project declares the test;
// otherwise it speaks of the project as it is now.
void add_test_description(ExplanationBuilder& builder, const Context& context, const CheckDescription& description) {
  const FailureInput& input = context.input;
  if (context.subject_entry == nullptr || !context.subject_entry->check) return;
  const catalogue::CheckTarget& target = *context.subject_entry->check;
  Text text = Text().plain(input.artifacts_from_run ? "The project declares it as " : "As the project is now, it is ");
  if (target.test) {
    text.plain("a ").code(*target.test).plain(" test");
  } else if (target.singular) {
    text.plain("a test of its own (a singular test)");
  } else {
    text.plain("a test");
  }
  if (target.column) text.plain(" of column ").code(*target.column);
  if (description.model) text.plain(" on ").code(context.label(*description.model));
  text.plain(".");
  EvidenceItem item = evidence_item(EvidenceSource::Project, std::move(text));
  // Carries the same facts as the sentence in structured form, so the two must be changed
  // together.
  item.with_data(nuv_core::failure::TestTarget{target.test, target.column, description.model});
  builder.evidence(std::move(item));
}

// Tells at most one thing about the tested model, and the order of the cases decides which: a
// build for a code change, then a successful rebuild with unchanged code, then the last recorded
// build.
void add_tested_model(ExplanationBuilder& builder, const Context& context, const CheckDescription& description) {
  if (!description.model) return;
  const std::string& model = *description.model;
  const std::string label = context.label(model);
  const nuv_core::state::PlanEntry* entry = context.entry(model);
  const run_events::NodeSummary* in_run = context.in_run(model);
  Text text;
  // The branch reads entry without a null check of its own, so it relies on built_for_code_change
  // being false for a null entry.
  if (built_for_code_change(entry)) {
    text.code(label).plain(" changed in this run");
    if (!entry->changed_components.empty()) text.plain(" (").append(joined_code(entry->changed_components, ", ")).plain(")");
    text.plain(", so the test checked its new build.");
  } else if (in_run != nullptr && in_run->stats.status == NodeRunStatus::Success && entry != nullptr && entry->before &&
             entry->after && *entry->before == *entry->after) {
    text.code(label).plain(" was rebuilt in this run, but its code didn't change since its last successful build.");
  } else if (const nuv_core::state::NodeState* state = context.recorded(model); in_run == nullptr && state != nullptr) {
    text.plain("The last build NUV recorded for ")
        .code(label)
        .plain(" is from run ")
        .code(short_run_id(state->run_id))
        .plain(".");
  } else {
    return;
  }
  builder.evidence(evidence_item(EvidenceSource::Fingerprint, std::move(text)));
}

// Looks from the front of the earlier runs until enough usable results are found. With 2 failures
// in 5 results it reports failed in 2 of them; with 5 passes it reports that the test passed.
void add_check_history(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  std::size_t taken = 0;
  std::size_t failed = 0;
  std::size_t passed = 0;
  for (const run_events::RunSummary& run : input.earlier_runs) {
    if (taken == k_earlier_runs_taken) break;
    const run_events::CheckSummary* check = run.check(input.subject);
    if (check == nullptr) continue;
    // Any other status says nothing about the data, so such a run is passed over without being
    // counted.
    if (check->status != CheckStatus::Passed && check->status != CheckStatus::Failed && check->status != CheckStatus::Warned) {
      continue;
    }
    // A warning counts as taken but as neither failed nor passed. With 3 passes and 2 warnings,
    // taken is 5 and passed is 3, so neither sentence below applies and no history is added.
    ++taken;
    if (check->status == CheckStatus::Failed) ++failed;
    if (check->status == CheckStatus::Passed) ++passed;
  }
  if (taken == 0) return;
  if (failed > 0) {
    builder.evidence(evidence_item(EvidenceSource::RunHistory, Text()
                                                             .plain(fmt::format("This test failed in {} of ", failed))
                                                             .append(run_window(taken))
                                                             .plain(" too.")));
  } else if (passed == taken) {
    builder.evidence(
        evidence_item(EvidenceSource::RunHistory, Text().plain("This test passed in ").append(run_window(taken)).plain(".")));
  }
}

}  // namespace

// A recognised pattern decides alone: if its symptom is another one, the answer is false even when
// failing rows were reported. The row count matters only when no pattern was recognised.
bool is_data_failure(const FailureInput& input) {
  if (input.check == nullptr) return false;
  if (const auto* recognised = std::get_if<catalogue::Recognised>(&input.classification.value)) {
    return recognised->match.symptom == Symptom::TestFailed;
  }
  return failing_rows(input).has_value();
}

// For callers without a Context: the label comes from the plan and index passed in. Otherwise it
// gives the same phrase as phrase_of.
Text check_phrase(const CheckDescription& description, const nuv_core::state::ExecutionPlan* plan,
                  const catalogue::ProjectIndex* index) {
  std::optional<std::string> model_label;
  if (description.model) model_label = node_label(plan, index, *description.model);
  return phrase_with(description, model_label);
}

Text phrase_of(const CheckDescription& description, const Context& context) {
  std::optional<std::string> model_label;
  if (description.model) model_label = context.label(*description.model);
  return phrase_with(description, model_label);
}

void add_check_evidence(ExplanationBuilder& builder, const Context& context, const CheckDescription& description) {
  add_test_description(builder, context, description);
  add_tested_model(builder, context, description);
  add_check_history(builder, context);
}

// Suggestions are added from the general to the final step: read the message if nothing was
// recognised, run the pattern's own rerun, then build or test again.
void add_test_again(ExplanationBuilder& builder, const Context& context, const CheckDescription& description,
                    bool recognised) {
  const FailureInput& input = context.input;
  if (!recognised) builder.suggest(read_message_suggestion(context.engine()));
  // Every command below selects the model by its label, so without a model there is none to offer.
  if (!description.model) return;
  const std::string label = context.label(*description.model);
  const bool data_failure = is_data_failure(input);
  std::optional<std::string> state_db;
  // The test state database wins whenever it is given. The general one is used only for a retry,
  // and with neither the commands leave out --state-db.
  if (input.test_state_db) {
    state_db = std::string(*input.test_state_db);
  } else if (input.retry && input.state_db) {
    state_db = std::string(*input.state_db);
  }
  const catalogue::PatternMatch* match = context.match();
  // The pattern's rerun is offered only for failing data. It stays a test command, with the
  // pattern's argument after the double dash, while the suggestion after it asks for a build.
  if (match != nullptr && data_failure && match->rerun) {
    Suggestion rerun(match->rerun->text);
    if (state_db) {
      rerun.with_command("nuv state test --select {} --state-db {} -- {}", {label, *state_db, match->rerun->argument});
    } else {
      rerun.with_command("nuv state test --select {} -- {}", {label, match->rerun->argument});
    }
    builder.suggest(std::move(rerun));
  }
  // Once the data fails its tests the node is marked: a test run alone would test the same build
  // again, so what ends it is a build, which builds the marked node again and tests it.
  Suggestion again(data_failure
                       ? Text().plain("Fix the data, the model or the test, then build and test ").code(label).plain(" again:")
                       : Text().plain("Once it is fixed, test ").code(label).plain(" again:"));
  // The verb must match the sentence chosen above: build for failing data, test otherwise. The
  // values fill the placeholders in order, so label orders gives "nuv state build --select orders"
  // for failing data without a database.
  if (state_db) {
    again.with_command(data_failure ? "nuv state build --select {} --state-db {}" : "nuv state test --select {} --state-db {}",
                       {label, *state_db});
  } else {
    again.with_command(data_failure ? "nuv state build --select {}" : "nuv state test --select {}", {label});
  }
  builder.suggest(std::move(again));
}

// Needs input.check to be set, as it is whenever is_data_failure returns true. A match is
// optional: without one, a built-in pattern stands in for the catalogue's, so the explanation
// still names a pattern.
ErrorExplanation explain_data_failure(const Context& context) {
  const FailureInput& input = context.input;
  const catalogue::PatternMatch* match = context.match();
  const nuv_core::failure::RecognisedPattern pattern =
      match == nullptr ? nuv_core::failure::RecognisedPattern{"nuv", "1", "check-failing-rows"}
                       : nuv_core::failure::RecognisedPattern{input.catalogue.name, input.catalogue.version, match->id};
  // Can be empty even here, since a recognised pattern is enough for a data failure; the headline
  // then says the number is unknown and the row evidence is left out.
  const std::optional<std::uint64_t> rows = failing_rows(input);
  const CheckDescription description = describe_check(input.subject, input.check->covers, input.index);
  Text headline = phrase_of(description, context);
  // Comparing an empty optional with 1 is false, so the missing count falls through to the last
  // branch.
  if (rows == 1) {
    headline.plain(" failed: 1 row doesn't pass");
  } else if (rows) {
    headline.plain(fmt::format(" failed: {} rows don't pass", *rows));
  } else {
    headline.plain(" failed; ").plain(context.engine()).plain(" didn't say how many rows don't pass");
  }

  ExplanationBuilder builder(nuv_core::failure::check_handle(input.subject), Category::TestFailure);
  builder.check(description.failed_check(input.check->covers));
  builder.recognised(pattern, Symptom::TestFailed);
  builder.headline(std::move(headline));
  // Added before add_test_again so that the pattern's own advice comes ahead of the commands to
  // run.
  if (match != nullptr) {
    for (const Suggestion& suggestion : match->suggestions) builder.suggest(suggestion);
  }
  if (rows) {
    EvidenceItem item = evidence_item(EvidenceSource::RunStats,
                                Text().plain(context.engine()).plain(fmt::format(" reported {} {} that {} the test.", *rows,
                                                                                 *rows == 1 ? "row" : "rows",
                                                                                 *rows == 1 ? "fails" : "fail")),
                                true);
    // Keeps the count as a number beside the sentence, so a consumer needn't parse the text.
    item.with_data(nuv_core::failure::FailingRows{*rows});
    builder.evidence(std::move(item));
  }
  add_check_evidence(builder, context, description);
  add_location(builder, context);
  // Passes true even without a catalogue match, because the failing rows already explain the
  // failure and the hint to read the message isn't needed.
  add_test_again(builder, context, description, true);
  add_impact(builder, context);
  add_engine_message(builder, context);
  // Building consumes the builder, so this has to come after the last addition.
  return std::move(builder).build();
}

}  // namespace nuv_state::failure
