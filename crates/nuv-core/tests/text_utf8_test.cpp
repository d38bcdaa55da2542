/*
 * Checks UTF-8 decoding, encoding and validation on sound and broken bytes, then the trimming of
 * Unicode white space. Each table row runs through all four UTF-8 functions, so they must agree on
 * where a bad sequence ends.
 */
#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <gtest/gtest.h>

namespace nuv_core::text {
namespace {

struct LossyCase {
  std::string_view name;
  std::string bytes;
  std::string want;  // lossy form
  std::u32string code_points;
};

// A cut-off but so far valid start, E2 82, counts as one error. ED A0 cannot begin any character,
// so each of the three surrogate bytes is replaced separately.
const LossyCase k_lossy_cases[] = {
    {"ascii", "abc", "abc", U"abc"},
    {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
    {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b", U"a\uFFFDb"},
    {"truncated sequence is one replacement", "a\xE2\x82" "b", "a\xEF\xBF\xBD" "b", U"a\uFFFDb"},
    {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", U"\uFFFD\uFFFD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", U"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
};

TEST(Utf8, LossyDecodingReplacesEachBadSubpart) {
  for (const LossyCase& c : k_lossy_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.bytes), c.want);
    // Bytes are valid exactly when the lossy form had nothing to replace.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.want);
    EXPECT_EQ(decode_utf8(c.bytes), c.code_points);
    EXPECT_EQ(encode_utf8(decode_utf8(c.bytes)), c.want);
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\xE2\x80\x83 a b\t\xC2\xA0"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  // Trimming leaves an invalid byte as it is and does not replace it.
  EXPECT_EQ(trim_white_space(" \x80 "), "\x80");
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
}

}  // namespace
}  // namespace nuv_core::text
