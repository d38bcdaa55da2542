/*
 * Checks how the config of dbt nodes turns into freshness policies. Tests write nodes as JSON
 * text, build a manifest from them and pass its nodes to resolve(), then look up policies by node
 * id. The first test takes one model at a time and compares the whole policy, including the notes
 * on settings that were not applied or not understood. The second puts several nodes together,
 * because one model's config can change the default origin of another.
 */
#include <nuv_provider_dbt/project/state_config.hpp>

#include "manifest_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuv_provider_dbt::state_config {
namespace {

using nuv_core::freshness::ConfiguredOrigin;
using nuv_core::freshness::ConservativeDefaultOrigin;
using nuv_core::freshness::FormatDefaultOrigin;
using nuv_core::freshness::FreshDataFrom;
using nuv_core::freshness::FreshnessPolicy;
using nuv_core::freshness::UnappliedSetting;

// Returns one member of a JSON object without outer braces, so several can be joined with commas.
// Doubled braces are fmt's escape for a literal one. The config is pasted in as it is and must be
// valid JSON.
std::string node(std::string_view id, std::string_view type, std::string_view config) {
  return fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"{1}","config":{2}}})", id, type, config);
}

FreshnessPolicy policy_with(std::string_view config) {
  StateConfigs configs = resolve(testing_support::manifest_of(node("model.p.m", "model", config)).nodes);
  const FreshnessPolicy* policy = configs.policies.find("model.p.m");
  // Marks the test failed but carries on, so the next line must cope with null. The policy
  // returned there equals what the "nothing configured" case wants, so this check is what tells a
  // missing policy from a default one.
  EXPECT_NE(policy, nullptr);
  return policy != nullptr ? *policy : FreshnessPolicy{};
}

// The origin expected when some dbt State setting is present but none that took effect set the
// policy. The wording is compared too, so it must match the resolver's text exactly.
const FormatDefaultOrigin k_format_default{"the project configures dbt State elsewhere, so dbt State's defaults apply"};

struct PolicyCase {
  std::string_view name;
  std::string_view config;
  // Listed in order: the lag in seconds, whether any or all sources must be fresh, the origin,
  // settings understood but not applied, and settings rejected or unknown.
  FreshnessPolicy want;
};

TEST(StateConfigs, PolicyPerConfig) {
  // Lags are in seconds: "4h" is 4 * 3600 = 14400, "30m" is 1800 and two days are 172800. A
  // rejected value leaves the default 2700 and is reported with its JSON and the reason. The
  // origin names just the keys that took effect, so a lag from state hides build_after. False for
  // evaluate_volatile_sql needs no note, while the string "false" for execute_hooks_on_any_reuse
  // still gets one. In the overflow case the count is the largest 64-bit number, so its length in
  // weeks can't fit in 64 bits of seconds.
  const PolicyCase cases[] = {
      {"nothing configured", "{}", FreshnessPolicy{}},
      {"lag 4h", R"({"state":{"lag_tolerance":"4h"}})", {14400, FreshDataFrom::Any, ConfiguredOrigin{{"state.lag_tolerance"}}, {}, {}}},
      {"build_after with updates_on", R"({"freshness":{"build_after":{"count":4,"period":"hour","updates_on":"all"}}})",
       {14400, FreshDataFrom::All, ConfiguredOrigin{{"freshness.build_after", "freshness.build_after.updates_on"}}, {}, {}}},
      {"state wins over build_after", R"({"state":{"lag_tolerance":"30m"},"freshness":{"build_after":{"count":4,"period":"hour"}}})",
       {1800, FreshDataFrom::Any, ConfiguredOrigin{{"state.lag_tolerance"}}, {}, {}}},
      {"count without period", R"({"freshness":{"build_after":{"count":2}}})",
       {2700, FreshDataFrom::Any, k_format_default, {}, {"freshness.build_after: {\"count\":2} (`period` must be minute, hour, day, \xE2\x80\xA6)"}}},
      {"fractional count", R"({"freshness":{"build_after":{"count":1.5,"period":"day"}}})",
       {2700, FreshDataFrom::Any, k_format_default, {}, {"freshness.build_after: {\"count\":1.5,\"period\":\"day\"} (`count` must be a whole number)"}}},
      {"unknown period", R"({"freshness":{"build_after":{"count":3,"period":"fortnight"}}})",
       {2700, FreshDataFrom::Any, k_format_default, {}, {"freshness.build_after: {\"count\":3,\"period\":\"fortnight\"} (unknown period `fortnight`)"}}},
      {"volatile and hooks false", R"({"state":{"evaluate_volatile_sql":false,"execute_hooks_on_any_reuse":false}})",
       {2700, FreshDataFrom::Any, k_format_default, {}, {}}},
      {"volatile and hooks true", R"({"state":{"evaluate_volatile_sql":true,"execute_hooks_on_any_reuse":"false"}})",
       {2700, FreshDataFrom::Any, k_format_default,
        {{"state.evaluate_volatile_sql", "true", true, "not supported yet: the node always rebuilds"},
         {"state.execute_hooks_on_any_reuse", "\"false\"", true, "not supported yet: the node always rebuilds so its hooks run"}},
        {}}},
      {"pre_clone false and null compare", R"({"state":{"pre_clone":false,"compare_unrendered_code":null}})",
       {2700, FreshDataFrom::Any, k_format_default, {{"state.pre_clone", "false", false, "cloning isn't supported yet"}}, {}}},
      {"negative lag", R"({"state":{"lag_tolerance":-5}})",
       {2700, FreshDataFrom::Any, k_format_default, {}, {"state.lag_tolerance: -5 (`-5` is not a duration)"}}},
      {"capital ALL and an unknown key", R"({"state":{"require_fresh_data_from":"ALL","speed":1}})",
       {2700, FreshDataFrom::All, ConfiguredOrigin{{"state.require_fresh_data_from"}}, {}, {"state.speed"}}},
      {"bad any-or-all", R"({"state":{"require_fresh_data_from":1}})",
       {2700, FreshDataFrom::Any, k_format_default, {}, {"state.require_fresh_data_from: 1 (expected any or all)"}}},
      {"state not a mapping", R"({"state":true})",
       {2700, FreshDataFrom::Any, k_format_default, {}, {"state: true (expected a mapping)"}}},
      {"object lag", R"({"state":{"lag_tolerance":{"count":2,"period":"days"}}})",
       {172800, FreshDataFrom::Any, ConfiguredOrigin{{"state.lag_tolerance"}}, {}, {}}},
      {"empty object lag", R"({"state":{"lag_tolerance":{}}})",
       {2700, FreshDataFrom::Any, k_format_default, {}, {"state.lag_tolerance: {} (no count or period)"}}},
      {"overflow", R"({"state":{"lag_tolerance":{"count":18446744073709551615,"period":"w"}}})",
       {2700, FreshDataFrom::Any, k_format_default, {}, {"state.lag_tolerance: {\"count\":18446744073709551615,\"period\":\"w\"} (too long)"}}},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole policy, so an extra or missing note fails a case even when its lag is
    // right.
    EXPECT_EQ(policy_with(c.config), c.want);
  }
}

TEST(StateConfigs, ProjectWideDefaultsAndSources) {
  // Model a configures a lag, model b configures nothing, and the seed has a lag that should have
  // no effect.
  std::string nodes = node("model.p.a", "model", R"({"state":{"lag_tolerance":"4h"}})") + "," +
                      node("model.p.b", "model", "{}") + "," +
                      node("seed.p.s", "seed", R"({"state":{"lag_tolerance":"1h"}})");
  StateConfigs configs = resolve(testing_support::manifest_of(nodes).nodes);
  EXPECT_TRUE(configs.uses_state);
  // Three nodes but two policies, as the seed gets none. The test stops here on a mismatch,
  // because the lines below use the result of find() without a null check.
  ASSERT_EQ(configs.policies.size(), 2u);
  // Model b has no config of its own, but model a's state setting makes the project count as using
  // dbt State, and that alone changes b's origin. The expected origin is wrapped in PolicyOrigin
  // so both sides have the same type.
  EXPECT_EQ(configs.policies.find("model.p.b")->origin, nuv_core::freshness::PolicyOrigin(k_format_default));
  EXPECT_EQ(configs.policies.find("model.p.b")->lag_tolerance_secs, 2700u);

  // A seed's state config gives no policy and doesn't count as using dbt State.
  StateConfigs seeds_only = resolve(testing_support::manifest_of(node("seed.p.s", "seed", R"({"state":{}})") + "," +
                                                                 node("model.p.m", "model", "{}"))
                                        .nodes);
  // The state key sits on the seed alone here, so the flag stays false.
  EXPECT_FALSE(seeds_only.uses_state);
  // The same empty config as model b above now gets the conservative origin, since no model in
  // this manifest configures state.
  EXPECT_EQ(seeds_only.policies.find("model.p.m")->origin, nuv_core::freshness::PolicyOrigin(ConservativeDefaultOrigin{}));
}

}  // namespace
}  // namespace nuv_provider_dbt::state_config
