/*
 * Checks how choose picks one strategy from an ordered offer, given a set of capabilities. It
 * takes the first strategy whose requirements are all in the set and reports those passed over
 * with what they lacked. The offer itself is checked first: it must not be empty and must end with
 * a strategy that requires nothing, so a valid offer always yields a choice.
 */
#include <nuv_core/strategy/choose.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_core::strategy {
namespace {

using capability::Capability;
using capability::CapabilitySet;
using capability::KnownCapability;

// The empty requirement list makes the second entry the fallback that a valid offer must end with.
std::vector<Strategy<int>> relation_check_offer() {
  return {{"warehouse_check", {KnownCapability::RelationExistence}, 1}, {"trust_recorded_build", {}, 2}};
}

TEST(Choose, TakesTheFirstStrategyTheCapabilitiesAllow) {
  std::expected<Choice<int>, ChoiceError> chosen =
      choose(CapabilitySet{KnownCapability::RelationExistence}, relation_check_offer());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->chosen.name, "warehouse_check");
  EXPECT_EQ(chosen->chosen.value, 1);
  // The fallback after the chosen strategy was not needed, so it does not count as skipped.
  EXPECT_TRUE(chosen->skipped.empty());
}

TEST(Choose, ReportsSkippedStrategiesWithWhatTheyMissed) {
  std::vector<Strategy<std::string>> offered = {
      {"clone", {KnownCapability::ZeroCopyClone, KnownCapability::AtomicReplace}, "a"},
      {"replace", {KnownCapability::AtomicReplace}, "b"},
      {"fallback", {}, "c"},
  };
  std::expected<Choice<std::string>, ChoiceError> chosen =
      choose(CapabilitySet{Capability::other("delta_versions")}, std::move(offered));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->chosen.value, "c");
  ASSERT_EQ(chosen->skipped.size(), 2u);
  // Skipped entries keep the order of the offer, and each lists all its missing capabilities, not
  // just the first one found.
  EXPECT_EQ(chosen->skipped[0], (Skipped{"clone", {KnownCapability::AtomicReplace, KnownCapability::ZeroCopyClone}}));
  EXPECT_EQ(chosen->skipped[1], (Skipped{"replace", {KnownCapability::AtomicReplace}}));
}

TEST(Choose, RefusesBadOffersBeforeTryingAny) {
  std::expected<Choice<int>, ChoiceError> none = choose(CapabilitySet{}, std::vector<Strategy<int>>{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ChoiceErrorKind::NoStrategies);
  EXPECT_EQ(to_string(none.error()), "no strategies were offered");

  // The first strategy would match, but the list lacks a fallback.
  std::expected<Choice<int>, ChoiceError> last =
      choose(CapabilitySet{KnownCapability::RelationExistence},
             std::vector<Strategy<int>>{{"warehouse_check", {KnownCapability::RelationExistence}, 1}});
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind, ChoiceErrorKind::LastRequires);
  EXPECT_EQ(to_string(last.error()),
            "the last strategy `warehouse_check` requires capabilities; the list must end with a fallback that "
            "requires none");
}

}  // namespace
}  // namespace nuv_core::strategy
