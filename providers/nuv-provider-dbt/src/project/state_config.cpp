#include <nuv_provider_dbt/project/state_config.hpp>

#include <nuv_provider_dbt/artifacts/helpers.hpp>

#include <nuv_core/freshness/duration.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>

namespace nuv_provider_dbt::state_config {
namespace {

using artifacts::ManifestNode;
using artifacts::ResourceType;
using nuv_core::freshness::FreshDataFrom;
using nuv_core::freshness::FreshnessPolicy;
using nuv_core::json::Value;

bool is_model_or_snapshot(const ManifestNode& node) {
  return node.resource_type == ResourceType::Model || node.resource_type == ResourceType::Snapshot;
}

const Value* build_after_of(const ManifestNode& node) {
  if (!node.config.freshness.has_value()) return nullptr;
  const Value* build_after = node.config.freshness->find("build_after");
  return build_after != nullptr && build_after->is_object() ? build_after : nullptr;
}

bool configures_state(const ManifestNode& node) {
  return is_model_or_snapshot(node) && (node.config.state.has_value() || build_after_of(node) != nullptr);
}

std::string compact(const Value& value) { return nuv_core::json::to_compact(value); }

std::string not_a_duration(const Value& value) { return fmt::format("`{}` is not a duration", compact(value)); }

std::optional<FreshDataFrom> any_or_all(const Value& value) {
  const auto* text = value.as_string();
  if (text == nullptr) return std::nullopt;
  std::string lowered = *text;
  for (char& letter : lowered) {
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  }
  if (lowered == "any") return FreshDataFrom::Any;
  if (lowered == "all") return FreshDataFrom::All;
  return std::nullopt;
}

// Nothing when the object names neither a count nor a period.
std::optional<std::expected<std::uint64_t, std::string>> count_and_period(const Value& object) {
  auto member = [&](std::string_view key) -> const Value* {
    const Value* found = object.find(key);
    return found == nullptr || found->is_null() ? nullptr : found;
  };
  const Value* count = member("count");
  const Value* period = member("period");
  if (count == nullptr && period == nullptr) return std::nullopt;
  using Result = std::expected<std::uint64_t, std::string>;
  if (count == nullptr || !count->is_integer() || !count->as_uint().has_value()) {
    return Result(std::unexpected(std::string("`count` must be a whole number")));
  }
  if (period == nullptr || !period->is_string()) {
    return Result(std::unexpected(std::string("`period` must be minute, hour, day, \xE2\x80\xA6")));
  }
  std::optional<std::uint64_t> seconds = nuv_core::freshness::period_seconds(*period->as_string());
  if (!seconds) return Result(std::unexpected(fmt::format("unknown period `{}`", *period->as_string())));
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(*count->as_uint(), *seconds, &total)) return Result(std::unexpected(std::string("too long")));
  return Result(total);
}

std::expected<std::uint64_t, std::string> lag_duration(const Value& value) {
  switch (value.kind()) {
    case nuv_core::json::Kind::Int:
    case nuv_core::json::Kind::UInt:
      if (std::optional<std::uint64_t> seconds = value.as_uint()) return *seconds;
      return std::unexpected(not_a_duration(value));
    case nuv_core::json::Kind::Double:
      return std::unexpected(not_a_duration(value));
    case nuv_core::json::Kind::String: {
      auto parsed = nuv_core::freshness::parse_duration(*value.as_string());
      if (!parsed) return std::unexpected(nuv_core::freshness::to_string(parsed.error()));
      return *parsed;
    }
    case nuv_core::json::Kind::Object: {
      auto duration = count_and_period(value);
      if (!duration) return std::unexpected(std::string("no count or period"));
      return *duration;
    }
    default:
      return std::unexpected(not_a_duration(value));
  }
}

struct PolicyDraft {
  std::optional<std::uint64_t> lag;
  std::optional<FreshDataFrom> fresh_data_from;
  std::vector<std::string> applied;
  FreshnessPolicy policy;

  void problem(std::string_view setting, const Value& value, std::string_view what) {
    policy.unknown.push_back(fmt::format("{}: {} ({})", setting, compact(value), what));
  }
  void unapplied(std::string setting, const Value& value, std::string reason, bool blocks_reuse) {
    policy.unapplied.push_back({std::move(setting), compact(value), blocks_reuse, std::move(reason)});
  }
};

void read_state_member(PolicyDraft& draft, const std::string& key, const Value& value) {
  std::string setting = "state." + key;
  const bool is_false = value.as_bool() == std::optional<bool>(false);
  if (key == "pre_clone") {
    draft.unapplied(setting, value, "cloning isn't supported yet", false);
  } else if (key == "lag_tolerance") {
    auto lag = lag_duration(value);
    if (!lag) {
      draft.problem(setting, value, lag.error());
    } else {
      draft.lag = *lag;
      draft.applied.push_back(setting);
    }
  } else if (key == "evaluate_volatile_sql") {
    if (!is_false) draft.unapplied(setting, value, "not supported yet: the node always rebuilds", true);
  } else if (key == "require_fresh_data_from") {
    if (std::optional<FreshDataFrom> from = any_or_all(value)) {
      draft.fresh_data_from = *from;
      draft.applied.push_back(setting);
    } else {
      draft.problem(setting, value, "expected any or all");
    }
  } else if (key == "compare_unrendered_code") {
    draft.unapplied(setting, value, "not supported yet: rebuilds whenever the rendered SQL changes", false);
  } else if (key == "execute_hooks_on_any_reuse") {
    if (!is_false) draft.unapplied(setting, value, "not supported yet: the node always rebuilds so its hooks run", true);
  } else {
    draft.policy.unknown.push_back(setting);
  }
}

FreshnessPolicy policy_of(const ManifestNode& node, bool uses_state) {
  PolicyDraft draft;
  if (node.config.state.has_value()) {
    const Value& state = *node.config.state;
    if (const nuv_core::json::Object* members = state.as_object()) {
      for (const nuv_core::json::Member& member : *members) {
        if (!member.value.is_null()) read_state_member(draft, member.key, member.value);
      }
    } else {
      draft.problem("state", state, "expected a mapping");
    }
  }
  if (const Value* build_after = build_after_of(node)) {
    if (!draft.lag.has_value()) {
      if (auto duration = count_and_period(*build_after)) {
        if (*duration) {
          draft.lag = **duration;
          draft.applied.emplace_back("freshness.build_after");
        } else {
          draft.problem("freshness.build_after", *build_after, duration->error());
        }
      }
    }
    if (!draft.fresh_data_from.has_value() && !build_after->as_object()->empty()) {
      const Value* updates_on = build_after->find("updates_on");
      if (updates_on != nullptr && !updates_on->is_null()) {
        if (std::optional<FreshDataFrom> from = any_or_all(*updates_on)) {
          draft.fresh_data_from = *from;
          draft.applied.emplace_back("freshness.build_after.updates_on");
        } else {
          draft.problem("freshness.build_after.updates_on", *updates_on, "expected any or all");
        }
      }
    }
  }

  FreshnessPolicy policy = std::move(draft.policy);
  if (!draft.applied.empty()) {
    policy.lag_tolerance_secs = draft.lag.value_or(uses_state ? k_default_lag_secs : 0);
    policy.origin = nuv_core::freshness::ConfiguredOrigin{std::move(draft.applied)};
  } else if (uses_state) {
    policy.lag_tolerance_secs = k_default_lag_secs;
    policy.origin = nuv_core::freshness::FormatDefaultOrigin{
        "the project configures dbt State elsewhere, so dbt State's defaults apply"};
  } else {
    policy.lag_tolerance_secs = 0;
    policy.origin = nuv_core::freshness::ConservativeDefaultOrigin{};
  }
  policy.require_fresh_data_from = draft.fresh_data_from.value_or(FreshDataFrom::Any);
  return policy;
}

}  // namespace

StateConfigs resolve(const std::vector<ManifestNode>& nodes) {
  StateConfigs configs;
  for (const ManifestNode& node : nodes) {
    if (configures_state(node)) {
      configs.uses_state = true;
      break;
    }
  }
  std::vector<std::pair<std::string, FreshnessPolicy>> policies;
  for (const ManifestNode& node : nodes) {
    if (is_model_or_snapshot(node)) policies.emplace_back(node.unique_id, policy_of(node, configs.uses_state));
  }
  configs.policies = SortedMap<FreshnessPolicy>::from_pairs(std::move(policies));
  configs.loaded_at = artifacts::source_loaded_at(nodes);
  return configs;
}

}  // namespace nuv_provider_dbt::state_config
