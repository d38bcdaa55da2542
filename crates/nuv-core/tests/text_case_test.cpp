/*
 * Checks lower_case and upper_case on UTF-8 text against two tables that share one row type. The
 * mappings may change the length of the text and may depend on neighbouring letters.
 */
#include <nuv_core/text/case.hpp>

#include <gtest/gtest.h>

namespace nuv_core::text {
namespace {

struct LowerCase {
  std::string_view name;
  std::string text;
  std::string want;
};

// A capital sigma becomes the final form only at the end of a word, so the two in one text come
// out differently.
const LowerCase k_lower_cases[] = {
    {"ascii", "Orders_V2", "orders_v2"},
    {"latin letters", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                   // ÉTÉ -> été
    {"one character becomes two", "\xC4\xB0", "i\xCC\x87"},                         // İ -> i + U+0307
    {"final sigma by its context", "\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},  // ΣΣ -> σς
    {"invalid bytes read as replacement", "A\xFF", "a\xEF\xBF\xBD"},
    {"empty", "", ""},
};

TEST(LowerCase, FullMappingWithoutLanguageRules) {
  for (const LowerCase& c : k_lower_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower_case(c.text), c.want);
  }
}

// The literal is split after \x9F because a hex escape would take the following "e" as another
// digit. Both small sigmas share one capital, so lowering the result need not restore the input.
const LowerCase k_upper_cases[] = {
    {"ascii", "Orders_v2", "ORDERS_V2"},
    {"one character becomes two", "stra\xC3\x9F" "e", "STRASSE"},  // straße -> STRASSE
    {"sigma", "\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"},              // σς -> ΣΣ
    {"invalid bytes read as replacement", "a\xFF", "A\xEF\xBF\xBD"},
    {"empty", "", ""},
};

TEST(UpperCase, FullMappingWithoutLanguageRules) {
  for (const LowerCase& c : k_upper_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upper_case(c.text), c.want);
  }
}

}  // namespace
}  // namespace nuv_core::text
