/*
 * Tests a map from names to positions through insertion, lookup, growth and equality. The cases
 * concentrate on where a hand-built index could go wrong: names that are prefixes of one another,
 * an empty name, embedded zero bytes, growth well past the reserved size, and equality that must
 * not depend on insertion order.
 */
#include <nuv_sdk/contracts/name_index.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace nuv_sdk::contracts::run_events {
namespace {

TEST(NameIndex, FindsWhatWasSetAndNothingElse) {
  NameIndex index;
  EXPECT_EQ(index.find("model.a"), std::nullopt);
  index.insert_or_assign("model.a", 0);
  index.insert_or_assign("model.ab", 1);
  index.insert_or_assign("", 2);
  // The explicit length of 10 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end at "nul".
  index.insert_or_assign(std::string("nul\0inside", 10), 3);
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.find("model.a"), std::optional<std::size_t>(0));
  EXPECT_EQ(index.find("model.ab"), std::optional<std::size_t>(1));
  EXPECT_EQ(index.find(""), std::optional<std::size_t>(2));
  EXPECT_EQ(index.find(std::string("nul\0inside", 10)), std::optional<std::size_t>(3));
  // Would be found if names were compared only up to the zero byte.
  EXPECT_EQ(index.find("nul"), std::nullopt);
  EXPECT_EQ(index.find("model."), std::nullopt);
  // A name set again keeps its place in the index and takes the new position.
  index.insert_or_assign("model.a", 7);
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.find("model.a"), std::optional<std::size_t>(7));
}

TEST(NameIndex, GrowsWithoutLosingANameReservedOrNot) {
  // Covers no reservation, one far below the 50,000 names and one above them, so both growing and
  // never needing to grow are tried.
  for (std::size_t reserved : {std::size_t{0}, std::size_t{10}, std::size_t{100'000}}) {
    SCOPED_TRACE(reserved);
    NameIndex index;
    index.reserve(reserved);
    constexpr std::size_t k_names = 50'000;
    for (std::size_t name = 0; name < k_names; ++name) {
      index.insert_or_assign(fmt::format("model.project.node_{:06d}", name), name);
    }
    EXPECT_EQ(index.size(), k_names);
    for (std::size_t name = 0; name < k_names; ++name) {
      // ASSERT stops at the first lost name instead of reporting up to 50,000 failures.
      ASSERT_EQ(index.find(fmt::format("model.project.node_{:06d}", name)), std::optional<std::size_t>(name));
    }
    // Names run from 000000 to 049999, so this is the first one never inserted.
    EXPECT_EQ(index.find("model.project.node_050000"), std::nullopt);
  }
}

TEST(NameIndex, EqualWhenTheSameNamesHaveTheSamePositions) {
  NameIndex forward;
  NameIndex backward;
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  for (std::size_t at = 0; at < names.size(); ++at) forward.insert_or_assign(names[at], at);
  backward.reserve(1000);
  // The test compares before it decrements, so the body sees 4 down to 0 and the unsigned counter
  // never wraps inside it.
  for (std::size_t at = names.size(); at-- > 0;) backward.insert_or_assign(names[at], at);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(NameIndex(), NameIndex());
  // Same names, but "e" moves from position 4 to 0, which is enough to make the two differ.
  backward.insert_or_assign("e", 0);
  EXPECT_NE(forward, backward);
  NameIndex fewer;
  fewer.insert_or_assign("a", 0);
  // Both directions are checked because every entry of the smaller index also matches in the
  // larger one; a comparison that walked only one side could call them equal.
  EXPECT_NE(forward, fewer);
  EXPECT_NE(fewer, forward);
}

}  // namespace
}  // namespace nuv_sdk::contracts::run_events
