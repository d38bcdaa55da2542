/*
 * Checks the exact text that the rich renderer draws for view nodes, and the theme that supplies
 * its escape sequences. The theme tests go from style expression to escape sequence; the renderer
 * tests build a small view tree, draw it at a chosen width and compare every byte. Colour is off
 * unless a test forces it, so most expectations show layout alone: wrapping, column widths, guides
 * and replaced characters. Widths are counted in terminal cells, not bytes.
 */
#include <nuv_cli/present/backend/rich.hpp>

#include <nuv_cli/present/backend/plain.hpp>
#include <nuv_cli/present/backend/theme.hpp>

#include <gtest/gtest.h>

namespace {

using namespace nuv_cli::present::view;
using nuv_cli::output::ColorChoice;
using nuv_cli::present::backend::rich::RichRenderer;
namespace rich = nuv_cli::present::backend::rich;

// Builds a new renderer per call, so no state passes between drawings. The defaults of 80 columns
// and no colour keep escapes out of layout checks.
std::string draw(const ViewNode& node, std::uint16_t width = 80, ColorChoice color = ColorChoice::Never) {
  return RichRenderer(color, width).render(node);
}

TEST(RichTheme, StyleExpressions) {
  struct StyleCase {
    std::string_view expression;
    std::string_view escape;  // empty with `fails`: the parse fails
    bool fails = false;
  };
  // "none" parses to an empty escape, whereas an empty expression, an unknown colour or "on"
  // without a colour fails. In "bright_cyan on blue", 96 is the foreground and 44 the background.
  const StyleCase cases[] = {
      {"bold", "\x1b[1m"},
      {"bold red", "\x1b[1;31m"},
      {"bold underline", "\x1b[1;4m"},
      {"bright_cyan on blue", "\x1b[96;44m"},
      {"none", ""},
      {"purple", "", true},
      {"bold on", "", true},
      {"", "", true},
  };
  for (const StyleCase& c : cases) {
    SCOPED_TRACE(std::string(c.expression));
    auto escape = rich::parse_style(c.expression);
    // Stops the test on a mismatch; the check below reads the escape only when the parse
    // succeeded.
    ASSERT_EQ(escape.has_value(), !c.fails);
    if (escape) {
      EXPECT_EQ(*escape, c.escape);
    }
  }
}

TEST(RichTheme, EightNuvStylesOverTheDefaults) {
  // The base theme is given a conflicting nuv.code on purpose: the result must be cyan (36), not
  // bold, while default entries such as table.header remain.
  rich::Theme base = rich::Theme::defaults();
  ASSERT_TRUE(base.insert("nuv.code", "bold").has_value());  // replaced by the fixed look
  auto theme = rich::nuv_theme(std::move(base));
  ASSERT_TRUE(theme);
  EXPECT_TRUE(theme->contains("table.header"));
  for (SpanStyle style : k_span_styles) EXPECT_EQ(theme->escape(theme_name(style)), *rich::parse_style(look(style)));
  EXPECT_EQ(theme->escape("nuv.code"), "\x1b[36m");
  EXPECT_EQ(theme->escape("nuv.error"), "\x1b[1;31m");
}

TEST(RichRenderer, LooksWhenColourIsForced) {
  const ViewNode stack{Stack{{
      {Heading{"Plan"}},
      {Notice{NoticeLevel::Warning, {text("late")}}},
      {Line{{styled("ok", SpanStyle::Success), text(" done")}}},
  }}};
  // Only the word "warning:" is coloured, not the message, and each styled piece ends with its own
  // reset. The Never form below has the same text and blank lines without the escapes.
  EXPECT_EQ(draw(stack, 80, ColorChoice::Always),
            "\x1b[1;4mPlan\x1b[0m\n\n\x1b[33mwarning:\x1b[0m late\n\n\x1b[32mok\x1b[0m done\n");
  EXPECT_EQ(draw(stack, 80, ColorChoice::Never), "Plan\n\nwarning: late\n\nok done\n");
}

TEST(RichRenderer, LongLinesWrapAtTheWidthAndPlainDoesNot) {
  const std::string sixty = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk lllll";
  ASSERT_EQ(sixty.size(), 60u);
  const ViewNode line{Line{{text(sixty)}}};
  // Eight four-letter words and seven spaces take 39 cells; a ninth word would need 44, so the
  // line breaks there and the space at the break is dropped.
  EXPECT_EQ(draw(line, 40), "aaaa bbbb cccc dddd eeee ffff gggg hhhh\niiii jjjj kkkk lllll\n");
  std::string plain;
  nuv_cli::present::backend::plain::render(line, plain);
  EXPECT_EQ(plain, sixty + "\n");
  // A word longer than the width is cut; the style survives the cut on both rows.
  EXPECT_EQ(draw(ViewNode{Line{{styled("abcdef", SpanStyle::Code)}}}, 4, ColorChoice::Always),
            "\x1b[36mabcd\x1b[0m\n\x1b[36mef\x1b[0m\n");
}

TEST(RichRenderer, TinyWidthsEnd) {
  // The middle character is two cells wide, more than the whole line. It still gets a row of its
  // own, so wrapping moves forward, and width 0 gives the same rows as width 1.
  const ViewNode line{Line{{text("a \xE7\x95\x8C b")}}};
  EXPECT_EQ(draw(line, 1), "a\n\xE7\x95\x8C\nb\n");
  EXPECT_EQ(draw(line, 0), "a\n\xE7\x95\x8C\nb\n");
  EXPECT_EQ(draw(ViewNode{Line{{text("   ")}}}, 1), " \n \n");  // the space at each break is dropped
}

TEST(RichRenderer, TableKeepsOneLinePerRow) {
  Table table;
  table.title = "Nodes";
  table.headers = {"key", "value"};
  // A tab or newline inside a cell would break the row or its alignment, so each is drawn as one
  // space.
  table.rows = {{{text("a\tb")}, {text("x\ny")}}, {{styled("long key", SpanStyle::Code)}, {text("1")}}};
  EXPECT_EQ(draw(ViewNode{table}), "Nodes\nkey       value\n────────  ─────\na b       x y\nlong key  1\n");
}

// A table wider than the console: the columns share the width, the widest cells wrap inside
// their column at a space, the rule stays one line.
TEST(RichRenderer, WideTableWrapsCellsInsideTheirColumns) {
  Table table;
  table.headers = {"node", "action", "why"};
  table.rows = {{{styled("stg_orders", SpanStyle::Code)},
                 {styled("build", SpanStyle::Warning)},
                 {text("code changed; upstream orders changed too")}},
                {{text("customers")}, {text("reuse")}, {text("unchanged")}}};
  // The natural widths 10, 6 and 41 plus two gaps of 2 need 61 cells. At 40 the first two columns
  // keep their widths and the last gets 40 - 4 - 16 = 20, hence the 20-piece rule at the end.
  const std::string rule = "──────────  ──────  ────────────────────";
  EXPECT_EQ(draw(ViewNode{table}, 40), "node        action  why\n" + rule +
                                           "\n"
                                           "stg_orders  build   code changed;\n"
                                           "                    upstream orders\n"
                                           "                    changed too\n"
                                           "customers   reuse   unchanged\n");
  // At the natural width nothing wraps.
  EXPECT_EQ(draw(ViewNode{table}, 80),
            "node        action  why\n──────────  ──────  ─────────────────────────────────────────\n"
            "stg_orders  build   code changed; upstream orders changed too\ncustomers   reuse   unchanged\n");
}

TEST(RichRenderer, WordsTooLongForTheTableAreCut) {
  Table table;
  table.headers = {"node", "why"};
  // Of 20 cells, 2 go to the gap. "upstream" needs 8, which leaves 10 for the 22-cell name, cut
  // into 10, 10 and 2.
  table.rows = {{{styled("a_very_long_model_name", SpanStyle::Code)}, {text("new upstream data")}}};
  // The longest word is cut; "upstream" stays whole.
  EXPECT_EQ(draw(ViewNode{table}, 20),
            "node        why\n──────────  ────────\na_very_lon  new\ng_model_na  upstream\nme          data\n");
  // The look of a cut cell survives on each of its lines.
  EXPECT_NE(draw(ViewNode{table}, 20, ColorChoice::Always).find("\x1b[36mg_model_na\x1b[0m  upstream\n"),
            std::string::npos);
}

TEST(RichRenderer, TableWidthsCountTerminalCells) {
  Table table;
  table.headers = {"k", "v"};
  // Six characters of two cells each need 12 cells, but only 9 remain after the gap and the second
  // column. Four fit, using 8; the ninth cell is padding, because half a character cannot be
  // drawn.
  table.rows = {{{text("\xE7\x95\x8C\xE7\x95\x8C\xE7\x95\x8C\xE7\x95\x8C\xE7\x95\x8C\xE7\x95\x8C")}, {text("x")}}};
  EXPECT_EQ(draw(ViewNode{table}, 12),
            "k          v\n─────────  ─\n"
            "\xE7\x95\x8C\xE7\x95\x8C\xE7\x95\x8C\xE7\x95\x8C   x\n\xE7\x95\x8C\xE7\x95\x8C\n");
}

TEST(RichRenderer, TreeGuidesToAnyDepth) {
  TreeItem root{{text("root")}, {}};
  // "a" has a later sibling, so a vertical guide runs past its children; "a1" is the last child,
  // so only spaces stand below it.
  TreeItem child{{text("a")}, {TreeItem{{text("a1")}, {TreeItem{{text("a1x")}, {}}}}}};
  root.children = {child, TreeItem{{text("b")}, {}}};
  EXPECT_EQ(draw(ViewNode{Tree{root}}), "root\n├── a\n│   └── a1\n│       └── a1x\n└── b\n");
}

TEST(RichRenderer, EscapesInTextAreReplacedAndLineBreaksSplitLines) {
  // Only the escape byte is replaced, so "[31m" stays visible as plain text, and the CR LF pair
  // makes one line break, not two.
  EXPECT_EQ(draw(ViewNode{Line{{text("\x1b[31mred\r\nnext")}}}), "\xEF\xBF\xBD[31mred\nnext\n");
  // engine_line works differently: it removes the whole colour sequence and keeps just the words.
  EXPECT_EQ(engine_line(std::nullopt, "\x1b[31mred\x1b[0m"), "red");
}

}  // namespace
