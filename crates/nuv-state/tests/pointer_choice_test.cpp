/*
 * Pins the JSON that a pointer choice is written as and the text its enumeration values turn into.
 * One test compares a sparse choice with a literal, another compares a filled one with a golden
 * file, and the last walks the reasons by number.
 */
#include <nuv_state/defer/pointer_choice.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using nuv_core::json::Writer;
namespace defer = nuv_state::defer;
namespace state = nuv_core::state;

std::string compact(const defer::PointerChoice& choice) {
  Writer out(false);
  defer::write_json(out, choice);
  return out.take();
}

TEST(PointerChoiceJson, AbsentAndEmptyFieldsAreLeftOut) {
  // Run, build time, changed components and evidence are left unset here. The expected text has no
  // key for them, so a null or an empty array in their place would fail.
  const defer::PointerChoice bare{.node = "model.shop.orders",
                                  .pointer = defer::Pointer::Upstream,
                                  .reason = defer::PointerReason::NotBuiltHere,
                                  .message = "no build of this node is recorded in this target"};
  EXPECT_EQ(compact(bare),
            R"({"node":"model.shop.orders","pointer":"upstream","reason":"not_built_here",)"
            R"("message":"no build of this node is recorded in this target"})");
}

TEST(PointerChoiceJson, EveryFieldInOrder) {
  const defer::PointerChoice full{
      .node = "model.shop.orders",
      .pointer = defer::Pointer::ThisTarget,
      .reason = defer::PointerReason::BuiltHere,
      .message = "built here by run 3f2a9c1e and still there",
      .run_id = "3f2a9c1e-0000-4000-8000-000000000001",
      .built_at = *state::Timestamp::parse("2026-03-01T09:30:00Z"),
      .changed_components = {"config.materialized", "sql"},
      .evidence = {{"relation_exists", "model.shop.orders", "analytics.orders", state::Exactness::Exact}}};
  Writer out(true);
  defer::write_json(out, full);
  nuv_testing::expect_golden("defer/pointer_choice.json", out.take() + "\n");
}

TEST(PointerChoiceJson, EnumerationSpellings) {
  EXPECT_EQ(defer::to_string(defer::Pointer::Unchanged), "unchanged");
  EXPECT_EQ(defer::to_string(defer::Pointer::ThisTarget), "this_target");
  const std::string_view reasons[] = {"not_deferrable", "not_in_project", "target_changed", "target_unknown",
                                      "not_built_here", "relation_changed", "code_changed_since_build",
                                      "relation_missing", "relation_unverified", "built_here"};
  // Casting the index ties each spelling to its numeric value: 0 must give not_deferrable and 9
  // built_here. A reason inserted midway shifts those after it, and pointers_test.cpp compares
  // reasons with <, so the order carries meaning there too.
  for (std::size_t index = 0; index < std::size(reasons); ++index) {
    EXPECT_EQ(defer::to_string(static_cast<defer::PointerReason>(index)), reasons[index]);
  }
}

}  // namespace
