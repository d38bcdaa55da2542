/*
 * Checks how `pointed_here` turns node ids into a map of their relations through a lookup it is
 * handed. The lookup here records the ids it is asked for, so the test sees the result and also
 * where the work stopped.
 */
#include "commands/state/export/pointed.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nuv_cli::commands::state_export::pointed_here;
using nuv_provider_dbt::exporting::RelationFields;

RelationFields fields_of(std::string_view unique_id) {
  return RelationFields{"db", "analytics", std::string(unique_id), "\"db\".\"analytics\".\"" + std::string(unique_id) + "\""};
}

TEST(PointedHere, OrderedByIdAndStopsAtTheFirstNodeWithoutARelation) {
  std::vector<std::string> looked_up;
  const auto lookup = [&](std::string_view unique_id) -> std::optional<RelationFields> {
    looked_up.emplace_back(unique_id);
    if (unique_id.starts_with("model.gone")) return std::nullopt;
    return fields_of(unique_id);
  };

  const std::vector<std::string> none;
  auto empty = pointed_here(none, lookup);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Given out of order on purpose: the map's first key must be `model.a`.
  const std::vector<std::string> two = {"model.b", "model.a"};
  auto mapped = pointed_here(two, lookup);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->size(), 2u);
  EXPECT_EQ(mapped->begin()->first, "model.a");
  EXPECT_EQ(mapped->at("model.b"), fields_of("model.b"));

  // Forgets the earlier calls, so that the last check sees those of the failing run alone.
  looked_up.clear();
  const std::vector<std::string> broken = {"model.a", "model.gone1", "model.gone2"};
  auto refused = pointed_here(broken, lookup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "model.gone1 points at this target but its manifest entry names no relation");
  EXPECT_EQ(refused.error().code, "NUV-E0406");
  EXPECT_EQ(refused.error().exit, nuv_cli::exit::ExitCode::Failure);
  // `model.gone2` has no relation either but was not asked for, which shows that the first failure
  // ends the walk.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"model.a", "model.gone1"}));
}

}  // namespace
