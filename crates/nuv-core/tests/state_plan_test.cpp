/*
 * Pins the names of reason codes and plan actions and the JSON form of execution plans. Names are
 * looked up directly and then read from JSON strings; plans are built field by field and written
 * out. A plan left mostly at its defaults is compared as one exact text, while a filled one is
 * searched for the fragments that matter.
 */
#include <nuv_core/state/plan.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace nuv_core::state {
namespace {

// Writes one record to a fresh writer, so a single evidence entry can be checked in the same way
// as a whole plan.
template <typename Record>
std::string json_of(const Record& record) {
  json::Writer out;
  write_json(out, record);
  return out.take();
}

TEST(ReasonCode, MachineNamesInDeclarationOrder) {
  // A name's index is the numeric value of its code, because the loop below casts the index to
  // ReasonCode. A code put in the middle of the enum needs its name at the same place here.
  constexpr std::string_view k_names[] = {
      "never_built",
      "code_evidence_incomplete",
      "code_changed",
      "upstream_code_changed",
      "unknown_dependency",
      "policy_blocks_reuse",
      "new_upstream_data",
      "within_lag_tolerance",
      "quorum_not_met",
      "missing_data_evidence",
      "unchanged",
      "full_refresh_requested",
      "upstream_full_refresh",
      "target_changed",
      "relation_missing",
      "relation_unverified",
      "not_tested",
      "checks_changed",
      "checks_failed",
  };
  // Stops the build when the number of codes and names differ, which also keeps the loop inside
  // the array.
  static_assert(std::size(k_names) == k_reason_code_count);
  for (std::size_t index = 0; index < k_reason_code_count; ++index) {
    const auto code = static_cast<ReasonCode>(index);
    EXPECT_EQ(to_string(code), k_names[index]);
    EXPECT_EQ(reason_code_from_name(k_names[index]), code);
  }
  // The lookup is exact about case and gives nullopt for a name it doesn't know.
  EXPECT_EQ(reason_code_from_name("Never_Built"), std::nullopt);
  EXPECT_EQ(to_string(PlanAction::Build), "build");
  EXPECT_EQ(to_string(PlanAction::Reuse), "reuse");
  EXPECT_EQ(plan_action_from_name("rebuild"), std::nullopt);
}

TEST(PlanJson, ReadsNamesAndRefusesOtherWords) {
  json::Cursor reuse(R"("reuse")");
  EXPECT_EQ(read_plan_action(reuse).value(), PlanAction::Reuse);
  json::Cursor code(R"("checks_changed")");
  EXPECT_EQ(read_reason_code(code).value(), ReasonCode::ChecksChanged);

  // A string that is no known word is InvalidValue; a value that is no string, such as the 3
  // below, is InvalidType.
  json::Cursor skip(R"("skip")");
  std::expected<PlanAction, json::ParseError> action = read_plan_action(skip);
  ASSERT_FALSE(action.has_value());
  EXPECT_EQ(action.error().kind, json::ErrorKind::InvalidValue);
  EXPECT_EQ(action.error().message, "unknown variant `skip`, expected `build` or `reuse`");

  json::Cursor number(R"(3)");
  EXPECT_EQ(read_reason_code(number).error().kind, json::ErrorKind::InvalidType);
}

TEST(PlanJson, WritesEveryKeyWithNullsAndEmptyLists) {
  ExecutionPlan plan;
  // 1717243200 seconds after the epoch is 2024-06-01T12:00:00Z, the text expected below.
  plan.created_at = Timestamp::from_seconds(1717243200).value();
  PlanEntry entry;
  entry.node = "model.shop.orders";
  entry.name = "orders";
  entry.kind = "model";
  plan.entries.push_back(entry);
  // Absent values are written as null and empty lists as [], not left out. `action` and `policy`
  // aren't set above, so this also pins their defaults.
  EXPECT_EQ(
      json_of(plan),
      R"({"schema_version":{"major":1,"minor":2},"based_on":null,"created_at":"2024-06-01T12:00:00Z","entries":[)"
      R"({"node":"model.shop.orders","name":"orders","kind":"model","action":"build","reasons":[],"evidence":[],)"
      R"("depends_on":[],"before":null,"after":null,"changed_components":[],)"
      R"("policy":{"lag_tolerance_secs":0,"require_fresh_data_from":"any","origin":{"kind":"conservative_default"},)"
      R"("unapplied":[],"unknown":[]},"depth":0}]})");
}

TEST(PlanJson, WritesAFullEntry) {
  ExecutionPlan plan;
  plan.based_on = SnapshotId{42};
  PlanEntry entry;
  entry.node = "model.shop.orders";
  entry.name = "orders";
  entry.kind = "model";
  entry.action = PlanAction::Reuse;
  entry.reasons = {{ReasonCode::Unchanged, "nothing changed"}};
  entry.evidence = {{"fingerprint", "model.shop.orders", "ab12", Exactness::Exact},
                    {"relation_exists", "analytics.orders", std::nullopt, Exactness::None}};
  entry.depends_on = {"model.shop.stg_orders"};
  entry.before = "ab12";
  entry.after = "cd34";
  entry.changed_components = {"code"};
  entry.depth = 3;
  plan.entries.push_back(entry);
  EXPECT_EQ(json_of(plan.entries[0].evidence[1]),
            R"({"kind":"relation_exists","subject":"analytics.orders","value":null,"exactness":"none"})");
  // The fragments run across neighbouring keys, so they pin key order too. `created_at` keeps its
  // default here and isn't looked at.
  const std::string text = json_of(plan);
  EXPECT_NE(text.find(R"("based_on":42,)"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("action":"reuse","reasons":[{"code":"unchanged","message":"nothing changed"}],)"
          R"("evidence":[{"kind":"fingerprint","subject":"model.shop.orders","value":"ab12","exactness":"exact"},)"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"("depends_on":["model.shop.stg_orders"],"before":"ab12","after":"cd34","changed_components":["code"],)"),
      std::string::npos);
  EXPECT_NE(text.find(R"("depth":3})"), std::string::npos);
}

}  // namespace
}  // namespace nuv_core::state
