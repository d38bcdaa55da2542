/*
 * Checks durations in both directions: text to seconds, seconds to text, and unit words to their
 * length. Parsing adds up number and unit pairs and refuses what it can't read or what doesn't fit
 * in 64 bits; the error carries the original text for the message.
 */
#include <nuv_core/freshness/duration.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuv_core::freshness {
namespace {

struct DurationCase {
  std::string_view text;
  std::optional<std::uint64_t> want;  // nullopt: the text must not read
};

// A number without a unit counts as seconds, so "10 20" is 30 and "5 m 3" is 300 + 3. The large
// values test overflow in two places: 307445734561825860 minutes just fit, one minute more fails
// when multiplied by 60, and the maximum followed by 1 fails in the addition.
const DurationCase k_duration_cases[] = {
    {"45m", 2700},
    {"4 h", 14400},
    {"4H", 14400},
    {"4 Hours", 14400},
    {"2 hours", 7200},
    {"1h30m", 5400},
    {"1h 30m", 5400},
    {"90", 90},
    {"10 20", 30},
    {"5 m 3", 303},
    {"  1d  ", 86400},
    {"2w", 1209600},
    {"3 secs", 3},
    {"18446744073709551615", UINT64_MAX},
    {"307445734561825860m", 18446744073709551600u},
    {"0m", 0},
    {"1.5h", std::nullopt},
    {"-5m", std::nullopt},
    {"1fortnight", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"h", std::nullopt},
    {"18446744073709551616", std::nullopt},
    {"307445734561825861m", std::nullopt},
    {"18446744073709551615 1", std::nullopt},
    {"5ms", std::nullopt},
};

TEST(ParseDuration, ReadsNumbersWithUnits) {
  for (const DurationCase& c : k_duration_cases) {
    SCOPED_TRACE(c.text);
    std::expected<std::uint64_t, DurationError> parsed = parse_duration(c.text);
    if (c.want) {
      ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
      EXPECT_EQ(*parsed, *c.want);
    } else {
      ASSERT_FALSE(parsed.has_value()) << *parsed;
      EXPECT_EQ(parsed.error().text, c.text);
    }
  }
}

TEST(ParseDuration, MessageQuotesTheWholeArgument) {
  EXPECT_EQ(to_string(parse_duration(" 1.5h ").error()), "` 1.5h ` is not a duration (e.g. 45m, 4h, 1d, 2 hours)");
  EXPECT_EQ(to_string(parse_duration("").error()), "`` is not a duration (e.g. 45m, 4h, 1d, 2 hours)");
}

TEST(PeriodSeconds, KnowsTheUnitWords) {
  EXPECT_EQ(period_seconds("HOURS"), 3600u);
  EXPECT_EQ(period_seconds("Min"), 60u);
  EXPECT_EQ(period_seconds("weeks"), 604800u);
  // Unit words match in either case but aren't trimmed here.
  EXPECT_EQ(period_seconds("hour "), std::nullopt);
  EXPECT_EQ(period_seconds("ms"), std::nullopt);
  EXPECT_EQ(period_seconds(""), std::nullopt);
}

TEST(FormatDuration, WritesLargestUnitsFirst) {
  // Units that are zero are left out: 604861 is 604800 + 60 + 1, so it has no days or hours. Zero
  // itself still needs "0s".
  const std::pair<std::uint64_t, std::string_view> k_cases[] = {
      {0, "0s"},           {59, "59s"},    {3600, "1h"},       {5400, "1h30m"},
      {90061, "1d1h1m1s"}, {604800, "1w"}, {604861, "1w1m1s"}, {1209600, "2w"},
  };
  for (const auto& [seconds, want] : k_cases) EXPECT_EQ(format_duration(seconds), want) << seconds;
  EXPECT_EQ(parse_duration(format_duration(UINT64_MAX)).value(), UINT64_MAX);
}

}  // namespace
}  // namespace nuv_core::freshness
