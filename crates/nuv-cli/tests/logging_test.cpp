/*
 * Checks three steps of logging: choosing a level, filtering by target and formatting one line.
 * The level test runs a table of inputs through LogArgs::level, whose answer is either a level or
 * the text it rejected. The filter test asks a Filter built for one level about targets inside and
 * outside nuv_cli. The line test compares exact bytes, colour codes included.
 */
#include <nuv_cli/logging.hpp>

#include <gtest/gtest.h>

namespace {

using nuv_cli::logging::Level;
using nuv_cli::logging::LogArgs;

struct LevelCase {
  std::string_view name;
  // Filled by position in the table: the quiet flag, the level given by flag, then how many times
  // -v was passed.
  LogArgs args;
  std::optional<std::string> nuv_log;
  std::optional<Level> configured;
  std::expected<Level, std::string> want;
};

TEST(LogLevel, FirstRuleThatAppliesWins) {
  // A level flag comes first, then a non-blank NUV_LOG, then --quiet, which beats the configured
  // level; Warn is the fallback. One, two and three -v give Info, Debug and Trace, and a fourth
  // changes nothing.
  const LevelCase cases[] = {
      {"nothing given", {}, std::nullopt, std::nullopt, Level::Warn},
      {"configured level", {}, std::nullopt, Level::Error, Level::Error},
      {"flag beats configuration", {false, Level::Trace, 0}, std::nullopt, Level::Error, Level::Trace},
      {"flag beats NUV_LOG", {false, Level::Info, 0}, "debug", std::nullopt, Level::Info},
      {"NUV_LOG trimmed and folded", {}, "  DEBUG \t", std::nullopt, Level::Debug},
      {"NUV_LOG of spaces is ignored", {false, std::nullopt, 2}, "   ", std::nullopt, Level::Debug},
      {"NUV_LOG beats --quiet", {true, std::nullopt, 0}, "info", std::nullopt, Level::Info},
      {"unknown NUV_LOG keeps its case", {}, " Verbose ", std::nullopt, std::unexpected(std::string("Verbose"))},
      {"--quiet", {true, std::nullopt, 0}, std::nullopt, Level::Info, Level::Error},
      {"-v", {false, std::nullopt, 1}, std::nullopt, std::nullopt, Level::Info},
      {"-vvv", {false, std::nullopt, 3}, std::nullopt, std::nullopt, Level::Trace},
      {"four -v", {false, std::nullopt, 4}, std::nullopt, std::nullopt, Level::Trace},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.args.level(c.nuv_log, c.configured), c.want);
  }
}

TEST(LogFilter, OwnTargetsFollowTheLevelAndLibrariesStayAtWarn) {
  using nuv_cli::logging::Filter;
  const Filter info = Filter::for_level(Level::Info);
  EXPECT_TRUE(info.enabled(Level::Info, "nuv_cli::app"));
  EXPECT_FALSE(info.enabled(Level::Info, "sqlite"));
  EXPECT_TRUE(info.enabled(Level::Warn, "sqlite"));
  const Filter trace = Filter::for_level(Level::Trace);
  // Trace opens library targets too, unlike Info, which leaves sqlite at Warn.
  EXPECT_TRUE(trace.enabled(Level::Trace, "sqlite"));
  const Filter off = Filter::for_level(Level::Off);
  EXPECT_FALSE(off.enabled(Level::Error, "nuv_cli::app"));
  const Filter warn = Filter::for_level(Level::Warn);
  EXPECT_EQ(warn.default_level, Level::Warn);
  EXPECT_EQ(warn.nuv_level, Level::Warn);
  EXPECT_FALSE(warn.enabled(Level::Debug, "nuv_cli::app"));
}

TEST(LogLine, LevelMessageFieldsOnOneSafeLine) {
  // The second value needs quotes for its space; its newline becomes a space and its escape byte
  // U+FFFD.
  const nuv_cli::logging::Field fields[] = {{"command", "version"}, {"path", "a b\n\x1b"}};
  EXPECT_EQ(nuv_cli::logging::format_line(Level::Warn, "went\nwrong", fields, false),
            " WARN went wrong command=version path=\"a b \xEF\xBF\xBD\"");
  EXPECT_EQ(nuv_cli::logging::format_line(Level::Error, "x", {}, true), "\x1b[31mERROR\x1b[0m x");
}

}  // namespace
