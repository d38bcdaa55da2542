/*
 * Checks the filters that decide what may appear in an explanation. is_code judges names,
 * check_handle turns a check's id into a short fixed-form handle, and Text keeps quoted names
 * apart from plain words so that backticks mark only real names.
 */
#include <nuv_core/failure/code.hpp>
#include <nuv_core/failure/text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::failure {
namespace {

TEST(IsCode, AcceptsOnlyShortPlainNames) {
  struct Case {
    std::string text;
    bool want;
  };
  // The length limit is inclusive: 200 characters pass and 201 don't. Non-ASCII letters are
  // refused too.
  const Case k_cases[] = {
      {"models/staging/stg_orders.sql", true},
      {"model.shop.orders", true},
      {std::string(200, 'a'), true},
      {"", false},
      {std::string(201, 'a'), false},
      {"two words", false},
      {"a`b", false},
      {"$HOME", false},
      {"c:d", false},
      {"caf\u00e9", false},
      {"a;b", false},
      {"a\nb", false},
  };
  for (const Case& c : k_cases) EXPECT_EQ(is_code(c.text), c.want) << c.text;
}

TEST(CheckHandle, IsShortStableAndHexadecimal) {
  const std::string handle = check_handle("test.shop.not_null_orders_id");
  EXPECT_EQ(handle, check_handle("test.shop.not_null_orders_id"));
  // Six characters of "check-" and 12 hexadecimal digits make 18.
  EXPECT_EQ(handle.size(), 18u);
  EXPECT_EQ(handle.substr(0, 6), "check-");
  EXPECT_EQ(handle.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  // The first 12 digits of the SHA-256 of "abc".
  EXPECT_EQ(check_handle("abc"), "check-ba7816bf8f01");
}

TEST(Text, PlainDropsBackticksAndControls) {
  // The literal is split after \x7f because the hexadecimal escape would otherwise take in the
  // following "d". U+0085 is dropped as a control character, while the accented letter stays.
  EXPECT_EQ(Text()
                .plain("a`b\tc\x7f"
                       "d\u0085e\u00e9")
                .str(),
            "abcde\u00e9");
  EXPECT_EQ(Text().plain("bad \xff byte").str(), "bad \ufffd byte");
}

TEST(Text, CodeQuotesOnlyCodeLikeNames) {
  EXPECT_EQ(Text().plain("Column ").code("id").plain(" is missing").str(), "Column `id` is missing");
  EXPECT_EQ(Text().code("two words").str(), "[name hidden]");
  Text joined = Text().plain("a ");
  joined.append(Text().code("b"));
  EXPECT_EQ(joined.str(), "a `b`");
}

TEST(Text, PartsAlternatePlainAndCode) {
  const Text text = Text().plain("Column ").code("id").plain(" is missing");
  EXPECT_EQ(text.parts(), (std::vector<TextPart>{{"Column ", false}, {"id", true}, {" is missing", false}}));
  // Neighbouring code parts aren't merged.
  EXPECT_EQ(Text().code("a").code("b").parts(), (std::vector<TextPart>{{"a", true}, {"b", true}}));
  EXPECT_TRUE(Text().parts().empty());
}

}  // namespace
}  // namespace nuv_core::failure
