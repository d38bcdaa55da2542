/*
 * Takes each value through a full circle: read_toml parses it, to_toml_text prints it, and
 * read_toml parses the printed text again. The text and the value are compared separately, so a
 * change of spelling and a loss of content fail at different checks.
 */
#include <nuv_config/value.hpp>

#include "toml_reader.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace nuv_config {
namespace {

// The text form reads back as the same value, and shows it the way a TOML file would.
TEST(TomlText, ValuesRoundTrip) {
  // Input on the left, printed form on the right. They differ where the spelling is normalised:
  // `1.5e300` gains a plus sign, and table keys come out sorted.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"a\\\"b\\\\c\\n\\u0001\u00e9\"", "\"a\\\"b\\\\c\\n\\u0001\u00e9\""},
      {"80", "80"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"80.0", "80.0"},
      {"1.5e300", "1.5e+300"},
      {"-inf", "-inf"},
      {"nan", "nan"},
      {"true", "true"},
      {"1979-05-27T07:32:00.5-07:30", "1979-05-27T07:32:00.5-07:30"},
      {"1979-05-27 07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00.000001", "1979-05-27T07:32:00.000001"},
      {"1979-05-27", "1979-05-27"},
      {"07:32:00", "07:32:00"},
      {"[1, [\"x\"], []]", "[1, [\"x\"], []]"},
      {"{}", "{}"},
      {"{ secret = \"env:PW\" }", "{ secret = \"env:PW\" }"},
      {"{ \"my key\" = 1, b-c = { d = 2 } }", "{ b-c = { d = 2 }, \"my key\" = 1 }"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto document = read_toml("v = " + std::string(input));
    ASSERT_TRUE(document) << describe(document.error());
    const std::string text = to_toml_text(document->at("v"));
    EXPECT_EQ(text, want);
    auto again = read_toml("v = " + text);
    ASSERT_TRUE(again) << describe(again.error());
    // NaN is not equal to itself, so only its text is compared.
    if (input != "nan") {
      EXPECT_EQ(again->at("v"), document->at("v"));
    }
  }
}

}  // namespace
}  // namespace nuv_config
