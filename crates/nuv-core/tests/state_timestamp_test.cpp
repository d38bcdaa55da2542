/*
 * Checks how times are read, limited to a range, written and carried through JSON, in whole
 * seconds (Timestamp) and in milliseconds (TimestampMs). Tables of texts drive the parse tests row
 * by row, and one test compares two spellings of the same time with each other. Later tests start
 * from counts, through from_seconds and from_millis, and go to text and back. Calls that can
 * refuse their input return std::expected, so the tests look at its error where a refusal is
 * wanted. The tests share constant tables and no changing state, so their order does not matter.
 */
#include <nuv_core/state/timestamp.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_core::state {
namespace {

struct ParseCase {
  // Passed to SCOPED_TRACE; all rows fail at the same source line, so this is what tells them
  // apart.
  std::string_view name;
  std::string_view text;
  std::optional<std::int64_t> want;  // nullopt: the text must not read
};

// Rows with one expected count spell the same instant differently: 14:00 at +02:00 and 10:30 at
// -01:30 are both 12:00 UTC. Fractions round down, not toward zero, so half a second before the
// epoch is -1. The range ends are tested on both sides: 22:00:00.999 on the last day still reads
// as the last second, while 22:00:01 is refused.
const ParseCase k_parse_cases[] = {
    {"utc", "2024-06-01T12:00:00Z", 1717243200},
    {"numeric offset", "2024-06-01T14:00:00+02:00", 1717243200},
    {"negative offset", "2024-06-01T10:30:00-01:30", 1717243200},
    {"space and no offset is utc", "2024-06-01 12:00:00", 1717243200},
    {"no seconds, no offset", "2024-06-01 12:00", 1717243200},
    {"surrounding blanks", "  2024-06-01T12:00:00Z  ", 1717243200},
    {"unicode blanks", "\u00a0\u30002024-06-01T12:00:00Z\u2029\t", 1717243200},
    {"lower case separator and zone", "2024-06-01t12:00:00z", 1717243200},
    {"fraction dropped toward the past", "2024-06-01T12:00:00.999Z", 1717243200},
    {"fraction before the epoch", "1969-12-31T23:59:59.5Z", -1},
    {"nine fraction digits", "1970-01-01T00:00:01.123456789Z", 1},
    {"leap day", "2024-02-29T00:00:00Z", 1709164800},
    {"upper end", "9999-12-30T22:00:00Z", 253402207200},
    {"inside the upper end's second", "9999-12-30T22:00:00.999Z", 253402207200},
    {"lower end", "-009999-01-02T01:59:59Z", -377705023201},
    {"beyond the upper end", "9999-12-31T00:00:00Z", std::nullopt},
    {"one second beyond the upper end", "9999-12-30T22:00:01Z", std::nullopt},
    {"below the lower end", "-009999-01-02T01:59:58Z", std::nullopt},
    {"date alone", "2024-06-01", std::nullopt},
    {"date and a blank", "2024-06-01 ", std::nullopt},
    {"empty", "", std::nullopt},
    {"blank", "   ", std::nullopt},
    {"ten fraction digits", "2024-06-01T12:00:00.1234567891Z", std::nullopt},
    {"no leap day", "2023-02-29T00:00:00Z", std::nullopt},
    {"hour 24", "2024-06-01T24:00:00Z", std::nullopt},
    {"trailing text", "2024-06-01T12:00:00Zx", std::nullopt},
    {"separator alone", "T", std::nullopt},
    {"negative year zero", "-000000-01-01T00:00:00Z", std::nullopt},
};

TEST(TimestampParse, ReadsRfc3339Instants) {
  for (const ParseCase& c : k_parse_cases) {
    SCOPED_TRACE(c.name);
    std::expected<Timestamp, TimeError> parsed = Timestamp::parse(c.text);
    // Tests whether a count is expected, not whether it is nonzero, so a row could also want 0.
    if (c.want) {
      // The streamed message is evaluated only when the assertion fails, which is when error() may
      // be read. A failed ASSERT also leaves the test, so later rows are not run.
      ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
      EXPECT_EQ(parsed->seconds(), *c.want);
    } else {
      ASSERT_FALSE(parsed.has_value()) << parsed->seconds();
      EXPECT_EQ(parsed.error().kind, TimeErrorKind::NotRfc3339);
    }
  }
}

TEST(TimestampParse, MessageQuotesTheArgumentAsPassed) {
  // Blanks around a time are skipped when reading, but the message must keep them: the second text
  // is quoted with its trailing blank and the last with its leading one.
  EXPECT_EQ(to_string(Timestamp::parse("2024-06-01").error()), "`2024-06-01` is not an RFC 3339 timestamp");
  EXPECT_EQ(to_string(Timestamp::parse("2024-06-01 ").error()), "`2024-06-01 ` is not an RFC 3339 timestamp");
  EXPECT_EQ(to_string(Timestamp::parse("").error()), "`` is not an RFC 3339 timestamp");
  EXPECT_EQ(to_string(TimestampMs::parse(" x").error()), "` x` is not an RFC 3339 timestamp");
}

struct MillisCase {
  std::string_view name;
  std::string_view text;
  std::int64_t want;
};

// Half a millisecond rounds down on both sides of the epoch, to 0 and to -1. At the upper end,
// .750 would give 253402207200750, above the largest allowed count, so the result is held at
// 253402207200000.
const MillisCase k_millis_cases[] = {
    {"half a millisecond after the epoch", "1970-01-01T00:00:00.0005Z", 0},
    {"half a millisecond before the epoch", "1969-12-31T23:59:59.9995Z", -1},
    {"milliseconds kept", "2024-06-01T12:00:00.250Z", 1717243200250},
    {"upper end", "9999-12-30T22:00:00Z", 253402207200000},
    {"inside the last second clamps", "9999-12-30T22:00:00.750Z", 253402207200000},
    {"lower end", "-009999-01-02T01:59:59Z", -377705023201000},
};

TEST(TimestampMsParse, KeepsWholeMillisecondsTowardThePast) {
  for (const MillisCase& c : k_millis_cases) {
    SCOPED_TRACE(c.name);
    std::expected<TimestampMs, TimeError> parsed = TimestampMs::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
    EXPECT_EQ(parsed->millis(), c.want);
  }
  // Clamping covers the fraction of the last second and no more; a whole second later is refused.
  EXPECT_FALSE(TimestampMs::parse("9999-12-30T22:00:01Z").has_value());
}

// Times in the form this program writes are read by a shortcut; the same time with its offset
// written out goes the general way, and both must agree on every date, real or not.
TEST(TimestampMsParse, TheWrittenFormReadsAsTheGeneralOne) {
  // All texts have the same 23 characters in length, so a shortcut that checked length alone would
  // accept the damaged ones: a shifted colon, a letter among digits, or '/', which comes just
  // before '0' in ASCII. 1900-02-29 and 2000-02-29 differ because a century is a leap year only
  // when 400 divides it.
  const std::string_view k_times[] = {
      "2024-06-01T12:00:00.250", "2024-02-29T23:59:59.999", "2023-02-29T00:00:00.000", "2000-02-29T00:00:00.000",
      "1900-02-29T00:00:00.000", "2024-04-31T00:00:00.000", "2024-13-01T00:00:00.000", "2024-00-10T00:00:00.000",
      "2024-01-00T00:00:00.000", "2024-01-01T24:00:00.000", "2024-01-01T23:60:00.000", "2024-12-31T23:59:60.500",
      "2024-01-01T00:00:61.000", "0000-01-01T00:00:00.000", "9999-12-30T22:00:00.999", "9999-12-31T00:00:00.000",
      "1969-12-31T23:59:59.999", "2024-0a-01T00:00:00.000", "2024-01-01T00:00:00.00a",
      "2024-06-01T1:000:00.250", "2024-06-01 12:00:00.250", "2024-06-01T12:00:00.2/0", "2024-06-01t12:00:00,250",
  };
  for (std::string_view time : k_times) {
    SCOPED_TRACE(time);
    const std::expected<TimestampMs, TimeError> written = TimestampMs::parse(std::string(time) + "Z");
    const std::expected<TimestampMs, TimeError> general = TimestampMs::parse(std::string(time) + "+00:00");
    // Asks for agreement, not for a particular outcome; the tables above fix the actual values. It
    // must come before the comparison, since millis() can be read only when both have a value.
    ASSERT_EQ(written.has_value(), general.has_value());
    if (written) {
      EXPECT_EQ(written->millis(), general->millis());
    }
    // The same comparison for Timestamp, so that whole seconds cannot drift from the millisecond
    // reading.
    const std::expected<Timestamp, TimeError> seconds = Timestamp::parse(std::string(time) + "Z");
    const std::expected<Timestamp, TimeError> general_seconds = Timestamp::parse(std::string(time) + "+00:00");
    ASSERT_EQ(seconds.has_value(), general_seconds.has_value());
    if (seconds) {
      EXPECT_EQ(seconds->seconds(), general_seconds->seconds());
    }
  }
  // Blanks around the written form, a line feed included, must not change what is read.
  EXPECT_EQ(TimestampMs::parse(" 2024-06-01T12:00:00.250Z\n")->millis(), 1717243200250);
}

TEST(TimestampMs, ToSecondsFloors) {
  // Negative counts show the difference between flooring and C++ integer division: -1 / 1000 is 0
  // and -1001 / 1000 is -1, but the seconds wanted are -1 and -2. Exact multiples such as -1000
  // must not move down a further second.
  const std::pair<std::int64_t, std::int64_t> k_cases[] = {{999, 0},
                                                           {-1, -1},
                                                           {-1000, -1},
                                                           {-1001, -2},
                                                           {1000, 1},
                                                           {TimestampMs::k_min_millis, Timestamp::k_min_seconds},
                                                           {TimestampMs::k_max_millis, Timestamp::k_max_seconds}};
  for (const auto& [millis, seconds] : k_cases) {
    SCOPED_TRACE(millis);
    EXPECT_EQ(TimestampMs::from_millis(millis).value().to_seconds().seconds(), seconds);
  }
}

TEST(Timestamp, CountsOutsideTheRangeAreRefused) {
  EXPECT_TRUE(Timestamp::from_seconds(Timestamp::k_max_seconds).has_value());
  EXPECT_TRUE(Timestamp::from_seconds(Timestamp::k_min_seconds).has_value());
  // Both ends belong to the range, so the first refused count is one past the end. The message
  // below shows it in full, which also fixes the value of k_max_seconds.
  std::expected<Timestamp, TimeError> above = Timestamp::from_seconds(Timestamp::k_max_seconds + 1);
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(to_string(above.error()), "253402207201 is outside the supported timestamp range");
  EXPECT_FALSE(Timestamp::from_seconds(Timestamp::k_min_seconds - 1).has_value());
  EXPECT_FALSE(TimestampMs::from_millis(TimestampMs::k_max_millis + 1).has_value());
  EXPECT_FALSE(TimestampMs::from_millis(TimestampMs::k_min_millis - 1).has_value());
}

TEST(TimestampText, WritesUtcWithoutOrWithMilliseconds) {
  // A default-constructed value is the epoch.
  EXPECT_EQ(to_string(Timestamp()), "1970-01-01T00:00:00Z");
  EXPECT_EQ(to_string(Timestamp::from_seconds(1717243200).value()), "2024-06-01T12:00:00Z");
  EXPECT_EQ(to_string(Timestamp::from_seconds(-1).value()), "1969-12-31T23:59:59Z");
  EXPECT_EQ(to_string(Timestamp::from_seconds(Timestamp::k_max_seconds).value()), "9999-12-30T22:00:00Z");
  // A year below zero is written with a sign and six digits, the same form that parse accepts for
  // the lower end.
  EXPECT_EQ(to_string(Timestamp::from_seconds(Timestamp::k_min_seconds).value()), "-009999-01-02T01:59:59Z");
  EXPECT_EQ(to_string(TimestampMs()), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(to_string(TimestampMs::from_millis(1717243200250).value()), "2024-06-01T12:00:00.250Z");
  // One millisecond before the epoch belongs to the previous second: -1 is second -1 plus 999
  // milliseconds.
  EXPECT_EQ(to_string(TimestampMs::from_millis(-1).value()), "1969-12-31T23:59:59.999Z");
}

TEST(TimestampText, ReadsBackUnchanged) {
  const std::int64_t k_seconds[] = {
      0, -1, 1717243200, 951782400, -62135596800, -62135596801, Timestamp::k_min_seconds, Timestamp::k_max_seconds};
  for (std::int64_t seconds : k_seconds) {
    SCOPED_TRACE(seconds);
    const Timestamp timestamp = Timestamp::from_seconds(seconds).value();
    EXPECT_EQ(Timestamp::parse(to_string(timestamp)).value(), timestamp);
    // Adds 999 milliseconds to exercise the fraction, so -1 becomes -1000 + 999 = -1. The largest
    // second gets none, because from_millis would refuse a count above k_max_millis and value()
    // would throw.
    const TimestampMs millis =
        TimestampMs::from_millis(seconds * 1000 + (seconds < Timestamp::k_max_seconds ? 999 : 0)).value();
    EXPECT_EQ(TimestampMs::parse(to_string(millis)).value(), millis);
  }
}

TEST(Timestamp, NowIsInsideTheRangeAndAgrees) {
  // The millisecond reading is taken between two readings in seconds, so its floored second must
  // lie between them, equal to either when the clock has not moved on. This assumes the clock is
  // not set back during the test.
  const Timestamp before = Timestamp::now();
  const TimestampMs millis = TimestampMs::now();
  const Timestamp after = Timestamp::now();
  EXPECT_LE(before, millis.to_seconds());
  EXPECT_LE(millis.to_seconds(), after);
  // A lower bound well above zero, so a clock reading that came out as the default value would
  // fail.
  EXPECT_GT(before.seconds(), 1700000000);
}

TEST(TimestampJson, WritesAStringAndReadsItBack) {
  json::Writer out;
  out.begin_array();
  write_json(out, Timestamp::from_seconds(1717243200).value());
  write_json(out, TimestampMs::from_millis(1717243200250).value());
  out.end_array();
  EXPECT_EQ(out.text(), R"(["2024-06-01T12:00:00Z","2024-06-01T12:00:00.250Z"])");

  json::Cursor in(out.text());
  ASSERT_TRUE(in.begin_array().has_value());
  // Each read needs a next_element before it to move to the element; true means that there is one.
  ASSERT_TRUE(in.next_element().value());
  EXPECT_EQ(read_timestamp(in).value().seconds(), 1717243200);
  ASSERT_TRUE(in.next_element().value());
  EXPECT_EQ(read_timestamp_ms(in).value().millis(), 1717243200250);
}

TEST(TimestampJson, UnreadableTextFailsWithTheParseMessage) {
  // The raw string includes the JSON quotes, so the value has the right JSON type and fails on its
  // content. The number below fails on its type, and the two must stay distinguishable by kind.
  json::Cursor in(R"("2024-06-01")");
  std::expected<Timestamp, json::ParseError> read = read_timestamp(in);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, json::ErrorKind::InvalidValue);
  EXPECT_EQ(read.error().message, "`2024-06-01` is not an RFC 3339 timestamp");

  json::Cursor number(R"(5)");
  std::expected<Timestamp, json::ParseError> wrong = read_timestamp(number);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, json::ErrorKind::InvalidType);
}

}  // namespace
}  // namespace nuv_core::state
