/*
 * Checks when a freshness policy permits reuse and how the policy, its origin and the loaded-at
 * setting are written as JSON. Reuse depends on the unapplied settings and the unknown keys, while
 * the JSON tests compare whole strings and so fix the order of keys.
 */
#include <nuv_core/freshness/policy.hpp>

#include <gtest/gtest.h>

namespace nuv_core::freshness {
namespace {

template <typename Record>
std::string json_of(const Record& record) {
  json::Writer out;
  write_json(out, record);
  return out.take();
}

TEST(FreshnessPolicy, ReuseIsBlockedByUnknownKeysAndBlockingSettings) {
  FreshnessPolicy policy;
  EXPECT_TRUE(policy.allows_reuse());
  // The third value is blocks_reuse. An unapplied setting with false leaves reuse allowed; the
  // next one, with true, is enough to forbid it.
  policy.unapplied.push_back({"lag", "5m", false, "not supported here"});
  EXPECT_TRUE(policy.allows_reuse());
  policy.unapplied.push_back({"quorum", "2", true, "not supported here"});
  EXPECT_FALSE(policy.allows_reuse());

  FreshnessPolicy unknown;
  // One unknown key blocks reuse by itself, with no unapplied setting present.
  unknown.unknown = {"state.typo"};
  EXPECT_FALSE(unknown.allows_reuse());
}

TEST(FreshnessPolicyJson, WritesEveryFieldInOrder) {
  FreshnessPolicy policy;
  // A default policy writes its empty lists as [] instead of leaving them out, and its origin is
  // the conservative default.
  EXPECT_EQ(json_of(policy),
            R"({"lag_tolerance_secs":0,"require_fresh_data_from":"any","origin":{"kind":"conservative_default"},)"
            R"("unapplied":[],"unknown":[]})");

  policy.lag_tolerance_secs = 3600;
  policy.require_fresh_data_from = FreshDataFrom::All;
  policy.origin = ConfiguredOrigin{{"lag_tolerance", "require_fresh_data_from"}};
  policy.unapplied.push_back({"quorum", "2", true, "not supported"});
  policy.unknown = {"state.typo"};
  EXPECT_EQ(json_of(policy),
            R"({"lag_tolerance_secs":3600,"require_fresh_data_from":"all",)"
            R"("origin":{"kind":"configured","settings":["lag_tolerance","require_fresh_data_from"]},)"
            R"("unapplied":[{"setting":"quorum","value":"2","blocks_reuse":true,"reason":"not supported"}],)"
            R"("unknown":["state.typo"]})");

  EXPECT_EQ(json_of(PolicyOrigin{FormatDefaultOrigin{"seeds change rarely"}}),
            R"({"kind":"format_default","reason":"seeds change rarely"})");
}

// The policies report writes a model's policy into the model's own entry, between its members.
TEST(FreshnessPolicyJson, MembersGoIntoTheEnclosingObject) {
  FreshnessPolicy policy;
  policy.origin = FormatDefaultOrigin{"seeds change rarely"};
  json::Writer out;
  out.begin_object();
  out.key("unique_id").string("model.shop.a");
  out.key("lag_tolerance").string("0s");
  // Writes the policy's keys without braces of its own, so the keys before and after it stay in
  // the same object.
  write_members(out, policy);
  out.key("reuse_allowed").boolean(true);
  out.end_object();
  EXPECT_EQ(out.take(),
            R"({"unique_id":"model.shop.a","lag_tolerance":"0s","lag_tolerance_secs":0,"require_fresh_data_from":"any",)"
            R"("origin":{"kind":"format_default","reason":"seeds change rarely"},"unapplied":[],"unknown":[],)"
            R"("reuse_allowed":true})");
}

TEST(LoadedAtJson, WritesItsKind) {
  EXPECT_EQ(json_of(LoadedAt{LoadedAtField{"_loaded_at"}}), R"({"kind":"field","value":"_loaded_at"})");
  EXPECT_EQ(json_of(LoadedAt{LoadedAtQuery{"select max(x) from t"}}),
            R"({"kind":"query","value":"select max(x) from t"})");
  // Warehouse metadata carries no value, so only the kind is written.
  EXPECT_EQ(json_of(LoadedAt{LoadedAtWarehouseMetadata{}}), R"({"kind":"warehouse_metadata"})");
}

}  // namespace
}  // namespace nuv_core::freshness
