#include <nuv_core/text/escape.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nuv_core::text {
namespace {

struct EscapeCase {
  std::string_view name;
  std::string text;
  // The quote characters to put a backslash before; a backslash in the text is doubled even when
  // this is empty.
  std::string_view quotes;
  std::string want;
};

// The named-escapes row gives its length, 9, because the text holds a NUL at which a plain literal
// would end. Invalid bytes turn into U+FFFD, which is printable and therefore stays as it is.
const EscapeCase k_escape_cases[] = {
    {"plain text stays", "shop prod", "\"", "shop prod"},
    {"letters beyond ASCII stay", "na\xC3\xAFve \xE2\x82\xAC \xE6\x97\xA5", "\"", "na\xC3\xAFve \xE2\x82\xAC \xE6\x97\xA5"},
    {"named escapes", std::string("a\0b\tc\rd\ne", 9), "\"", "a\\0b\\tc\\rd\\ne"},
    {"backslash always", "a\\b", "", "a\\\\b"},
    {"only the quotes asked for", "'\"", "\"", "'\\\""},
    {"both quotes", "'\"", "'\"", "\\'\\\""},
    {"C0, DEL and C1 controls", "\x07\x7F\xC2\x85\xC2\x9B", "\"", "\\u{7}\\u{7f}\\u{85}\\u{9b}"},
    {"no-break space", "a\xC2\xA0" "b", "\"", "a\\u{a0}b"},
    {"other space separators", "\xE2\x80\x83\xE3\x80\x80", "\"", "\\u{2003}\\u{3000}"},
    {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\"", "\\u{2028}\\u{2029}"},
    {"format characters", "\xC2\xAD\xE2\x80\x8B\xE2\x80\xAE\xEF\xBB\xBF", "\"", "\\u{ad}\\u{200b}\\u{202e}\\u{feff}"},
    {"private use", "\xEE\x80\x80\xF3\xB0\x80\x80", "\"", "\\u{e000}\\u{f0000}"},
    {"unassigned", "\xCD\xB8", "\"", "\\u{378}"},
    {"combining mark", "e\xCC\x81", "\"", "e\\u{301}"},
    {"invalid UTF-8 reads as U+FFFD", "a\xFF" "b", "\"", "a\xEF\xBF\xBD" "b"},
};

TEST(Escape, OneTableForEveryMessage) {
  for (const EscapeCase& c : k_escape_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape(c.text, c.quotes), c.want);
  }
}

// An ordinary space is printable but a no-break space is not, since a reader could not tell them
// apart.
TEST(Escape, PrintableTable) {
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'\uFFFD'));
  EXPECT_FALSE(is_printable(U'\u00A0'));
  EXPECT_FALSE(is_printable(U'\U0010FFFD'));  // private use, plane 16
}

}  // namespace
}  // namespace nuv_core::text
