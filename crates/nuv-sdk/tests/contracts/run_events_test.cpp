/*
 * Checks the line of JSON that stands for one run event: writing it, reading it back and refusing
 * a damaged one. An event is an envelope (schema version, run id, scope, time) and a kind, whose
 * name decides which further fields are read. The writer keeps one key order, while the readers
 * also take a kind that comes after its fields. read_run_event allows only whitespace around the
 * object; RunEvent::deserialize stops at the object's end and says how far it got. Text and object
 * output are checked against the same rows from write_cases().
 */
#include <nuv_sdk/contracts/run_events.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nuv_sdk::contracts::run_events {
namespace {

// A text that isn't a time makes value() throw, so a mistyped time fails the test that uses it.
TimestampMs at(std::string_view text) { return TimestampMs::parse(text).value(); }

// The run id, scope and time are the ones k_envelope spells out, and schema_version keeps its
// default, which is written as 1.2. A change to one of them has to be made in the expected texts
// too.
RunEvent event_of(RunEventKind kind, std::optional<std::string> scope = "shop/dev") {
  RunEvent event;
  event.run_id = "b7e2c9a4";
  event.scope = std::move(scope);
  event.at = at("2025-03-04T10:15:30.250Z");
  event.kind = std::move(kind);
  return event;
}

NodeRunStats stats_of(NodeRunStatus status) {
  NodeRunStats stats;
  stats.status = status;
  return stats;
}

// The message is set directly, without from_message, so the kind stays unset even when the text
// begins with a class name.
ErrorSummary error_of(std::string message) {
  ErrorSummary error;
  error.message = std::move(message);
  return error;
}

// The start of a line written from event_of, left open after a comma: a case adds the kind, its
// fields and the closing brace. It is 111 bytes long, and whole-line columns in the table of
// faults further down build on that.
const std::string k_envelope =
    R"({"schema_version":{"major":1,"minor":2},"run_id":"b7e2c9a4","scope":"shop/dev","at":"2025-03-04T10:15:30.250Z",)";

// The text must be exactly what the writer gives, byte for byte, because the event is compared
// with it in both directions.
struct WriteCase {
  std::string_view name;
  RunEvent event;
  std::string text;
};

// Two tests run through these rows, and one of them also takes the row at index 3 by its position.
// A row inserted before `node started without thread writes null` would change what that test
// edits.
std::vector<WriteCase> write_cases() {
  NodeRunStats stats = stats_of(NodeRunStatus::Error);
  stats.duration_ms = 1200;
  // Zero rows is a known figure and is written as 0; an unknown one would be null.
  stats.rows_affected = 0;
  stats.adapter = {{"bytes", "12"}, {"code", "OK"}};
  stats.error = error_of("Database Error: boom");
  stats.error->kind = "Database Error";
  stats.error->line = 3;
  stats.tests = TestCounts{1, 2, 3, 4};
  stats.blocked_by = {"model.shop.a"};
  // Absent values have two written forms. The scope, the thread and the unset times and figures of
  // the statistics are written as null. The failures of a check, the error of a check or a run, an
  // error's line, and an empty adapter or blocked_by are left out. Failures of 0 are a value and
  // are written.
  return {
      {"run started",
       event_of({RunStarted{{"model.shop.orders", "seed.shop.raw"}, ExecutionMode::Test, true}}),
       k_envelope + R"("kind":"run_started","nodes":["model.shop.orders","seed.shop.raw"],"mode":"test","live":true})"},
      {"run started with no nodes and no scope", event_of({RunStarted{{}, ExecutionMode::Build, false}}, std::nullopt),
       R"({"schema_version":{"major":1,"minor":2},"run_id":"b7e2c9a4","scope":null,"at":"2025-03-04T10:15:30.250Z","kind":"run_started","nodes":[],"mode":"build","live":false})"},
      {"node queued", event_of({NodeQueued{"model.shop.orders"}}),
       k_envelope + R"("kind":"node_queued","node":"model.shop.orders"})"},
      {"node started without thread writes null", event_of({NodeStarted{"model.shop.orders", std::nullopt}}),
       k_envelope + R"("kind":"node_started","node":"model.shop.orders","thread":null})"},
      {"node started on a thread", event_of({NodeStarted{"m", "Thread-1 worker_1"}}),
       k_envelope + R"("kind":"node_started","node":"m","thread":"Thread-1 worker_1"})"},
      {"node finished, bare statistics", event_of({NodeFinished{"m", stats_of(NodeRunStatus::Success)}}),
       k_envelope +
           R"("kind":"node_finished","node":"m","stats":{"status":"success","started_at":null,"finished_at":null,"duration_ms":null,"compile_ms":null,"execute_ms":null,"rows_affected":null,"thread":null,"error":null,"tests":null}})"},
      {"node finished, full statistics", event_of({NodeFinished{"m", stats}}),
       k_envelope +
           R"("kind":"node_finished","node":"m","stats":{"status":"error","started_at":null,"finished_at":null,"duration_ms":1200,"compile_ms":null,"execute_ms":null,"rows_affected":0,"adapter":{"bytes":"12","code":"OK"},"thread":null,"error":{"kind":"Database Error","message":"Database Error: boom","details_at":null,"line":3},"tests":{"passed":1,"failed":2,"warned":3,"skipped":4},"blocked_by":["model.shop.a"]}})"},
      {"check finished with failures, no error",
       event_of({CheckFinished{"test.shop.not_null_orders_id.c1a2b3", {"model.shop.orders"}, CheckStatus::Failed, 3, std::nullopt}}),
       k_envelope +
           R"("kind":"check_finished","check":"test.shop.not_null_orders_id.c1a2b3","covers":["model.shop.orders"],"status":"failed","failures":3})"},
      {"check finished with zero failures and an error",
       event_of({CheckFinished{"t", {}, CheckStatus::Warned, 0, error_of("x")}}),
       k_envelope +
           R"("kind":"check_finished","check":"t","covers":[],"status":"warned","failures":0,"error":{"kind":null,"message":"x","details_at":null}})"},
      {"check finished without failures or error", event_of({CheckFinished{"t", {"a"}, CheckStatus::Passed, std::nullopt, std::nullopt}}),
       k_envelope + R"("kind":"check_finished","check":"t","covers":["a"],"status":"passed"})"},
      {"run finished", event_of({RunFinished{RunOutcome::Unknown}}), k_envelope + R"("kind":"run_finished","outcome":"unknown"})"},
      {"run finished with what failed after the engine ended",
       event_of({RunFinished{RunOutcome::Succeeded, error_of("the compile after the build failed: x")}}),
       k_envelope +
           R"("kind":"run_finished","outcome":"succeeded","error":{"kind":null,"message":"the compile after the build failed: x","details_at":null}})"},
  };
}

TEST(RunEventText, WritesTheFixedFormAndReadsItBackUnchanged) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    const std::string written = to_json_line(c.event);
    EXPECT_EQ(written, c.text);
    std::expected<RunEvent, nuv_core::json::ParseError> read = read_run_event(written);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(*read, c.event);
    // Writing what was read must give the same bytes, so a line passed through the reader and the
    // writer doesn't drift.
    EXPECT_EQ(to_json_line(*read), written);
  }
}

// The text here may differ from what the writer gives, so the result is compared as an event.
struct ReadCase {
  std::string_view name;
  std::string text;
  RunEvent want;
};

TEST(RunEventText, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
  const RunEvent started = event_of({NodeStarted{"m", std::nullopt}});
  const RunEvent unscoped = event_of({NodeQueued{"m"}}, std::nullopt);
  RunEvent old_version = event_of({RunFinished{RunOutcome::Succeeded}});
  old_version.schema_version = {1, 0};
  // These are spellings the writer doesn't produce but the reader takes. A field of another kind
  // counts as unknown and its value isn't judged, so `"outcome":"bogus"` on a node_started passes.
  // Leaving out scope or thread means the same as null. The last row keeps the version it was read
  // with, 1.0, and isn't raised to 1.2.
  const ReadCase cases[] = {
      {"kind first",
       R"({"kind":"node_started","node":"m","thread":null,"schema_version":{"major":1,"minor":2},"run_id":"b7e2c9a4","scope":"shop/dev","at":"2025-03-04T10:15:30.250Z"})",
       started},
      {"thread key absent", k_envelope + R"("kind":"node_started","node":"m"})", started},
      {"extra keys at the top, among the fields and repeated",
       k_envelope + R"("extra":1,"kind":"node_started","extra":[1,{"a":null}],"node":"m","later":"x"})", started},
      {"scope key absent",
       R"({"schema_version":{"major":1,"minor":2},"run_id":"b7e2c9a4","at":"2025-03-04T10:15:30.250Z","kind":"node_queued","node":"m"})",
       unscoped},
      {"whitespace around the object and between tokens",
       " { \"schema_version\" : {\"major\":1,\"minor\":2} , \"run_id\":\"b7e2c9a4\",\"scope\":null,\"at\":\"2025-03-04T10:15:30.250Z\",\"kind\":\"node_queued\",\"node\":\"m\" } \t",
       unscoped},
      {"a field of another kind is ignored", k_envelope + R"("kind":"node_started","node":"m","outcome":"bogus"})", started},
      {"an error before the kind",
       k_envelope + R"("error":{"message":"late"},"kind":"run_finished","outcome":"succeeded"})",
       event_of({RunFinished{RunOutcome::Succeeded, error_of("late")}})},
      {"an error of null", k_envelope + R"("kind":"run_finished","outcome":"succeeded","error":null})",
       event_of({RunFinished{RunOutcome::Succeeded}})},
      {"an older minor version keeps its version",
       R"({"schema_version":{"major":1,"minor":0},"run_id":"b7e2c9a4","scope":"shop/dev","at":"2025-03-04T10:15:30.250Z","kind":"run_finished","outcome":"succeeded"})",
       old_version},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<RunEvent, nuv_core::json::ParseError> read = read_run_event(c.text);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(*read, c.want);
  }
  // What is written again carries none of the ignored keys.
  EXPECT_EQ(to_json_line(read_run_event(cases[2].text).value()), to_json_line(started));
}

struct BadLine {
  std::string_view name;
  std::string text;
};

TEST(RunEventText, RefusesMalformedEvents) {
  const std::string head = k_envelope;
  // Only the refusal is checked here; the messages are fixed in a later table. A second envelope
  // key is refused even when it repeats the same value, as with `at`. An empty list has to be
  // written as `[]`, so null for `nodes` or `covers` fails. Names of kinds, modes and statuses
  // must match in case as well.
  const BadLine cases[] = {
      {"kind missing", head + R"("node":"m"})"},
      {"kind twice", head + R"("kind":"node_queued","kind":"node_queued","node":"m"})"},
      {"unknown kind", head + R"("kind":"run_retried"})"},
      {"kind not a string", head + R"("kind":1,"node":"m"})"},
      {"status with a capital", head + R"("kind":"check_finished","check":"t","covers":[],"status":"Failed"})"},
      {"live missing", head + R"("kind":"run_started","nodes":[],"mode":"run"})"},
      {"live not a boolean", head + R"("kind":"run_started","nodes":[],"mode":"run","live":"yes"})"},
      {"mode in other case", head + R"("kind":"run_started","nodes":[],"mode":"Build","live":true})"},
      {"negative failures", head + R"("kind":"check_finished","check":"t","covers":[],"status":"failed","failures":-1})"},
      {"fractional failures", head + R"("kind":"check_finished","check":"t","covers":[],"status":"failed","failures":1.5})"},
      {"second run_id", head + R"("run_id":"again","kind":"node_queued","node":"m"})"},
      {"second scope", head + R"("scope":null,"kind":"node_queued","node":"m"})"},
      {"second at", head + R"("at":"2025-03-04T10:15:30.250Z","kind":"node_queued","node":"m"})"},
      {"nodes null", head + R"("kind":"run_started","nodes":null,"mode":"run","live":true})"},
      {"covers null", head + R"("kind":"check_finished","check":"t","covers":null,"status":"passed"})"},
      {"list item not a text", head + R"("kind":"run_started","nodes":["a",1],"mode":"run","live":true})"},
      {"stats not an object", head + R"("kind":"node_finished","node":"m","stats":"success"})"},
      {"stats without status", head + R"("kind":"node_finished","node":"m","stats":{}})"},
      {"run error not an object", head + R"("kind":"run_finished","outcome":"failed","error":"boom"})"},
      {"field given twice", head + R"("kind":"node_queued","node":"m","node":"n"})"},
      {"required field missing", head + R"("kind":"node_finished","node":"m"})"},
      {"schema_version missing", R"({"run_id":"r","at":"2025-03-04T10:15:30.250Z","kind":"node_queued","node":"m"})"},
      {"run_id missing", R"({"schema_version":{"major":1,"minor":2},"at":"2025-03-04T10:15:30.250Z","kind":"node_queued","node":"m"})"},
      {"at missing", R"({"schema_version":{"major":1,"minor":2},"run_id":"r","kind":"node_queued","node":"m"})"},
      {"at not a time", R"({"schema_version":{"major":1,"minor":2},"run_id":"r","at":"yesterday","kind":"node_queued","node":"m"})"},
      {"run_id not a text", R"({"schema_version":{"major":1,"minor":2},"run_id":7,"at":"2025-03-04T10:15:30.250Z","kind":"node_queued","node":"m"})"},
      {"text after the object", head + R"("kind":"node_queued","node":"m"} x)"},
      {"two objects", head + R"("kind":"node_queued","node":"m"}{})"},
      {"not an object", "[1,2]"},
      {"cut short", head + R"("kind":"node_queued","node":"m")"},
      {"invalid UTF-8", head + "\"kind\":\"node_queued\",\"node\":\"m\xff\"}"},
      {"empty", ""},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_run_event(c.text).has_value());
  }
}

TEST(RunEventText, SchemaVersionsBeyondOnePointTwoAreNotReadable) {
  struct VersionCase {
    nuv_core::SchemaVersion version;
    bool readable;
  };
  // A version is readable when its major is 1 and its minor is at most 2. {0, 2} shows that an
  // older major is refused too, so this is not a plain "no newer than" comparison.
  const VersionCase cases[] = {{{1, 0}, true}, {{1, 1}, true}, {{1, 2}, true}, {{1, 3}, false}, {{2, 0}, false}, {{0, 2}, false}};
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version.major << "." << c.version.minor);
    EXPECT_EQ(is_readable_version(c.version), c.readable);
  }
}

TEST(ExecutionModeText, RefusesOtherWordsNamingTheThree) {
  EXPECT_EQ(executor::parse_execution_mode("run"), ExecutionMode::Run);
  // Matching is by case, and the refused word is quoted as it was given, so empty text leaves an
  // empty pair of backquotes.
  EXPECT_EQ(executor::parse_execution_mode("Build").error(), "unknown variant `Build`, expected one of `build`, `run`, `test`");
  EXPECT_EQ(executor::parse_execution_mode("").error(), "unknown variant ``, expected one of `build`, `run`, `test`");
}

TEST(RunEventSanitized, CutsTheTextsOfEachKindAndKeepsTheEnvelope) {
  // The thread limit is 64 characters, so 100 are cut to 63 and an ellipsis.
  const std::string long_thread(100, 't');
  RunEvent started = event_of({NodeStarted{"m", long_thread}});
  RunEvent clean = std::move(started).sanitized();
  const std::string& thread = *std::get<NodeStarted>(clean.kind.value).thread;
  EXPECT_EQ(thread, std::string(63, 't') + "\u2026");
  EXPECT_EQ(clean.run_id, "b7e2c9a4");
  EXPECT_EQ(clean.scope, "shop/dev");

  NodeRunStats blank_thread = stats_of(NodeRunStatus::Success);
  blank_thread.thread = "   ";
  RunEvent finished = event_of({NodeFinished{"m", blank_thread}});
  // sanitized() reaches into the statistics carried by the event, where a blank thread becomes
  // none.
  EXPECT_EQ(std::get<NodeFinished>(std::move(finished).sanitized().kind.value).stats.thread, std::nullopt);

  RunEvent check = event_of({CheckFinished{"t", {}, CheckStatus::Failed, std::nullopt, error_of("   ")}});
  // A blank message is emptied but the error itself stays, so the event still tells that there was
  // one.
  EXPECT_EQ(std::get<CheckFinished>(std::move(check).sanitized().kind.value).error->message, "");

  // An error message is cut to its first line, also when it belongs to the end of a run.
  RunEvent ended = event_of({RunFinished{RunOutcome::Succeeded, error_of("compile failed\nsecond line")}});
  EXPECT_EQ(std::get<RunFinished>(std::move(ended).sanitized().kind.value).error->message, "compile failed");

  // The envelope and the ids are never touched, not even when long.
  RunEvent queued = event_of({NodeQueued{std::string(300, 'n')}});
  queued.run_id = std::string(300, 'r');
  // The copy has to be made before the move, since `queued` may not be used for the comparison
  // afterwards.
  const RunEvent copy = queued;
  EXPECT_EQ(std::move(queued).sanitized(), copy);
}

TEST(RunEventText, InvalidUtf8InTextsIsWrittenWithReplacementCharacters) {
  // The reader refuses a raw \xff in a line, so the writer has to replace it, or it would produce
  // lines that can't be read back.
  RunEvent event = event_of({NodeQueued{"model.\xff.x"}});
  const std::string written = to_json_line(event);
  EXPECT_NE(written.find("model.\uFFFD.x"), std::string::npos);
  EXPECT_TRUE(read_run_event(written).has_value());
}

}  // namespace
}  // namespace nuv_sdk::contracts::run_events

namespace nuv_sdk::contracts::run_events {
namespace {

TEST(RunEventText, NoDamagedLineCrashesTheReader) {
  // Every byte of a rich line replaced by characters that matter to JSON: each result either
  // reads or is refused, under the sanitizers.
  NodeRunStats stats = stats_of(NodeRunStatus::Error);
  // Each of these members adds another shape to the line: a map of texts, an object with a
  // message, an object of counts and a list. Damage then falls on more than one part of the
  // reader.
  stats.adapter = {{"k", "v"}};
  stats.error = error_of("Database Error: x");
  stats.tests = TestCounts{1, 0, 0, 0};
  stats.blocked_by = {"b"};
  const std::string line = to_json_line(event_of({NodeFinished{"m", stats}}));
  for (std::size_t at = 0; at < line.size(); ++at) {
    // Quotes, brackets and the backslash move the places where texts and containers end, \xff
    // breaks the UTF-8, and \0 would end a C string early. The result is dropped on purpose,
    // because some damaged lines are still good: `n` in place of the node's `m` is just another
    // name.
    for (char replacement : {'"', '{', '}', '[', ']', ',', ':', '\\', '-', '0', 'n', '\xff', '\0'}) {
      std::string damaged = line;
      damaged[at] = replacement;
      (void)read_run_event(damaged);
    }
  }
  // Getting here is what the test asks for; no result was compared on the way.
  SUCCEED();
}

TEST(RunEventText, DeeplyNestedUnknownValuesAreSkippedWithoutRecursion) {
  // A reader that made a nested call for each bracket would need 200,000 of them and could run out
  // of stack.
  const std::size_t depth = 200'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // The unknown value stands before the kind, so it has to be skipped while the reader doesn't yet
  // know which fields it will need.
  std::string line = k_envelope + R"("junk":)" + nested + R"(,"kind":"node_queued","node":"m"})";
  std::expected<RunEvent, nuv_core::json::ParseError> read = read_run_event(line);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, event_of({NodeQueued{"m"}}));
  // Inside a kind field the same depth only fails.
  line = k_envelope + R"("kind":"node_finished","node":"m","stats":{"status":"success","x":)" + nested + "}}";
  // `x` is an unknown key of the statistics, and its value is skipped at this depth too, so the
  // line reads.
  EXPECT_TRUE(read_run_event(line).has_value());
  line = k_envelope + R"("kind":"node_finished","node":"m","stats":)" + nested + "}";
  // Here the nested lists are the value of `stats` itself, which must be an object, so the line is
  // refused.
  EXPECT_FALSE(read_run_event(line).has_value());
}

}  // namespace
}  // namespace nuv_sdk::contracts::run_events

namespace nuv_sdk::contracts::run_events {
namespace {

// The error is the full text of to_string, place included, so a changed column fails a row as
// surely as a changed message.
struct RefusedLine {
  std::string_view name;
  std::string text;
  std::string_view error;
};

// The first fault of a line decides its error, whatever the order of its keys: the envelope's and
// the text's syntax in reading order, then the kind, then the kind's fields in their own order (a
// field's own faults are placed within its value).
TEST(RunEventText, NamesTheFirstFaultAndItsPlace) {
  // Rows with two faults show which one is told. With `"node":1` ahead of an unknown kind, the
  // kind is named. With a wrong `covers` and a repeated `check`, it is `check`, which comes first
  // among the kind's fields. A trailing comma at the end of the line wins over a field of the
  // wrong type before it, and a missing `at` wins over an unknown kind.
  const std::string head = k_envelope;
  // Columns are counted in two ways. Faults of syntax and of the envelope count from the start of
  // the line: one cut after `"node":"m"` ends at 111 + 31 = 142. Faults in the value of the kind
  // or of one of its fields count from the start of that value, with its leading whitespace:
  // `"Build"` and its quotes give 7, and `  7` gives 3. Where the kind or one of its fields is
  // missing or repeated, there is no value to point into and the column is 0.
  const RefusedLine cases[] = {
      {"empty", "", "invalid type: value, expected a run event object at line 1 column 0"},
      {"not an object", "[1,2]", "invalid type: sequence, expected a run event object at line 1 column 1"},
      {"cut short", head + R"("kind":"node_queued","node":"m")", "EOF while parsing an object at line 1 column 142"},
      {"cut inside a field", head + R"("kind":"node_queued","node":"m)",
       "EOF while parsing a string at line 1 column 141"},
      {"text after the object", head + R"("kind":"node_queued","node":"m"} x)",
       "trailing characters at line 1 column 145"},
      {"invalid UTF-8 in a field", head + "\"kind\":\"node_queued\",\"node\":\"m\xff\"}",
       "invalid UTF-8 in string at line 1 column 142"},
      {"syntax fault in another kind's field", head + R"("kind":"node_queued","node":"m","stats":{"a":1,}})",
       "trailing comma at line 1 column 159"},
      {"syntax fault after a field of the wrong type", head + R"("kind":"node_queued","node":1,"x":[1,]})",
       "trailing comma at line 1 column 149"},
      {"kind missing", head + R"("node":"m"})", "missing field `kind` at line 1 column 0"},
      {"kind twice", head + R"("kind":"node_queued","kind":"node_queued","node":"m"})",
       "duplicate field `kind` at line 1 column 0"},
      {"unknown kind", head + R"("kind":"run_retried"})", "invalid value: unknown variant at line 1 column 13"},
      {"kind not a string", head + R"("kind":1,"node":"m"})",
       "invalid type: integer, expected a string at line 1 column 1"},
      {"kind last and unknown after a bad field", head + R"("node":1,"kind":"run_retried"})",
       "invalid value: unknown variant at line 1 column 13"},
      {"kind last, a field of the wrong type", head + R"("node":1,"kind":"node_queued"})",
       "invalid type: integer, expected a string at line 1 column 1"},
      {"kind last, a field twice", head + R"("node":"m","node":"n","kind":"node_queued"})",
       "duplicate field `node` at line 1 column 0"},
      {"a field twice", head + R"("kind":"node_queued","node":"m","node":"n"})",
       "duplicate field `node` at line 1 column 0"},
      {"required field missing", head + R"("kind":"node_finished","node":"m"})",
       "missing field `stats` at line 1 column 0"},
      {"first field missing, second twice",
       head + R"("kind":"check_finished","covers":[],"covers":[],"status":"passed"})",
       "missing field `check` at line 1 column 0"},
      {"second field wrong, first twice",
       head + R"("kind":"check_finished","check":"t","check":"u","covers":1,"status":"passed"})",
       "duplicate field `check` at line 1 column 0"},
      {"later field wrong before an earlier one",
       head + R"("kind":"run_started","live":"yes","nodes":[1],"mode":"run"})",
       "invalid type: integer, expected a string at line 1 column 2"},
      {"status with a capital", head + R"("kind":"check_finished","check":"t","covers":[],"status":"Failed"})",
       "invalid value: unknown variant at line 1 column 8"},
      {"mode in other case", head + R"("kind":"run_started","nodes":[],"mode":"Build","live":true})",
       "unknown variant `Build`, expected one of `build`, `run`, `test` at line 1 column 7"},
      {"live not a boolean", head + R"("kind":"run_started","nodes":[],"mode":"run","live":"yes"})",
       "invalid type: string, expected a boolean at line 1 column 1"},
      {"negative failures",
       head + R"("kind":"check_finished","check":"t","covers":[],"status":"failed","failures":-1})",
       "invalid value: expected an unsigned integer in range at line 1 column 2"},
      {"fractional failures",
       head + R"("kind":"check_finished","check":"t","covers":[],"status":"failed","failures":1.5})",
       "invalid value: expected an unsigned integer in range at line 1 column 3"},
      {"list item not a text", head + R"("kind":"run_started","nodes":["a", 1],"mode":"run","live":true})",
       "invalid type: integer, expected a string at line 1 column 7"},
      {"stats not an object", head + R"("kind":"node_finished","node":"m","stats":"success"})",
       "invalid type: string, expected struct NodeRunStats at line 1 column 1"},
      {"stats without status", head + R"("kind":"node_finished","node":"m","stats":{}})",
       "missing field `status` at line 1 column 2"},
      {"stats with a bad time",
       head + R"("kind":"node_finished","node":"m","stats":{"status":"success","started_at":"x"}})",
       "`x` is not an RFC 3339 timestamp at line 1 column 36"},
      {"thread not a text", head + R"("kind":"node_started","node":"m","thread":  7})",
       "invalid type: integer, expected a string at line 1 column 3"},
      {"error not an object", head + R"("kind":"check_finished","check":"t","covers":[],"status":"failed","error":[]})",
       "invalid type: sequence, expected struct ErrorSummary at line 1 column 1"},
      {"second run_id", head + R"("run_id":"again","kind":"node_queued","node":"m"})",
       "duplicate field `run_id` at line 1 column 119"},
      {"second at after a bad field", head + R"("kind":"node_queued","node":1,"at":"2025-03-04T10:15:30.250Z"})",
       "duplicate field `at` at line 1 column 145"},
      {"schema_version missing", R"({"run_id":"r","at":"2025-03-04T10:15:30.250Z","kind":"node_queued","node":"m"})",
       "missing field `schema_version` at line 1 column 78"},
      {"at missing, kind unknown", R"({"schema_version":{"major":1,"minor":2},"run_id":"r","kind":"x"})",
       "missing field `at` at line 1 column 64"},
      {"at not a time",
       R"({"schema_version":{"major":1,"minor":2},"run_id":"r","at":"yesterday","kind":"node_queued","node":"m"})",
       "`yesterday` is not an RFC 3339 timestamp at line 1 column 69"},
  };
  for (const RefusedLine& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<RunEvent, nuv_core::json::ParseError> read = read_run_event(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(nuv_core::json::to_string(read.error()), c.error);
  }
  // Only the kind's own fields are read: another kind's may come twice, before the kind or after.
  EXPECT_TRUE(read_run_event(head + R"("kind":"node_queued","node":"m","outcome":1,"outcome":2})").has_value());
  // In this order the repeat is met before the kind is known, so the reader can't refuse it on
  // sight. Whether it is a fault depends on the kind that follows: a repeated `node` before
  // node_queued is one.
  EXPECT_TRUE(read_run_event(head + R"("outcome":1,"outcome":2,"node":"m","kind":"node_queued"})").has_value());
}

}  // namespace
}  // namespace nuv_sdk::contracts::run_events

namespace nuv_sdk::contracts::run_events {
namespace {

// The same envelope as k_envelope, cut in two so that a case can put a key before `at`, such as a
// second run_id.
const std::string k_line_head = R"({"schema_version":{"major":1,"minor":2},"run_id":"b7e2c9a4","scope":"shop/dev",)";
// There is no comma at the end, so whatever is added after it must begin with one.
const std::string k_line_at = R"("at":"2025-03-04T10:15:30.250Z")";

// A node_finished line whose statistics hold `stats_body` (after the status).
std::string finished_line(std::string_view stats_body) {
  // The body follows the status directly, so it has to begin with a comma. The two braces at the
  // end close the statistics and the event.
  return k_line_head + k_line_at + R"(,"kind":"node_finished","node":"m","stats":{"status":"success")" +
         std::string(stats_body) + "}}";
}

struct JournalLineCase {
  std::string_view name;
  std::string line;
  bool readable;
};

TEST(RunEventDeserialize, JournalLinesAreReadOrRefusedByTheTables) {
  const std::string queued = k_line_head + k_line_at + R"(,"kind":"node_queued","node":"m"})";
  const JournalLineCase cases[] = {
      {"kind first", queued, true},
      {"kind last", R"({"node":"m",)" + k_line_head.substr(1) + k_line_at + R"(,"kind":"node_queued"})", true},
      {"envelope key twice", k_line_head + R"("run_id":"b7e2c9a4",)" + k_line_at + R"(,"kind":"node_queued","node":"m"})",
       false},
      {"kind twice", k_line_head + k_line_at + R"(,"kind":"node_queued","node":"m","kind":"node_queued"})", false},
      {"kind field twice", k_line_head + k_line_at + R"(,"kind":"node_queued","node":"m","node":"m"})", false},
      {"field twice before the kind", k_line_head + k_line_at + R"(,"node":"m","node":"m","kind":"node_queued"})", false},
      {"schema version key twice",
       R"({"schema_version":{"major":1,"major":1,"minor":2},"run_id":"b7e2c9a4",)" + k_line_at +
           R"(,"kind":"node_queued","node":"m"})",
       false},
      {"stats key twice", finished_line(R"(,"status":"success")"), false},
      {"error key twice", finished_line(R"(,"error":{"message":"a","message":"b"})"), false},
      {"tests key twice", finished_line(R"(,"tests":{"passed":1,"failed":0,"warned":0,"skipped":0,"passed":1})"), false},
      {"unknown keys repeated at every level",
       R"({"x":1,"x":[2],"schema_version":{"major":1,"y":0,"y":0,"minor":2},"run_id":"b7e2c9a4",)" + k_line_at +
           R"(,"kind":"node_finished","x":{},"node":"m","stats":{"status":"success","z":1,"z":2,)"
           R"("error":{"message":"a","w":1,"w":2},"tests":{"passed":1,"failed":0,"warned":0,"skipped":0,"v":1,"v":1}}})",
       true},
      {"adapter null", finished_line(R"(,"adapter":null)"), false},
      {"blocked_by null", finished_line(R"(,"blocked_by":null)"), false},
      {"adapter value a number", finished_line(R"(,"adapter":{"code":1})"), false},
      {"count -1", finished_line(R"(,"tests":{"passed":-1,"failed":0,"warned":0,"skipped":0})"), false},
      {"count -0", finished_line(R"(,"tests":{"passed":-0,"failed":0,"warned":0,"skipped":0})"), false},
      {"duration -0", finished_line(R"(,"duration_ms":-0)"), false},
      {"count 2^32", finished_line(R"(,"tests":{"passed":4294967296,"failed":0,"warned":0,"skipped":0})"), false},
      {"count 2^32-1", finished_line(R"(,"tests":{"passed":4294967295,"failed":0,"warned":0,"skipped":0})"), true},
      {"count 1.0", finished_line(R"(,"tests":{"passed":1.0,"failed":0,"warned":0,"skipped":0})"), false},
      {"count 1e2", finished_line(R"(,"tests":{"passed":1e2,"failed":0,"warned":0,"skipped":0})"), false},
      {"tests without skipped", finished_line(R"(,"tests":{"passed":1,"failed":0,"warned":0})"), false},
      {"failures 1e2",
       k_line_head + k_line_at + R"(,"kind":"check_finished","check":"t","covers":[],"status":"passed","failures":1e2})",
       false},
      {"invalid UTF-8 in a text", k_line_head + k_line_at + ",\"kind\":\"node_queued\",\"node\":\"m\xff\"}", false},
      {"lone surrogate escape", k_line_head + k_line_at + R"(,"kind":"node_queued","node":"m\ud800"})", false},
      {"an array", "[]", false},
      {"a string", R"("node_queued")", false},
      {"an empty object", "{}", false},
  };
  for (const JournalLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<ReadRunEvent, nuv_core::json::ParseError> read = RunEvent::deserialize(c.line);
    EXPECT_EQ(read.has_value(), c.readable);
    // Both entry points must give the same verdict. They part only over text after the object, and
    // no readable row has that, so consumed equals the length of the line.
    EXPECT_EQ(read_run_event(c.line).has_value(), c.readable);
    if (read) {
      EXPECT_EQ(read->consumed, c.line.size());
    }
  }
  // Rows 0 and 1 hold the same event, with the kind before its field and after it, and must read
  // as equal. Their positions in the table matter for this line.
  EXPECT_EQ(RunEvent::deserialize(cases[0].line)->event, RunEvent::deserialize(cases[1].line)->event);
}

TEST(RunEventDeserialize, SaysHowFarItReadAndLeavesWhatFollows) {
  const std::string object = k_line_head + k_line_at + R"(,"kind":"node_queued","node":"m"})";
  // The lines have whitespace before the object and then a newline, stray text or a second object
  // after it. None of these tails may make deserialize fail.
  for (const std::string& line : {" \t" + object + "\n", " \t" + object + " garbage", "\r\n" + object + "{}"}) {
    std::expected<ReadRunEvent, nuv_core::json::ParseError> read = RunEvent::deserialize(line);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    // Leading whitespace counts as consumed, and the first other character is the opening brace.
    // The last consumed byte is the closing brace, so even a plain newline after the object is
    // left to the caller.
    EXPECT_EQ(line.substr(0, read->consumed).find_first_not_of(" \t\r\n"), line.find('{'));
    EXPECT_EQ(line.substr(read->consumed - 1, 1), "}");
    EXPECT_EQ(read->event.kind, RunEventKind{NodeQueued{"m"}});
  }
  // The same kind of tail makes read_run_event refuse the line, since it wants the whole text to
  // be one event.
  EXPECT_FALSE(read_run_event(" " + object + " garbage").has_value());
  // With the kind last the other reader runs; it stops at the object's end the same way.
  const std::string kind_last = R"({"node":"m",)" + k_line_head.substr(1) + k_line_at + R"(,"kind":"node_queued"})";
  std::expected<ReadRunEvent, nuv_core::json::ParseError> read = RunEvent::deserialize(kind_last + "x");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->consumed, kind_last.size());
}

TEST(RunEventSerialize, GivesAnOrderedObjectThatWritesAsTheJournalLine) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    nuv_core::json::Value value = c.event.serialize();
    // The object is compared with the text that to_json_line must give as well, so the two forms
    // can't come apart unnoticed in key order or in what they leave out.
    EXPECT_EQ(nuv_core::json::to_compact(value), c.text);
  }
  // Members can be replaced, removed and appended, and the rest keep their places.
  nuv_core::json::Value value = write_cases()[3].event.serialize();
  // `object` refers into `value`, so the edits below show when `value` is written. The row edited
  // is the node_started event with a null thread.
  nuv_core::json::Object& object = *value.as_object();
  object.erase("scope");
  object.insert_or_assign("node", "n");
  object.insert_or_assign("extra", 2);
  EXPECT_EQ(nuv_core::json::to_compact(value),
            R"({"schema_version":{"major":1,"minor":2},"run_id":"b7e2c9a4","at":"2025-03-04T10:15:30.250Z","kind":"node_started","node":"n","thread":null,"extra":2})");
}

}  // namespace
}  // namespace nuv_sdk::contracts::run_events
