// The export's event time: RFC 3339 texts pass unchanged, anything else is refused before a file
// is touched, and the run's own time is whole seconds in UTC.

#include "commands/lineage/event_time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace lineage = nuv_cli::commands::lineage;

// The refused rows sit one step outside an accepted one: second 60 passes as a leap second but 61
// does not, and 29 February passes in 2024 but not in 1900, a century year that 400 does not
// divide.
TEST(EventTime, OnlyFullRfc3339TimesPass) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"2024-06-01T12:00:00Z", true},
      {"2024-06-01t12:00:00z", true},
      {"2024-02-29T00:00:00.123456789+05:30", true},
      {"2016-12-31T23:59:60Z", true},
      {"9999-12-31T23:59:59-00:00", true},
      {"0000-01-01T00:00:00Z", true},
      {"foo", false},
      {"", false},
      {"2024-06-01", false},
      {"2024-06-01 12:00:00Z", false},
      {"2024-06-01T12:00Z", false},
      {"2024-06-01T12:00:00", false},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-10T00:00:00Z", false},
      {"2024-06-01T24:00:00Z", false},
      {"2024-06-01T12:60:00Z", false},
      {"2024-06-01T12:00:61Z", false},
      {"2024-06-01T12:00:00.Z", false},
      {"2024-06-01T12:00:00,5Z", false},
      {"2024-06-01T12:00:00+0200", false},
      {"2024-06-01T12:00:00+24:00", false},
      {"2024-06-01T12:00:00+02:60", false},
      {" 2024-06-01T12:00:00Z", false},
      {"2024-06-01T12:00:00Z ", false},
      {"2024-06-01T12:00:00ZZ", false},
      {"+02024-06-01T12:00:00Z", false},
      {"2024-6-01T12:00:00Z", false},
      {"1717243200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lineage::is_rfc3339_time(c.text), c.valid);
    // Both entry points run on the same row, so the yes-or-no check and the one that returns the
    // text cannot drift apart.
    const auto checked = lineage::checked_event_time(c.text);
    // This has to stop the test on a mismatch, because the dereference below is undefined when no
    // value is held.
    ASSERT_EQ(checked.has_value(), c.valid);
    if (c.valid) {
      // Accepted text comes back byte for byte: lower-case `t` and `z`, nine fraction digits and a
      // `-00:00` offset are not normalised.
      EXPECT_EQ(*checked, c.text);
    }
  }
}

// The second row holds a backtick and a line break, which must come out escaped so that the quoted
// text keeps its bounds and the message stays on one line.
TEST(EventTime, TheRefusalNamesTheTextAndShowsATime) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"foo", "`foo` is not an RFC 3339 time"},
      {"a`b\nc", "`a\\`b\\nc` is not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto refused = lineage::checked_event_time(c.text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().code, "NUV-E0203");
    EXPECT_EQ(refused.error().exit, nuv_cli::exit::ExitCode::Usage);
    EXPECT_EQ(refused.error().hint,
              "give a date and a time with its offset, such as 2024-06-01T12:00:00Z or 2024-06-01T14:00:00+02:00; "
              "without --event-time the export uses the current time");
  }
}

// Fractions are cut, not rounded: 999 ms past 12:00:00 still gives 12:00:00. Times before 1970 are
// held at the epoch, so both one second and 400 days earlier give 1970-01-01T00:00:00Z.
TEST(EventTime, TheRunsTimeIsWholeSecondsInUtc) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const struct {
    system_clock::time_point at;
    std::string_view text;
  } cases[] = {
      {system_clock::time_point(seconds(1717243200) + milliseconds(999)), "2024-06-01T12:00:00Z"},
      {system_clock::time_point(seconds(0)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(seconds(-1)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(seconds(-86400 * 400)), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lineage::event_time_at(c.at), c.text);
    // The generated time must also pass the check applied to given texts.
    EXPECT_TRUE(lineage::is_rfc3339_time(lineage::event_time_at(c.at)));
  }
}

}  // namespace
