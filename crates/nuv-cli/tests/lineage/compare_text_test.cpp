// The comparison's words: whole percentages with halves away from zero and n/a for no figure,
// and the verdict table.

#include "commands/lineage/compare_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace lineage = nuv_cli::commands::lineage;
using nuv_cli::present::view::SpanStyle;
using nuv_lineage::observed::Agreement;

TEST(CompareText, PercentagesRoundHalvesAwayFromZero) {
  // 7/8 is 87.5% and gives 88. 0.125 is 12.5% and gives 13, where rounding halves to even would
  // give 12. 29/200 has no exact binary form but must still count as the half it stands for,
  // 14.5%, and give 15. 0.0049 and 0.005 sit on either side of the first half. NaN reads as n/a,
  // like a missing share.
  const struct {
    std::optional<double> share;
    std::string_view text;
  } cases[] = {
      {std::nullopt, "n/a"},
      {7.0 / 8.0, "88%"},
      {0.125, "13%"},
      {29.0 / 200.0, "15%"},
      {0.0049, "0%"},
      {0.005, "1%"},
      {2.0 / 3.0, "67%"},
      {1.0 / 3.0, "33%"},
      {0.0, "0%"},
      {1.0, "100%"},
      {std::numeric_limits<double>::quiet_NaN(), "n/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lineage::percent_text(c.share), c.text);
  }
}

TEST(CompareText, EachAgreementHasItsVerdict) {
  // The whole Verdict is compared, text and style together. Covers is the one row without a style.
  const struct {
    Agreement agreement;
    lineage::Verdict want;
  } cases[] = {
      {Agreement::Agrees, {"agrees", SpanStyle::Success}},
      {Agreement::Covers, {"covers (some paths didn't run)", std::nullopt}},
      {Agreement::Misses, {"misses edges", SpanStyle::Warning}},
      {Agreement::OpaqueObserved, {"opaque; observed lineage available", SpanStyle::Emphasis}},
      {Agreement::NotObserved, {"not observed", SpanStyle::Muted}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.text);
    EXPECT_EQ(lineage::verdict_of(c.agreement), c.want);
  }
}

}  // namespace
