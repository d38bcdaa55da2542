/*
 * Writes two source checks as JSON, one against a golden file and one against a string in the
 * test. Between them they cover both values of up_to_date, evidence without a value and an empty
 * evidence list.
 */
#include <nuv_state/sources/source_check.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using nuv_core::json::Writer;
namespace sources = nuv_state::sources;
namespace state = nuv_core::state;

TEST(SourceCheckJson, ActionFollowsUpToDateAndListsAreAlwaysWritten) {
  const sources::SourceCheck tested{
      .id = "source.shop.raw.orders",
      .name = "raw.orders",
      .reasons = {{state::ReasonCode::NewUpstreamData, "new data since the tests last passed"}},
      .evidence = {{"source_data_version", "source.shop.raw.orders", "v42", state::Exactness::Exact},
                   {"checks", "source.shop.raw.orders", std::nullopt, state::Exactness::None}},
      .up_to_date = false};
  Writer out(true);
  sources::write_json(out, tested);
  // The newline is added here because the writer's own text ends without one.
  nuv_testing::expect_golden("sources/source_check.json", out.take() + "\n");

  // With up_to_date true the action must read "skip". The empty evidence must still come out as
  // "evidence":[], so a reader of the JSON can rely on the key.
  const sources::SourceCheck skipped{.id = "source.shop.raw.customers",
                                     .name = "raw.customers",
                                     .reasons = {{state::ReasonCode::Unchanged, "tests passed on this data"}},
                                     .evidence = {},
                                     .up_to_date = true};
  Writer compact(false);
  sources::write_json(compact, skipped);
  EXPECT_EQ(compact.take(),
            R"({"source":"source.shop.raw.customers","name":"raw.customers","action":"skip",)"
            R"("reasons":[{"code":"unchanged","message":"tests passed on this data"}],"evidence":[]})");
}

}  // namespace
