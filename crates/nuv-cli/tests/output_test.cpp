/*
 * Checks how the output flags and the kind of standard output together settle width, mode and
 * colour, and which terminal names count as dumb.
 */
#include <nuv_cli/output.hpp>

#include <gtest/gtest.h>

namespace {

using nuv_cli::output::ColorChoice;
using nuv_cli::output::Mode;
using nuv_cli::output::OutputArgs;
using nuv_cli::output::OutputSettings;

// Without a mode flag a terminal gets Human and a pipe Plain, while the JSON flag gives Json on
// both. The width falls back to 100 off a terminal and stays unset on one; a given width of 0 is
// kept and not taken as absent.
TEST(OutputSettings, FromFlagsAlone) {
  const struct {
    std::string_view name;
    OutputArgs args;
    bool terminal;
    OutputSettings want;
  } cases[] = {
      {"terminal", {}, true, {std::nullopt, Mode::Human, ColorChoice::Auto}},
      {"redirected", {}, false, {100, Mode::Plain, ColorChoice::Auto}},
      {"json on a terminal",
       {std::nullopt, true, std::nullopt, std::nullopt},
       true,
       {std::nullopt, Mode::Json, ColorChoice::Auto}},
      {"json into a pipe",
       {std::nullopt, true, std::nullopt, std::nullopt},
       false,
       {100, Mode::Json, ColorChoice::Auto}},
      {"human into a pipe is 100 wide",
       {Mode::Human, false, std::nullopt, std::nullopt},
       false,
       {100, Mode::Human, ColorChoice::Auto}},
      {"plain keeps colour always",
       {Mode::Plain, false, ColorChoice::Always, std::nullopt},
       true,
       {std::nullopt, Mode::Plain, ColorChoice::Always}},
      {"width 0 passes", {std::nullopt, false, std::nullopt, 0}, false, {0, Mode::Plain, ColorChoice::Auto}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.args.resolve(c.terminal), c.want);
  }
}

// Case is ignored but the whole value has to match, so `xterm-dumb` doesn't count; nor does an
// empty or unset value.
TEST(TermIsDumb, DumbOrUnknownInAnyCase) {
  EXPECT_TRUE(nuv_cli::output::term_value_is_dumb("DUMB"));
  EXPECT_TRUE(nuv_cli::output::term_value_is_dumb("Unknown"));
  EXPECT_FALSE(nuv_cli::output::term_value_is_dumb("xterm-dumb"));
  EXPECT_FALSE(nuv_cli::output::term_value_is_dumb(""));
  EXPECT_FALSE(nuv_cli::output::term_value_is_dumb(std::nullopt));
}

}  // namespace
