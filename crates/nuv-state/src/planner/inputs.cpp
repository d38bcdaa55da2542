#include "planner/inputs.hpp"

#include <nuv_core/freshness/duration.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <limits>
#include <string>

namespace nuv_state::planner {
namespace {

using nuv_core::state::DataVersion;
using nuv_core::state::Evidence;
using nuv_core::state::Exactness;
using nuv_core::state::NodeState;
using nuv_core::state::PlanAction;
using nuv_core::state::ReasonCode;
using nuv_core::state::Timestamp;

// The six lists of one node's inputs, in `depends_on` order. Names are views into the project,
// except where a bracketed explanation had to be added.
struct InputLists {
  std::vector<std::string_view> upstream_code;
  std::vector<std::string_view> upstream_full_refresh;
  std::vector<std::string_view> new_data;
  std::vector<std::string_view> unchanged;
  std::vector<std::string> no_evidence;
  std::vector<std::string_view> unrecognised;  // raw ids
};

bool usable(Exactness exactness) { return exactness == Exactness::Semantic || exactness == Exactness::Exact; }

void file_source(const Source& source, std::string_view shown, const NodeState& recorded, InputLists& lists,
                 std::vector<Evidence>& evidence) {
  evidence.push_back(Evidence{"source_data_version", source.id,
                              source.version ? std::optional<std::string>(source.version->value) : std::nullopt,
                              source.version ? source.version->exactness : Exactness::None});
  evidence.insert(evidence.end(), source.evidence.begin(), source.evidence.end());

  const DataVersion* recorded_version = nullptr;
  if (auto input = recorded.inputs.find(source.id); input != recorded.inputs.end() && input->second) {
    recorded_version = &*input->second;
  }
  const bool observed_after_build = source.observed_at && *source.observed_at > recorded.built_at;
  if (!source.version) {
    lists.no_evidence.emplace_back(shown);
  } else if (observed_after_build && recorded_version != nullptr && usable(source.version->exactness) &&
             usable(recorded_version->exactness)) {
    (*source.version == *recorded_version ? lists.unchanged : lists.new_data).push_back(shown);
  } else if (!observed_after_build) {
    lists.no_evidence.push_back(fmt::format("{} (its version was measured before the last build)", shown));
  } else {
    lists.no_evidence.emplace_back(shown);
  }
}

void file_upstream(const PlanContext& context, const Node& upstream, const Decided& decided,
                   const NodeState& recorded, InputLists& lists, std::vector<Evidence>& evidence) {
  evidence.push_back(Evidence{"parent_decision", upstream.id,
                              fmt::format("{}: {}", nuv_core::state::to_string(decided.action),
                                          nuv_core::state::to_string(decided.code)),
                              Exactness::Exact});
  const std::string_view shown = upstream.name;
  if (decided.action == PlanAction::Build) {
    switch (decided.code) {
      case ReasonCode::NeverBuilt:
      case ReasonCode::CodeEvidenceIncomplete:
      case ReasonCode::CodeChanged:
      case ReasonCode::UpstreamCodeChanged:
      case ReasonCode::UnknownDependency: lists.upstream_code.push_back(shown); return;
      case ReasonCode::FullRefreshRequested:
      case ReasonCode::UpstreamFullRefresh: lists.upstream_full_refresh.push_back(shown); return;
      default: lists.new_data.push_back(shown); return;
    }
  }
  // Reused upstream: did this node read the build that is still there?
  const std::string* built_by = nullptr;
  if (auto state = context.snapshot->nodes.find(upstream.id); state != context.snapshot->nodes.end()) {
    built_by = &state->second.run_id;
  }
  const auto read = recorded.parents.find(upstream.id);
  if (built_by == nullptr || read == recorded.parents.end()) {
    lists.no_evidence.push_back(fmt::format("{} (which of its builds this node read is unknown)", shown));
  } else {
    (*built_by == read->second ? lists.unchanged : lists.new_data).push_back(shown);
  }
}

// The settings the policy can't honour: unknown keys first, then unapplied settings that block.
std::vector<std::string_view> blocking_settings(const nuv_core::freshness::FreshnessPolicy& policy) {
  std::vector<std::string_view> names(policy.unknown.begin(), policy.unknown.end());
  for (const nuv_core::freshness::UnappliedSetting& setting : policy.unapplied) {
    if (setting.blocks_reuse) names.push_back(setting.setting);
  }
  return names;
}

// The recorded build time plus the lag, saturating; the lag is limited to the signed range first.
std::int64_t due_seconds(Timestamp built_at, std::uint64_t lag) {
  constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t limited = lag > static_cast<std::uint64_t>(k_max) ? k_max : static_cast<std::int64_t>(lag);
  if (built_at.seconds() > 0 && limited > k_max - built_at.seconds()) return k_max;
  return built_at.seconds() + limited;
}

Decision from_new_data(const Node& node, const NodeState& recorded, const InputLists& lists, Timestamp now) {
  const std::string new_data = fmt::format("{}", fmt::join(lists.new_data, ", "));
  if (node.policy.require_fresh_data_from == nuv_core::freshness::FreshDataFrom::All && !lists.unchanged.empty()) {
    return {PlanAction::Reuse,
            {ReasonCode::QuorumNotMet,
             fmt::format("new data in {}, but the policy waits for all parents; no new data yet in {}", new_data,
                         fmt::join(lists.unchanged, ", "))}};
  }
  const std::uint64_t lag = node.policy.lag_tolerance_secs;
  const std::int64_t due = due_seconds(recorded.built_at, lag);
  if (lag > 0 && now.seconds() < due) {
    auto due_at = Timestamp::from_seconds(due);
    const std::string due_text = due_at ? fmt::format("due at {}", nuv_core::state::to_string(*due_at)) : "never due";
    return {PlanAction::Reuse,
            {ReasonCode::WithinLagTolerance,
             fmt::format("new data in {}, but it was built at {} and tolerates {} of lag: {}", new_data,
                         nuv_core::state::to_string(recorded.built_at), nuv_core::freshness::format_duration(lag),
                         due_text)}};
  }
  return {PlanAction::Build, {ReasonCode::NewUpstreamData, fmt::format("new upstream data in {}", new_data)}};
}

Decision unchanged(const Node& node, const NodeState& recorded) {
  const std::vector<std::string> cosmetic = node.fingerprint->cosmetic_changes(recorded.fingerprint);
  if (cosmetic.empty()) {
    return {PlanAction::Reuse,
            {ReasonCode::Unchanged, fmt::format("code and inputs unchanged since run {}", recorded.run_id)}};
  }
  return {PlanAction::Reuse,
          {ReasonCode::Unchanged,
           fmt::format("code and inputs unchanged since run {}; only formatting changed ({}): comments or whitespace",
                       recorded.run_id, fmt::join(cosmetic, ", "))}};
}

}  // namespace

PlanContext::PlanContext(const Project& of, const nuv_core::state::StateSnapshot* recorded)
    : project(of), snapshot(recorded), decided(of.nodes.size()) {
  node_at.reserve(of.nodes.size());
  for (std::size_t position = 0; position < of.nodes.size(); ++position) node_at.emplace(of.nodes[position].id, position);
  source_at.reserve(of.sources.size());
  for (std::size_t position = 0; position < of.sources.size(); ++position) {
    source_at.emplace(of.sources[position].id, position);
  }
}

Decision decide_from_inputs(const PlanContext& context, const Node& node, const NodeState& recorded, Timestamp now,
                            std::vector<Evidence>& evidence) {
  InputLists lists;
  for (const std::string& id : node.depends_on) {
    if (auto source = context.source_at.find(id); source != context.source_at.end()) {
      const Source& found = context.project.sources[source->second];
      file_source(found, found.name, recorded, lists, evidence);
      continue;
    }
    if (auto upstream = context.node_at.find(id); upstream != context.node_at.end()) {
      const Decided& decided = context.decided[upstream->second];
      if (decided.known) {
        file_upstream(context, context.project.nodes[upstream->second], decided, recorded, lists, evidence);
        continue;
      }
    }
    lists.unrecognised.push_back(id);
  }

  if (!lists.upstream_code.empty()) {
    return {PlanAction::Build,
            {ReasonCode::UpstreamCodeChanged,
             fmt::format("upstream code changed: {} will be rebuilt", fmt::join(lists.upstream_code, ", "))}};
  }
  if (!lists.upstream_full_refresh.empty()) {
    return {PlanAction::Build,
            {ReasonCode::UpstreamFullRefresh, fmt::format("upstream full refresh: {} will be rebuilt from scratch",
                                                          fmt::join(lists.upstream_full_refresh, ", "))}};
  }
  if (!lists.unrecognised.empty()) {
    return {PlanAction::Build,
            {ReasonCode::UnknownDependency,
             fmt::format("depends on {}, which NUV doesn't know", fmt::join(lists.unrecognised, ", "))}};
  }
  if (!node.policy.allows_reuse()) {
    return {PlanAction::Build,
            {ReasonCode::PolicyBlocksReuse,
             fmt::format("never reused: NUV can't honour {}", fmt::join(blocking_settings(node.policy), ", "))}};
  }
  if (node.depends_on.empty() && !node.seed) {
    return {PlanAction::Build,
            {ReasonCode::MissingDataEvidence, "declares no inputs, so NUV can't tell when the data it reads changes"}};
  }
  if (!lists.no_evidence.empty()) {
    return {PlanAction::Build,
            {ReasonCode::MissingDataEvidence,
             fmt::format("no usable evidence of the data in {}; measure source freshness before planning",
                         fmt::join(lists.no_evidence, ", "))}};
  }
  if (!lists.new_data.empty()) return from_new_data(node, recorded, lists, now);
  return unchanged(node, recorded);
}

}  // namespace nuv_state::planner
