/*
 * Checks how global flags typed after pass-through words are moved directly behind the command, so
 * that the program reads them instead of handing them on. Each case parses a line against the full
 * definition, passes the matches and words to hoist_passthrough_globals and compares the new word
 * list. No value means that the words stay as given.
 */
#include <nuv_cli/app.hpp>
#include <nuv_cli/commands/registry.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Splits at whitespace without any quoting, so a case cannot hold an argument that contains a
// space.
std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

struct HoistCase {
  std::string_view given;
  std::optional<std::string_view> want;  // none: no change
};

TEST(Hoist, MovesGlobalFlagsOutOfPassThroughWords) {
  // A flag moves together with its value, even when that value is "--". Words after a
  // free-standing "--" stay put, as do unknown flags. Clusters move as a unit or not at all: "-vv"
  // moves, but "-vx" and "-vo" stay. A lone "-" is an ordinary word. Moved flags keep their place
  // ahead of the remaining words, whose order does not change.
  const HoistCase cases[] = {
      {"nuv usage a --json b", "nuv usage --json a b"},
      {"nuv usage a --help", "nuv usage --help a"},
      {"nuv usage a --version", std::nullopt},
      {"nuv usage a -- --json", std::nullopt},
      {"nuv usage a --profile dev b", "nuv usage --profile dev a b"},
      {"nuv usage a --color=never b", "nuv usage --color=never a b"},
      {"nuv usage a --colour=never", std::nullopt},
      {"nuv usage a -ojson", "nuv usage -ojson a"},
      {"nuv usage a -o json", "nuv usage -o json a"},
      {"nuv usage a -vv", "nuv usage -vv a"},
      {"nuv usage a -vx", std::nullopt},
      {"nuv usage a -vo", std::nullopt},
      {"nuv usage a b --json", "nuv usage --json a b"},
      {"nuv usage a b", std::nullopt},
      {"nuv usage a --width", "nuv usage --width a"},
      {"nuv usage a --profile --", "nuv usage --profile -- a"},
      {"nuv usage a - --quiet", "nuv usage --quiet a -"},
      {"nuv --json version", std::nullopt},
      {"nuv erd show --json", "nuv erd --json show"},
      {"nuv erd generate --json", std::nullopt},
      {"nuv state plan --json", std::nullopt},
  };
  const nuv_cli::module::Registry registry = nuv_cli::commands::default_registry();
  const nuv_cli::cli::Command root = nuv_cli::app::root_command(registry);
  for (const HoistCase& c : cases) {
    SCOPED_TRACE(c.given);
    const std::vector<std::string> words = split(c.given);
    auto parsed = nuv_cli::cli::parse(root, words, {});
    // A line that does not parse would leave no matches to hoist from, so the test stops there.
    ASSERT_TRUE(parsed) << parsed.error().text;
    const auto hoisted = nuv_cli::app::hoist_passthrough_globals(registry, *parsed, words);
    if (!c.want) {
      EXPECT_FALSE(hoisted.has_value());
      continue;
    }
    ASSERT_TRUE(hoisted.has_value());
    EXPECT_EQ(*hoisted, split(*c.want));
  }
}

TEST(Hoist, WordsThatAreNotTextStayInPlace) {
  const nuv_cli::module::Registry registry = nuv_cli::commands::default_registry();
  const nuv_cli::cli::Command root = nuv_cli::app::root_command(registry);
  // The byte 0xFF makes the fourth word invalid UTF-8. It must be kept byte for byte among the
  // pass-through words, and it must not stop the later --json from being moved.
  const std::vector<std::string> words{"nuv", "usage", "a", "--\xff", "--json"};
  auto parsed = nuv_cli::cli::parse(root, words, {});
  ASSERT_TRUE(parsed);
  const auto hoisted = nuv_cli::app::hoist_passthrough_globals(registry, *parsed, words);
  ASSERT_TRUE(hoisted);
  EXPECT_EQ(*hoisted, (std::vector<std::string>{"nuv", "usage", "--json", "a", "--\xff"}));
}

}  // namespace
