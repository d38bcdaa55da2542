/*
 * Builds failure explanations piece by piece and checks both the records and their JSON.
 * Suggestion, EngineMessage, FailedCheck and Location filter their own input; ExplanationBuilder
 * combines them, and the built result has the headline, confidence and order of evidence settled.
 * Input that a filter refuses is dropped or replaced by a placeholder, not reported as an error.
 * Several tests call build() repeatedly on one builder, so building must leave it usable.
 */
#include <nuv_core/failure/builder.hpp>
#include <nuv_core/failure/explanation.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::failure {
namespace {

template <typename Record>
std::string json_of(const Record& record) {
  json::Writer out;
  write_json(out, record);
  return out.take();
}

// The source is fixed, so the tests vary just the two things that decide order and confidence: the
// text, by which duplicates are found, and the confirms flag.
EvidenceItem item(std::string_view words, bool confirms) {
  EvidenceItem evidence;
  evidence.source = EvidenceSource::ColumnLineage;
  evidence.text = Text().plain(words);
  evidence.confirms = confirms;
  return evidence;
}

// Pattern and symptom are set independently: the tests pair this undefined_macro id with
// MissingColumn too, and the JSON then shows both as given.
const RecognisedPattern k_pattern{"dbt-postgres", "1", "undefined_macro"};

TEST(SuggestionCommand, FillsOnlySafeCommands) {
  struct Case {
    std::string_view name;
    std::string_view command_template;
    std::vector<std::string> arguments;
    std::vector<std::string> want;
  };
  // A refused command leaves the list empty instead of being cut or escaped. The number of
  // arguments must equal the number of {} placeholders, and both the template and the arguments
  // are checked for unsafe characters. In the last case the argument has 180 letters, which
  // is_code would accept, but after the 24 characters before the placeholder the command reaches
  // 204.
  const Case k_cases[] = {
      {"one code-like argument", "nuv state test --select {}", {"orders"}, {"nuv state test --select orders"}},
      {"no placeholders, no arguments", "nuv doctor", {}, {"nuv doctor"}},
      {"two placeholders", "nuv lineage {} {}", {"a", "b"}, {"nuv lineage a b"}},
      {"too many arguments", "nuv state test --select {}", {"orders", "items"}, {}},
      {"too few arguments", "nuv lineage {} {}", {"a"}, {}},
      {"argument with a space", "nuv state test --select {}", {"orders items"}, {}},
      {"argument with a semicolon", "nuv state test --select {}", {"orders;rm"}, {}},
      {"dollar in the template", "nuv state test --select {} $X", {"orders"}, {}},
      {"control character", "nuv doctor\n", {}, {}},
      {"too long", "nuv state test --select {}", {std::string(180, 'a')}, {}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    Suggestion suggestion{Text().plain("Run the tests")};
    suggestion.with_command(c.command_template, c.arguments);
    EXPECT_EQ(suggestion.commands, c.want);
  }
}

TEST(EngineMessage, KeepsOnlyPlainEngineNames) {
  EXPECT_EQ(EngineMessage::make("dbt-core 1.8", std::nullopt, "boom", std::nullopt).engine, "dbt-core 1.8");
  // Forty characters is the longest engine name kept. One more, a name of spaces only or a
  // character such as "!" gives the general "the engine" instead.
  EXPECT_EQ(EngineMessage::make(std::string(41, 'a'), std::nullopt, "boom", std::nullopt).engine, "the engine");
  EXPECT_EQ(EngineMessage::make(std::string(40, 'a'), std::nullopt, "boom", std::nullopt).engine, std::string(40, 'a'));
  EXPECT_EQ(EngineMessage::make("   ", std::nullopt, "boom", std::nullopt).engine, "the engine");
  EXPECT_EQ(EngineMessage::make("dbt!", std::nullopt, "boom", std::nullopt).engine, "the engine");
  // Control characters are removed without leaving a space, so "line\none" becomes "lineone". The
  // kind keeps its own space after the escape character is gone.
  const EngineMessage message = EngineMessage::make("dbt", "Database\x1b Error", "line\none", "logs/\tdbt.log");
  EXPECT_EQ(message.kind, "Database Error");
  EXPECT_EQ(message.message, "lineone");
  EXPECT_EQ(message.details_at, "logs/dbt.log");
}

TEST(FailedCheck, CoversCodeLikeNamesSortedOnce) {
  // The covered names come out sorted and without duplicates, and "has space" is left out because
  // it isn't code-like.
  FailedCheck check = FailedCheck::make({"b", "a", "b", "has space"});
  EXPECT_EQ(check.covers, (std::vector<std::string>{"a", "b"}));
  // Test and column are judged separately: the column "order id" is dropped for its space while
  // the test name stays. The JSON then has no column key.
  check.testing("not_null", "order id");
  EXPECT_EQ(check.test, "not_null");
  EXPECT_EQ(check.column, std::nullopt);
  EXPECT_EQ(json_of(check), R"({"covers":["a","b"],"test":"not_null"})");
}

TEST(Location, KeepsOnlyCodeLikePaths) {
  EXPECT_EQ(Location::in_file("models/orders.sql").file, "models/orders.sql");
  EXPECT_EQ(Location::in_file("models/my orders.sql").file, std::nullopt);
  Location location = Location::in_file("models/orders.sql");
  location.compiled("target/compiled/orders.sql", 12);
  EXPECT_EQ(location.compiled_file, "target/compiled/orders.sql");
  EXPECT_EQ(location.reported_line, 12u);
  // A second call replaces both values from the first. The refused path and the missing line leave
  // both fields empty, so nothing of the earlier call stays behind.
  location.compiled("C:\\x", std::nullopt);
  EXPECT_EQ(location.compiled_file, std::nullopt);
  EXPECT_EQ(location.reported_line, std::nullopt);
}

TEST(ExplanationBuilder, StartsWithTheCategoryDefaults) {
  // With only a node and a category the headline comes from the category, and the optional parts
  // are absent from the JSON rather than written as null.
  const ErrorExplanation explanation = ExplanationBuilder("model.shop.orders", Category::Compilation).build();
  EXPECT_EQ(explanation.headline.str(), "The model's code couldn't be compiled");
  EXPECT_EQ(explanation.confidence, Confidence::NotRecognised);
  EXPECT_EQ(explanation.symptom, std::nullopt);
  EXPECT_EQ(explanation.pattern, std::nullopt);
  EXPECT_EQ(json_of(explanation),
            R"({"schema_version":{"major":1,"minor":3},"node":"model.shop.orders","category":"compilation",)"
            R"("confidence":"not_recognised","headline":"The model's code couldn't be compiled"})");
  // A node name with a space isn't code-like, so a placeholder stands in its place.
  EXPECT_EQ(ExplanationBuilder("model.shop.my orders", Category::Unknown).build().node, "[node hidden]");
}

TEST(ExplanationBuilder, HeadlineChangesOnlyOnceRecognised) {
  ExplanationBuilder unrecognised("model.shop.orders", Category::TestFailure);
  // Without a recognised pattern the given headline has no effect, and the category's default is
  // used.
  unrecognised.headline(Text().plain("ignored"));
  EXPECT_EQ(unrecognised.build().headline.str(), "A test on this node failed");
  // For a test failure, adding a check changes the default headline, even though build() has
  // already been called on this builder.
  unrecognised.check(FailedCheck::make({"model.shop.orders"}));
  EXPECT_EQ(unrecognised.build().headline.str(), "A test failed");

  ExplanationBuilder database("model.shop.orders", Category::Database);
  // A check changes the default for TestFailure but not for Database, which keeps its category
  // headline.
  database.check(FailedCheck::make({"model.shop.orders"}));
  EXPECT_EQ(database.build().headline.str(), "The warehouse rejected the query");

  ExplanationBuilder recognised("model.shop.orders", Category::Compilation);
  // Recognition first swaps the category's default for the symptom's headline. A headline given
  // afterwards then replaces that one.
  recognised.recognised(k_pattern, Symptom::UnknownMacro);
  EXPECT_EQ(recognised.build().headline.str(), "The model calls a macro that isn't defined");
  recognised.headline(Text().plain("Macro ").code("cents_to_dollars").plain(" is not defined"));
  EXPECT_EQ(recognised.build().headline.str(), "Macro `cents_to_dollars` is not defined");
}

TEST(ExplanationBuilder, ConfidenceFollowsConfirmingEvidence) {
  ExplanationBuilder builder("model.shop.orders", Category::Compilation);
  // A recognised pattern with evidence that confirms nothing gives KnownPattern. One confirming
  // item is enough to raise it to KnownPatternWithEvidence.
  builder.recognised(k_pattern, Symptom::UnknownMacro).evidence(item("first", false));
  EXPECT_EQ(builder.build().confidence, Confidence::KnownPattern);
  builder.evidence(item("second", true)).evidence(item("first", true));  // same text: dropped
  const ErrorExplanation explanation = builder.build();
  EXPECT_EQ(explanation.confidence, Confidence::KnownPatternWithEvidence);
  ASSERT_EQ(explanation.evidence.size(), 2u);
  // Confirming evidence comes first, so "second" moves ahead of the item added before it.
  EXPECT_EQ(explanation.evidence[0].text.str(), "second");
  EXPECT_EQ(explanation.evidence[1].text.str(), "first");
  // The earlier item wins over a later one with the same text, so the confirms flag of the dropped
  // duplicate isn't merged in.
  EXPECT_FALSE(explanation.evidence[1].confirms);
}

TEST(ExplanationBuilder, UnrecognisedEvidenceNeverConfirms) {
  const ErrorExplanation explanation = ExplanationBuilder("model.shop.orders", Category::Database)
                                           .evidence(item("a", true))
                                           .evidence(item("b", true))
                                           .build();
  // Confirming evidence can't raise the confidence without a recognised pattern, and the flags
  // themselves are cleared in the result.
  EXPECT_EQ(explanation.confidence, Confidence::NotRecognised);
  for (const EvidenceItem& evidence : explanation.evidence) EXPECT_FALSE(evidence.confirms);
}

TEST(ExplanationBuilder, SuggestionsWithTheSameTextAreDropped) {
  Suggestion first{Text().plain("Rerun")};
  first.with_command("nuv state run --select {}", {"orders"});
  Suggestion second{Text().plain("Rerun")};
  second.with_command("nuv state run", {});
  const ErrorExplanation explanation =
      ExplanationBuilder("model.shop.orders", Category::Database).suggest(first).suggest(second).build();
  // Suggestions are compared by text alone. The first one stays with its own command, and the
  // command of the second is lost with it.
  ASSERT_EQ(explanation.suggestions.size(), 1u);
  EXPECT_EQ(explanation.suggestions[0].commands, (std::vector<std::string>{"nuv state run --select orders"}));
}

TEST(ExplanationBuilder, ImpactIsSortedAndKeptIsASubset) {
  ExplanationBuilder builder("model.shop.orders", Category::Database);
  // The first list holds the blocked nodes and the second the kept ones. Blocked is sorted and
  // loses its duplicate "a"; "z" is dropped from kept because it isn't blocked.
  builder.impact({"c", "a", "a"}, {"a", "z"});
  EXPECT_EQ(builder.build().impact, (Impact{{"a", "c"}, {"a"}}));
  // A later call replaces the earlier lists. With nothing blocked the whole impact is absent, even
  // though a kept node was given.
  builder.impact({}, {"a"});
  EXPECT_EQ(builder.build().impact, std::nullopt);
}

TEST(ExplanationBuilder, LocationsWithoutAPlaceAreDropped) {
  // A bare line number without a file tells the reader nothing, so the location is dropped. A
  // reported line is enough on its own, as the next case shows.
  Location line_only;
  line_only.line = 3;
  EXPECT_EQ(ExplanationBuilder("m", Category::Database).location(line_only).build().location, std::nullopt);

  Location reported;
  reported.reported_line = 7;
  EXPECT_EQ(ExplanationBuilder("m", Category::Database).location(reported).build().location, reported);

  Location with_file = Location::in_file("models/m.sql");
  with_file.line = 3;
  ErrorExplanation explanation = ExplanationBuilder("m", Category::Database)
                                     .location(with_file)
                                     .engine_message(EngineMessage::make("dbt", std::nullopt, "boom", "logs/dbt.log"))
                                     .build();
  EXPECT_EQ(explanation.location, with_file);
  // Without paths, a location with only a line goes; the engine message loses its pointer.
  const ErrorExplanation stripped = explanation.without_paths();
  EXPECT_EQ(stripped.location, std::nullopt);
  EXPECT_EQ(stripped.engine_message->details_at, std::nullopt);

  Location both = Location::in_file("models/m.sql");
  // Here the compiled path goes too, but the reported line survives, so the location stays with
  // just that number.
  both.compiled("target/m.sql", 9);
  explanation = ExplanationBuilder("m", Category::Database).location(both).build().without_paths();
  Location lines_only;
  lines_only.reported_line = 9;
  EXPECT_EQ(explanation.location, lines_only);
}

TEST(ErrorExplanation, ChipJoinsTheLabels) {
  // Without a symptom the chip is the category label alone, with no separator after it.
  EXPECT_EQ(ExplanationBuilder("m", Category::Database).build().chip(), "database error");
  EXPECT_EQ(ExplanationBuilder("m", Category::Database).recognised(k_pattern, Symptom::MissingColumn).build().chip(),
            "database error \u00b7 missing column");
}

TEST(ErrorExplanationJson, WritesEveryPartInOrder) {
  // The backticks are lost in plain(), which item uses for its text, so the JSON reads "Column id
  // is gone". The empty list at the end of the data is still written, as renamed_to.
  EvidenceItem missing = item("Column `id` is gone", true);
  missing.with_data(MissingColumns{{{"model.shop.stg_orders", "id", {}}}});
  EvidenceItem rows = item("rows", false);
  rows.with_data(FailingRows{3});
  Suggestion suggestion{Text().plain("Rerun")};
  suggestion.with_command("nuv state run --select {}", {"orders"});
  Location location = Location::in_file("models/orders.sql");
  location.line = 4;
  // The rows are added first but confirm nothing, so the missing column precedes them in the JSON.
  // Empty parts are not treated alike: "Look" has no commands key, while an empty kept list is
  // written as []. The engine message has no details_at key because no path was given.
  const ErrorExplanation explanation =
      ExplanationBuilder("model.shop.orders", Category::Database)
          .check(FailedCheck::make({"model.shop.orders"}))
          .recognised(k_pattern, Symptom::MissingColumn)
          .detail(Text().plain("details"))
          .evidence(rows)
          .evidence(missing)
          .location(location)
          .suggest(suggestion)
          .suggest(Suggestion{Text().plain("Look")})
          .impact({"model.shop.b"}, {})
          .engine_message(EngineMessage::make("dbt", "Database Error", "column id does not exist", std::nullopt))
          .build();
  EXPECT_EQ(
      json_of(explanation),
      R"({"schema_version":{"major":1,"minor":3},"node":"model.shop.orders","check":{"covers":["model.shop.orders"]},)"
      R"("category":"database","symptom":"missing_column","confidence":"known_pattern_with_evidence",)"
      R"("pattern":{"catalogue":"dbt-postgres","version":"1","id":"undefined_macro"},)"
      R"("headline":"A column this model reads doesn't exist","detail":"details","evidence":[)"
      R"({"source":"column_lineage","text":"Column id is gone","confirms":true,"data":{"kind":"missing_columns",)"
      R"("columns":[{"upstream":"model.shop.stg_orders","column":"id","renamed_to":[]}]}},)"
      R"({"source":"column_lineage","text":"rows","confirms":false,"data":{"kind":"failing_rows","rows":3}}],)"
      R"("location":{"file":"models/orders.sql","line":4},)"
      R"("suggestions":[{"text":"Rerun","commands":["nuv state run --select orders"]},{"text":"Look"}],)"
      R"("impact":{"blocked":["model.shop.b"],"kept":[]},)"
      R"("engine_message":{"engine":"dbt","kind":"Database Error","message":"column id does not exist"}})");
}

TEST(EvidenceDataJson, WritesEachKind) {
  // Each kind of data starts with a kind key that tells a reader which members follow. The test
  // target has no column, so that key is left out.
  EXPECT_EQ(json_of(EvidenceData{UndefinedMacros{{"a", "b"}}}), R"({"kind":"undefined_macros","names":["a","b"]})");
  EXPECT_EQ(json_of(EvidenceData{TestTarget{"not_null", std::nullopt, "model.shop.orders"}}),
            R"({"kind":"test_target","test":"not_null","node":"model.shop.orders"})");
  EXPECT_EQ(json_of(EvidenceData{DoctorCheck{"store.open", diagnostic::Status::Warning}}),
            R"({"kind":"doctor_check","check":"store.open","status":"warning"})");
}

}  // namespace
}  // namespace nuv_core::failure
