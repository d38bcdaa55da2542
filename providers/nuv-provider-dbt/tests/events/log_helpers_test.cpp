/*
 * Checks two helpers that read dbt's log: one cuts text into trimmed, nonblank lines, the other
 * picks timing entries out of a JSON array. Both are driven by case tables, and the timing cases
 * first go through the JSON parser. Malformed or empty pieces are expected to be dropped without
 * disturbing the order of the rest.
 */
#include <nuv_provider_dbt/events/log_helpers.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <string>

namespace nuv_provider_dbt::events {
namespace {

using Views = std::vector<std::string_view>;

struct LinesCase {
  std::string_view name;
  std::string_view text;
  Views want;
};

// White space includes multi-byte UTF-8 characters, at the ends of a line as well as on blank
// ones. The literal "\xC2\xA0" "c" is split because c is a hex digit and would otherwise be read
// as part of the escape.
const LinesCase k_lines_cases[] = {
    {"empty", "", {}},
    {"blank lines only", "\n  \n\t\r\n\xE2\x80\x83\n", {}},
    {"spaces between messages dropped", "first\n    \nsecond", {"first", "second"}},
    {"trimmed both ends", "  a b \t\n\xC2\xA0" "c\xE3\x80\x80", {"a b", "c"}},
    {"carriage returns", "one\r\ntwo\r\n\r\nthree\r", {"one", "two", "three"}},
    {"no final line feed", "x", {"x"}},
    {"final line feed", "x\n", {"x"}},
    {"vertical tab is white space, not a line break", "a\vb", {"a\vb"}},
};

TEST(NonblankLines, TrimsAndDropsBlankLines) {
  for (const LinesCase& c : k_lines_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nonblank_lines(c.text), c.want);
  }
}

TEST(NonblankLines, GivesSlicesOfTheInput) {
  const std::string text = "  alpha  \n beta";
  const Views lines = nonblank_lines(text);
  ASSERT_EQ(lines.size(), 2U);
  // Comparing addresses proves that the views point into text and not into a copy. alpha starts
  // after 2 spaces; beta starts at 11, after the line feed at 9 and a space at 10.
  EXPECT_EQ(lines[0].data(), text.data() + 2);
  EXPECT_EQ(lines[1].data(), text.data() + 11);
}

nuv_core::json::Value parsed(std::string_view text) {
  auto value = nuv_core::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // ASSERT_ macros need a void function, so a parse failure is recorded above and a default Value
  // returned; the caller's is_array check then ends the test.
  return value ? std::move(*value) : nuv_core::json::Value();
}

struct TimingCase {
  std::string_view name;
  std::string_view json;  // an array
  std::vector<TimingEntry> want;
};

// An entry needs a string name, which may be empty. A time that isn't a string is left absent
// without costing the entry, and repeated names stay.
const TimingCase k_timing_cases[] = {
    {"empty", "[]", {}},
    {"number between two entries",
     R"([{"name":"compile","started_at":"2024-01-01T00:00:00Z","completed_at":"2024-01-01T00:00:01Z"},)"
     R"( 7, {"name":"execute"}])",
     {{"compile", "2024-01-01T00:00:00Z", "2024-01-01T00:00:01Z"}, {"execute", std::nullopt, std::nullopt}}},
    {"empty strings taken", R"([{"name":"","started_at":"","completed_at":""}])", {{"", "", ""}}},
    {"non-string times left out", R"([{"name":"execute","started_at":null,"completed_at":12}])",
     {{"execute", std::nullopt, std::nullopt}}},
    {"unreadable elements dropped",
     R"([null, "compile", [], {}, {"name":null}, {"name":3}, {"started_at":"x"}, {"name":"last"}])",
     {{"last", std::nullopt, std::nullopt}}},
    {"order and repeats kept", R"([{"name":"b"},{"name":"a"},{"name":"b"}])",
     {{"b", std::nullopt, std::nullopt}, {"a", std::nullopt, std::nullopt}, {"b", std::nullopt, std::nullopt}}},
};

TEST(TimingEntries, KeepsReadableEntriesInOrder) {
  for (const TimingCase& c : k_timing_cases) {
    SCOPED_TRACE(c.name);
    const nuv_core::json::Value array = parsed(c.json);
    ASSERT_TRUE(array.is_array());
    EXPECT_EQ(timing_entries(*array.as_array()), c.want);
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::events
