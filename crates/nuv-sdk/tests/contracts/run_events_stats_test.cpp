/*
 * Checks the statistics of one node's run and the summary of its error: how they are built, cut to
 * size and carried through JSON. ErrorSummary::from_message takes the first non-blank line of a
 * text and looks for a class name before its first colon, and the with_ builders then set single
 * fields under their own rules. Fields can also be set directly, which skips those rules until
 * sanitized() applies the limits. The JSON reader takes null for some fields and refuses it for
 * others, so the tests fix which is which.
 */
#include <nuv_sdk/contracts/run_events_stats.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/redact/line.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>

namespace nuv_sdk::contracts::run_events {
namespace {

// from_millis can refuse a number; value() then throws, and the test fails at once.
TimestampMs at_millis(std::int64_t millis) { return TimestampMs::from_millis(millis).value(); }

// The record's type picks the write_json overload, so one helper serves error summaries and node
// statistics.
std::string written(const auto& record) {
  nuv_core::json::Writer out;
  write_json(out, record);
  return out.take();
}

// Nothing here looks at what follows the record, so a text with a tail isn't refused by this
// helper itself.
std::expected<NodeRunStats, nuv_core::json::ParseError> read_stats(std::string_view text) {
  nuv_core::json::Cursor in(text);
  return read_node_run_stats(in);
}

struct MessageCase {
  std::string_view name;
  std::string text;
  std::optional<std::string> kind;
  std::string message;
};

TEST(ErrorSummaryFromMessage, TakesTheClassPrefixOnlyWhenItLooksLikeOne) {
  // A prefix counts as a class name when it is followed by a colon and a space and is 1 to 40
  // characters long, as the rows with 40 and 41 `E` show. Dots and spaces may be in it, a hyphen
  // or a slash may not. Only the text before the first colon is tried, so `bad-one: Good Error: x`
  // gets no kind. The message keeps its prefix whether or not a kind was found.
  const MessageCase cases[] = {
      {"two capitalised words", "Database Error: relation missing", "Database Error", "Database Error: relation missing"},
      {"dotted class name", "dbt.exceptions.CompilationError: bad", "dbt.exceptions.CompilationError",
       "dbt.exceptions.CompilationError: bad"},
      {"first non-blank line is taken", "\n   \nRuntime Error: x\nmore", "Runtime Error", "Runtime Error: x"},
      {"prefix of 40 characters", std::string(40, 'E') + ": x", std::string(40, 'E'), std::string(40, 'E') + ": x"},
      {"prefix of 41 characters", std::string(41, 'E') + ": x", std::nullopt, std::string(41, 'E') + ": x"},
      // Numbers are redacted too, so the prefix then starts with "[" and is no class name either.
      {"prefix starting with a digit", "4xx Error: x", std::nullopt, "[value removed] Error: x"},
      {"prefix with a hyphen", "Run-time: x", std::nullopt, "Run-time: x"},
      {"prefix with a slash", "a/b: x", std::nullopt, "a/b: x"},
      {"empty prefix", ": x", std::nullopt, ": x"},
      {"colon without a space", "Error:x", std::nullopt, "Error:x"},
      {"first prefix fails, the second is not tried", "bad-one: Good Error: x", std::nullopt, "bad-one: Good Error: x"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ErrorSummary> summary = ErrorSummary::from_message(c.text);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->kind, c.kind);
    EXPECT_EQ(summary->message, c.message);
    // The message text sets none of these three; they come from the builders or from direct
    // assignment.
    EXPECT_EQ(summary->outer_kind, std::nullopt);
    EXPECT_EQ(summary->details_at, std::nullopt);
    EXPECT_EQ(summary->line, std::nullopt);
  }
}

TEST(ErrorSummaryFromMessage, BlankTextGivesNone) {
  EXPECT_EQ(ErrorSummary::from_message(""), std::nullopt);
  // Several lines of whitespace are as blank as no text at all: there is no line to take a message
  // from.
  EXPECT_EQ(ErrorSummary::from_message("  \n\t\n  "), std::nullopt);
}

TEST(ErrorSummaryFromMessage, InvalidUtf8IsReadAsReplacementCharacters) {
  std::optional<ErrorSummary> summary = ErrorSummary::from_message("Database Error: bad \xff\xfe byte");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->kind, "Database Error");
  EXPECT_NE(summary->message.find("\uFFFD"), std::string::npos);
  // The stored message is repaired already, and the written JSON must hold the same character,
  // since JSON text has to be valid UTF-8.
  EXPECT_NE(written(*summary).find("\uFFFD"), std::string::npos);
}

TEST(ErrorSummaryBuilders, ReplaceTheirFieldsUnderTheirRules) {
  ErrorSummary summary = ErrorSummary::from_message("Database Error: x").value();
  summary = std::move(summary).with_line(0);
  EXPECT_EQ(summary.line, std::nullopt);
  summary = std::move(summary).with_line(7);
  EXPECT_EQ(summary.line, 7u);

  // Before with_kind the comparison is with the kind from_message found.
  summary = std::move(summary).with_outer_kind("Database Error");
  // An outer kind equal to the kind adds nothing and is dropped.
  EXPECT_EQ(summary.outer_kind, std::nullopt);
  // The order in this chain matters: the outer kind is compared with `Runtime Error`, set just
  // before it, and so `Database Error` stays.
  summary = std::move(summary).with_kind("Runtime Error").with_outer_kind("Database Error");
  EXPECT_EQ(summary.kind, "Runtime Error");
  EXPECT_EQ(summary.outer_kind, "Database Error");
  // A refused outer kind also clears the one set before, here `Database Error`.
  summary = std::move(summary).with_outer_kind("Runtime Error");
  EXPECT_EQ(summary.outer_kind, std::nullopt);

  summary = std::move(summary).with_kind("   ");
  EXPECT_EQ(summary.kind, std::nullopt);
  summary = std::move(summary).with_details_at("logs/dbt.log");
  EXPECT_EQ(summary.details_at, "logs/dbt.log");
  // The limit is 120 characters with the ellipsis counted as one, so 130 become 119 and the
  // ellipsis.
  summary = std::move(summary).with_details_at(std::string(130, 'p'));
  EXPECT_EQ(summary.details_at, std::string(119, 'p') + "\u2026");
}

TEST(ErrorSummarySanitized, CutsAgainAndEmptiesABlankMessage) {
  // These direct assignments bypass the builders. A blank optional text becomes none, but the
  // message isn't optional and becomes empty. The kind's limit is 40, so 50 characters are cut to
  // 39 and an ellipsis.
  ErrorSummary summary;
  summary.message = "     ";
  summary.kind = std::string(50, 'k');
  summary.outer_kind = "\t";
  summary.details_at = "  ";
  summary.line = 4;
  ErrorSummary clean = std::move(summary).sanitized();
  EXPECT_EQ(clean.message, "");
  EXPECT_EQ(clean.kind, std::string(39, 'k') + "\u2026");
  EXPECT_EQ(clean.outer_kind, std::nullopt);
  EXPECT_EQ(clean.details_at, std::nullopt);
  EXPECT_EQ(clean.line, 4u);
}

TEST(ErrorSummaryJson, WritesKindAndDetailsAlwaysAndTheOthersOnlyWhenSet) {
  ErrorSummary bare;
  bare.message = "m";
  // The whole text is compared, so key order is part of the format: outer_kind goes between kind
  // and message, and line goes last.
  EXPECT_EQ(written(bare), R"({"kind":null,"message":"m","details_at":null})");
  ErrorSummary full = bare;
  full.kind = "K";
  full.outer_kind = "O";
  full.details_at = "d";
  full.line = 9;
  EXPECT_EQ(written(full), R"({"kind":"K","outer_kind":"O","message":"m","details_at":"d","line":9})");
}

TEST(NodeRunStatsSanitized, KeepsTheSixteenSmallestAdapterKeys) {
  NodeRunStats stats;
  // Two digits make the text order equal to the number order. Without them `key10` would sort
  // before `key2`, and the sixteen smallest would no longer be 00 to 15.
  for (int key = 0; key < 20; ++key) stats.adapter.emplace(fmt::format("key{:02}", key), "v");
  stats.adapter.emplace("a_blank", "   ");  // dropped without taking a place
  NodeRunStats clean = std::move(stats).sanitized();
  ASSERT_EQ(clean.adapter.size(), 16u);
  // `a_blank` sorts before `key00`, so if it had used up a place, `key15` would be missing here.
  EXPECT_EQ(clean.adapter.begin()->first, "key00");
  EXPECT_EQ(clean.adapter.rbegin()->first, "key15");
}

TEST(NodeRunStatsSanitized, AFullMapStillTakesAKeyItAlreadyHolds) {
  // Keys that redact to the same text: the later value wins even once the map is full.
  NodeRunStats stats;
  for (int key = 0; key < 16; ++key) stats.adapter.emplace(fmt::format("k{:02}", key), "v");
  // This key sorts right after `k15`, so it is the 17th entry and comes when sixteen places are
  // taken. Redaction keeps only its first line, which makes it `k15` again.
  stats.adapter.emplace("k15\nsecond line", "late");
  NodeRunStats clean = std::move(stats).sanitized();
  ASSERT_EQ(clean.adapter.size(), 16u);
  EXPECT_EQ(clean.adapter.at("k15"), "late");
}

TEST(NodeRunStatsSanitized, AFewKeysKeepTheirPlacesWhateverTheirValuesBecome) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> adapter;
    std::map<std::string, std::string> want;
  };
  const std::string secret = "select * from t where x = 'secret'";
  // An entry goes away when its key or its value is blank. The expected text for `sql` comes from
  // value_line itself, so the row checks that sanitized() applies that function with that width
  // and doesn't depend on how the redacted text looks.
  const Case cases[] = {
      {"values that stay", {{"code", "SUCCESS"}, {"query_id", "01b2-00"}}, {{"code", "SUCCESS"}, {"query_id", "01b2-00"}}},
      {"a value redacted, one dropped",
       {{"code", "SUCCESS"}, {"blank", "   "}, {"sql", secret}},
       {{"code", "SUCCESS"}, {"sql", *nuv_core::redact::value_line(secret, k_adapter_value_width)}}},
      {"a key that redacts to another one's", {{"a", "1"}, {"a\nsecond line", "2"}}, {{"a", "2"}}},
      {"a key redacted away", {{"code", "x"}, {" ", "y"}}, {{"code", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRunStats stats;
    stats.adapter = c.adapter;
    EXPECT_EQ(std::move(stats).sanitized().adapter, c.want);
  }
}

TEST(NodeRunStatsSanitized, CutsThreadAndErrorAndLeavesTheRest) {
  NodeRunStats stats;
  stats.status = NodeRunStatus::Error;
  stats.thread = std::string(70, 'w');
  stats.rows_affected = 5;
  stats.blocked_by = {std::string(300, 'b')};
  stats.error = ErrorSummary{};
  stats.error->message = std::string(250, 'm');
  NodeRunStats clean = std::move(stats).sanitized();
  // The limits count the ellipsis: 64 characters for the thread and 200 for the message. A blocker
  // of 300 characters comes back whole.
  EXPECT_EQ(clean.thread, std::string(63, 'w') + "\u2026");
  EXPECT_EQ(clean.error->message, std::string(199, 'm') + "\u2026");
  EXPECT_EQ(clean.rows_affected, 5u);
  EXPECT_EQ(clean.blocked_by, std::vector<std::string>{std::string(300, 'b')});
}

TEST(NodeRunStatsTookMs, PrefersTheEngineFigureThenTheTimes) {
  struct TookCase {
    std::string_view name;
    std::optional<std::uint64_t> duration;
    std::optional<std::int64_t> started;
    std::optional<std::int64_t> finished;
    std::optional<std::uint64_t> want;
  };
  // A duration of 0 is a figure like others and wins over the 490 ms that the times would give.
  // Without a duration the result is finished minus started, 1250 - 1000 = 250, and a missing
  // start or finish or a negative difference gives none. The last row spans the smallest to the
  // largest time, so the subtraction has to hold at both limits.
  const TookCase cases[] = {
      {"duration 0", 0, 10, 500, 0},
      {"from the times", std::nullopt, 1000, 1250, 250},
      {"finished before started", std::nullopt, 1000, 999, std::nullopt},
      {"only started", std::nullopt, 1000, std::nullopt, std::nullopt},
      {"whole range", std::nullopt, TimestampMs::k_min_millis, TimestampMs::k_max_millis,
       static_cast<std::uint64_t>(TimestampMs::k_max_millis - TimestampMs::k_min_millis)},
  };
  for (const TookCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRunStats stats;
    stats.duration_ms = c.duration;
    if (c.started) stats.started_at = at_millis(*c.started);
    if (c.finished) stats.finished_at = at_millis(*c.finished);
    EXPECT_EQ(stats.took_ms(), c.want);
  }
}

TEST(NodeRunStatsJson, ReadsLenientlyWhereAllowedAndStrictlyElsewhere) {
  // The status is enough for a record: adapter and blocked_by read as empty when absent, and the
  // unknown `zzz` is skipped.
  std::expected<NodeRunStats, nuv_core::json::ParseError> bare = read_stats(R"({"status":"skipped","zzz":[1]})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->adapter.empty());
  EXPECT_TRUE(bare->blocked_by.empty());
  EXPECT_EQ(bare->status, NodeRunStatus::Skipped);

  // For these optional fields null means the same as an absent key.
  std::expected<NodeRunStats, nuv_core::json::ParseError> nulls =
      read_stats(R"({"thread":null,"tests":null,"error":null,"started_at":null,"status":"success","duration_ms":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->thread, std::nullopt);

  // The numbers sit just past their limits: 4294967296 is 2^32, one more than a test count holds,
  // and 18446744073709551616 is 2^64, one more than rows_affected holds. `1.0` is refused although
  // its value is whole. An error needs its message and the test counts need all four members, so a
  // partly filled object fails the whole record.
  const std::string_view bad[] = {
      R"({"status":"success","adapter":null})",
      R"({"status":"success","blocked_by":null})",
      R"({"status":"Success"})",
      R"({"started_at":null})",
      R"({"status":"success","status":"success"})",
      R"({"status":"success","tests":{"passed":1,"failed":0,"warned":0}})",
      R"({"status":"success","tests":{"passed":4294967296,"failed":0,"warned":0,"skipped":0}})",
      R"({"status":"success","rows_affected":18446744073709551616})",
      R"({"status":"success","rows_affected":-1})",
      R"({"status":"success","duration_ms":1.0})",
      R"({"status":"success","started_at":"noon"})",
      R"({"status":"success","started_at":12})",
      R"({"status":"success","adapter":{"a":1}})",
      R"({"status":"success","error":{"kind":"K"}})",
      R"({"status":"success","error":{"message":"m","line":0.5}})",
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_stats(text).has_value());
  }
}

TEST(NodeRunStatsJson, WritesTimesAndLargeCountsExactly) {
  NodeRunStats stats;
  stats.status = NodeRunStatus::Running;
  stats.started_at = at_millis(0);
  // 2^64 - 1 has no exact double, so a writer or reader that went through floating point would
  // change it.
  stats.rows_affected = std::numeric_limits<std::uint64_t>::max();
  const std::string text = written(stats);
  // Empty adapter and blocked_by are left out, while absent single values are written as null.
  // Reading the text back must restore both forms.
  EXPECT_EQ(text,
            R"({"status":"running","started_at":"1970-01-01T00:00:00.000Z","finished_at":null,"duration_ms":null,"compile_ms":null,"execute_ms":null,"rows_affected":18446744073709551615,"thread":null,"error":null,"tests":null})");
  EXPECT_EQ(read_stats(text).value(), stats);
}

}  // namespace
}  // namespace nuv_sdk::contracts::run_events
