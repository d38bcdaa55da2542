#include <nuv_cli/commands/state/planner_input.hpp>

#include <nuv_state/failure/explain_failure.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace nuv_cli::commands::state_plan {
namespace {

using nuv_provider_dbt::artifacts::Manifest;
using nuv_provider_dbt::artifacts::ManifestNode;
using nuv_provider_dbt::artifacts::ResourceType;

bool is_ephemeral(const ManifestNode& node) {
  return node.resource_type == ResourceType::Model && node.materialized == std::optional<std::string>("ephemeral");
}

bool is_planned(const ManifestNode& node) {
  switch (node.resource_type) {
    case ResourceType::Model: return !is_ephemeral(node);
    case ResourceType::Seed:
    case ResourceType::Snapshot: return true;
    default: return false;
  }
}

// Ephemeral models are inlined into their readers and never exist as relations, so a reader
// depends on what they read instead.
using EphemeralParents = std::unordered_map<std::string_view, const std::vector<std::string>*>;

EphemeralParents ephemeral_parents(const Manifest& manifest) {
  EphemeralParents parents;
  for (const ManifestNode& node : manifest.nodes) {
    if (is_ephemeral(node)) parents.emplace(node.unique_id, &node.depends_on_nodes);
  }
  return parents;
}

// Each id once, ascending, with ephemeral models replaced by their own parents; an explicit stack
// and a visited set, so deep or circular ephemeral chains end.
std::vector<std::string> parents_of(const ManifestNode& node, const EphemeralParents& ephemeral) {
  std::vector<std::string_view> found;
  std::unordered_set<std::string_view> expanded;
  std::vector<std::string_view> pending(node.depends_on_nodes.rbegin(), node.depends_on_nodes.rend());
  while (!pending.empty()) {
    const std::string_view id = pending.back();
    pending.pop_back();
    auto inlined = ephemeral.find(id);
    if (inlined == ephemeral.end()) {
      found.push_back(id);
    } else if (expanded.insert(id).second) {
      pending.insert(pending.end(), inlined->second->rbegin(), inlined->second->rend());
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return {found.begin(), found.end()};
}

std::string_view kind_of(ResourceType type) {
  switch (type) {
    case ResourceType::Seed: return "seed";
    case ResourceType::Snapshot: return "snapshot";
    default: return "model";
  }
}

// Seeds and incremental models, unless their config sets `full_refresh` to the boolean false.
bool rebuilt_by_full_refresh(const ManifestNode& node) {
  const bool eligible = node.resource_type == ResourceType::Seed ||
                        (node.resource_type == ResourceType::Model &&
                         node.materialized == std::optional<std::string>("incremental"));
  if (!eligible) return false;
  const nuv_core::json::Value* setting = node.config.raw.find("full_refresh");
  return setting == nullptr || setting->as_bool() != std::optional<bool>(false);
}

std::optional<std::string> checks_digest(const nuv_provider_dbt::fingerprint::FingerprintIndex& index,
                                         std::string_view id) {
  std::optional<nuv_core::state::Fingerprint> digest = index.checks_digest(id);
  if (!digest) return std::nullopt;
  return std::move(digest->digest);
}

// Hashing every node's code is most of the loading work after reading the manifest; the index is
// safe to share, so the nodes are fingerprinted on a few threads, each writing only its own slots.
void fingerprint_all(std::vector<nuv_state::Node>& nodes, const std::vector<const ManifestNode*>& manifest_nodes,
                     const nuv_provider_dbt::fingerprint::FingerprintIndex& index) {
  constexpr std::size_t k_per_thread = 512;
  const std::size_t wanted = std::max<std::size_t>(1, nodes.size() / k_per_thread);
  const std::size_t threads = std::min<std::size_t>({wanted, std::max(1u, std::thread::hardware_concurrency()), 8});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t at = next.fetch_add(1); at < nodes.size(); at = next.fetch_add(1)) {
      nodes[at].fingerprint = index.fingerprint(*manifest_nodes[at]);
      nodes[at].checks = checks_digest(index, manifest_nodes[at]->unique_id);
      const std::vector<std::string_view>& checks = index.checks().checking_ids(manifest_nodes[at]->unique_id);
      nodes[at].checks_need_build = std::any_of(checks.begin(), checks.end(), [](std::string_view check) {
        return check.starts_with("unit_test.");
      });
    }
  };
  std::vector<std::jthread> helpers;
  for (std::size_t helper = 1; helper < threads; ++helper) helpers.emplace_back(work);
  work();
}

// The digits after the seconds of an RFC 3339 text, without trailing zeros: a load a fraction of
// a second after another is newer data, so a data version keeps them.
std::string_view second_fraction(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 6 >= text.size()) return {};
  std::size_t at = colon + 6;
  if (text[at] != '.' && text[at] != ',') return {};
  const std::size_t start = ++at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  std::string_view digits = text.substr(start, at - start);
  while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  return digits;
}

// A `max_loaded_at` as a data version: the RFC 3339 form of the instant, to the full precision
// dbt wrote, or the text as written when it is no timestamp.
std::string loaded_at_version(const std::string& loaded_at) {
  auto parsed = nuv_core::state::Timestamp::parse(loaded_at);
  if (!parsed) return loaded_at;
  std::string text = nuv_core::state::to_string(*parsed);
  const std::string_view fraction = second_fraction(loaded_at);
  if (!fraction.empty()) text.insert(text.size() - 1, fmt::format(".{}", fraction));
  return text;
}

}  // namespace

std::string display_name(std::string_view unique_id) {
  const std::size_t first_dot = unique_id.find('.');
  const std::string_view type = unique_id.substr(0, first_dot);
  const std::size_t second_dot = first_dot == std::string_view::npos ? first_dot : unique_id.find('.', first_dot + 1);
  const std::string_view rest = second_dot == std::string_view::npos ? unique_id : unique_id.substr(second_dot + 1);
  if (type == "test") return std::string(rest.substr(0, rest.find('.')));
  if (type == "source") return std::string(rest);
  // A model, seed or snapshot is named by all of the rest, as the plan names it: a versioned
  // model keeps its version (orders.v2, not v2), and a name holding a dot keeps it (daily.totals).
  return nuv_state::failure::short_name(unique_id);
}

std::string node_title(const ManifestNode& node) {
  std::string title = node.name ? *node.name : display_name(node.unique_id);
  if (node.version) title = fmt::format("{}.v{}", title, *node.version);
  return title;
}

std::vector<nuv_state::Node> planner_nodes(const Manifest& manifest,
                                           const nuv_provider_dbt::state_config::StateConfigs& configs,
                                           const nuv_provider_dbt::fingerprint::FingerprintIndex& index) {
  const EphemeralParents ephemeral = ephemeral_parents(manifest);
  std::vector<nuv_state::Node> nodes;
  std::vector<const ManifestNode*> sources_of;  // the manifest node of each planner node
  for (const ManifestNode& node : manifest.nodes) {
    if (!is_planned(node)) continue;
    const nuv_core::freshness::FreshnessPolicy* policy = configs.policies.find(node.unique_id);
    nuv_state::Node planned{
        .id = node.unique_id,
        .name = node_title(node),
        .kind = std::string(kind_of(node.resource_type)),
        .depends_on = parents_of(node, ephemeral),
        .fingerprint = {},
        .policy = policy != nullptr ? *policy : nuv_core::freshness::FreshnessPolicy{},
    };
    planned.seed = node.resource_type == ResourceType::Seed;
    planned.full_refresh = rebuilt_by_full_refresh(node);
    nodes.push_back(std::move(planned));
    sources_of.push_back(&node);
  }
  fingerprint_all(nodes, sources_of, index);
  return nodes;
}

std::vector<nuv_state::Source> planner_sources(const Manifest& manifest,
                                               const nuv_provider_dbt::fingerprint::FingerprintIndex& index) {
  std::vector<nuv_state::Source> sources;
  for (const ManifestNode& node : manifest.nodes) {
    if (node.resource_type != ResourceType::Source) continue;
    sources.push_back(nuv_state::Source{.id = node.unique_id, .name = display_name(node.unique_id)}.with_checks(
        checks_digest(index, node.unique_id)));
  }
  return sources;
}

std::optional<nuv_core::state::Timestamp> sources_measured_at(const nuv_provider_dbt::runs::SourceFreshness& freshness) {
  if (!freshness.generated_at) return std::nullopt;
  auto parsed = nuv_core::state::Timestamp::parse(*freshness.generated_at);
  if (!parsed) return std::nullopt;
  return *parsed;
}

nuv_state::versions::VersionReading freshness_reading(const nuv_provider_dbt::runs::SourceFreshness& freshness,
                                                      std::optional<nuv_core::state::Timestamp> measured_at) {
  nuv_state::versions::VersionReading reading;
  reading.observed_at = measured_at;
  reading.capabilities.insert(nuv_core::capability::KnownCapability::SourceFreshness);
  for (const auto& [id, loaded_at] : freshness.max_loaded_at) {
    reading.answers.insert_or_assign(id, nuv_core::state::DataVersion{loaded_at_version(loaded_at),
                                                                      nuv_core::state::Exactness::Semantic,
                                                                      "sources.json max_loaded_at"});
  }
  // An id the results name twice, once measured and once not, keeps its version.
  for (const auto& [id, status] : freshness.statuses) {
    reading.answers.emplace(id, nuv_state::versions::NoVersion{fmt::format("`dbt source freshness` reported {}", status)});
  }
  return reading;
}

}  // namespace nuv_cli::commands::state_plan
