/*
 * Checks label_text, which replaces control characters and invalid bytes in text meant for labels,
 * and distinct_label_ids, which keeps ids different after that replacement.
 */
#include <nuv_core/text/label.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::text {
namespace {

TEST(LabelText, EveryControlCharacterAndInvalidByteBecomesTheReplacement) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An escape character is replaced alone, so the rest of its sequence, "[31m", stays as text. The
  // C1 control is two bytes but one character and gives one replacement.
  const Case cases[] = {
      {"stg_orders", "stg_orders"},
      {"na\xC3\xAFve \xE2\x82\xAC", "na\xC3\xAFve \xE2\x82\xAC"},
      {"a\x1b[31mb", "a\xEF\xBF\xBD[31mb"},
      {"tab\tline\ncr\r", "tab\xEF\xBF\xBDline\xEF\xBF\xBD" "cr\xEF\xBF\xBD"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"del\x7f c1\xC2\x85", "del\xEF\xBF\xBD c1\xEF\xBF\xBD"},
      {"bad\xFF\xFE" "end", "bad\xEF\xBF\xBD\xEF\xBF\xBD" "end"},
      {"%%{init: {}}%%", "%%{init: {}}%%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_text(c.text), c.want) << c.text;
  }
  EXPECT_EQ(label_text("a\x01<", "&#65533;"), "a&#65533;<");
}

TEST(LabelText, IdsStayApartAfterTheRule) {
  // Two ids clean to the text the third already has, so they become ~2 and ~3 and the third keeps
  // its own. A repeated id gets the same result again.
  const std::vector<std::string_view> ids{"m.a\x01", "m.a\x02", "m.a\xEF\xBF\xBD", "m.b", "m.a\x01", "m.c\x1b",
                                          "m.c\xEF\xBF\xBD~2"};
  EXPECT_EQ(distinct_label_ids(ids),
            (std::vector<std::string>{"m.a\xEF\xBF\xBD~2", "m.a\xEF\xBF\xBD~3", "m.a\xEF\xBF\xBD", "m.b",
                                      "m.a\xEF\xBF\xBD~2", "m.c\xEF\xBF\xBD", "m.c\xEF\xBF\xBD~2"}));
  EXPECT_TRUE(distinct_label_ids({}).empty());
}

}  // namespace
}  // namespace nuv_core::text
