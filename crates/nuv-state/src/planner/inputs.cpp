/*
 * Turns what is known of one node's inputs into a build or reuse decision with a single reason.
 * decide_from_inputs hands each `depends_on` entry to file_source or file_upstream, which put it
 * in one list of the shared InputLists; the lists are then tested in a fixed order and the first
 * match decides. PlanContext resolves ids to positions beforehand, so this step only indexes
 * vectors. Upstream entries are read from context.decided, so parents must be decided before their
 * readers; an undecided parent counts as unrecognised and forces a build.
 */
#include "planner/inputs.hpp"

#include "source_evidence.hpp"

#include <nuv_core/freshness/duration.hpp>

#include <fmt/ranges.h>

#include <cstdint>
#include <limits>

namespace nuv_state::planner {
namespace {

using nuv_core::state::DataVersion;
using nuv_core::state::Evidence;
using nuv_core::state::Exactness;
using nuv_core::state::NodeState;
using nuv_core::state::PlanAction;
using nuv_core::state::ReasonCode;
using nuv_core::state::Timestamp;

// The source counts as unchanged or new data only when it has a version, that version was observed
// after the node's build, and both it and the recorded one are comparable. Every other case ends
// in no_evidence, which leads to a build rather than a guess.
void file_source(const PlanContext& context, const Source& source, const NodeState& recorded, InputLists& lists,
                 std::vector<Evidence>& evidence) {
  if (context.explain) {
    evidence.push_back(version_evidence(source));
    evidence.insert(evidence.end(), source.evidence.begin(), source.evidence.end());
  }
  // Stays null both when the node's state has no entry for this source and when the entry holds no
  // version; either way there is nothing to compare with.
  const DataVersion* recorded_version = nullptr;
  if (auto input = recorded.inputs.find(source.id); input != recorded.inputs.end() && input->second) {
    recorded_version = &*input->second;
  }
  // A source without an observation time counts as not observed after the build, so its version is
  // never compared.
  const bool after_build =
      source.observed_at && observed_after_build(*source.observed_at, recorded.built_at, context.measured_after_builds);
  if (!source.version) {
    // The decision only asks whether no_evidence is empty, so without explanations an empty string
    // is enough to mark the input.
    lists.no_evidence.emplace_back(context.explain ? source.name : std::string());
  } else if (after_build && recorded_version != nullptr && comparable(source.version->exactness) &&
             comparable(recorded_version->exactness)) {
    (*source.version == *recorded_version ? lists.unchanged : lists.new_data).push_back(source.name);
  } else if (!after_build) {
    lists.no_evidence.push_back(
        context.explain ? fmt::format("{} (its version was measured before the last build)", source.name) : std::string());
  } else {
    // Reached when the version is recent enough, but the build recorded none or one of the two
    // isn't comparable.
    lists.no_evidence.emplace_back(context.explain ? source.name : std::string());
  }
}

// Requires a parent that is already decided. A parent being built is filed by the code of its
// reason alone, and a reused one by comparing run ids.
void file_upstream(const PlanContext& context, std::size_t position, const NodeState& recorded, InputLists& lists,
                   std::vector<Evidence>& evidence) {
  const Node& upstream = context.project.nodes[position];
  const Decided& decided = context.decided[position];
  if (context.explain) {
    evidence.push_back(Evidence{"parent_decision", upstream.id,
                                fmt::format("{}: {}", nuv_core::state::to_string(decided.action),
                                            nuv_core::state::to_string(decided.code)),
                                Exactness::Exact});
  }
  const std::string_view shown = upstream.name;
  if (decided.action == PlanAction::Build) {
    switch (decided.code) {
      // Missing code evidence says nothing of the code itself: a reader sees it as new data.
      case ReasonCode::NeverBuilt:
      case ReasonCode::CodeChanged:
      // Listing this code here carries a change down the whole chain: if a has CodeChanged, its
      // reader b gets UpstreamCodeChanged, and so b's reader c gets it too.
      case ReasonCode::UpstreamCodeChanged:
      case ReasonCode::UnknownDependency: lists.upstream_code.push_back(shown); return;
      case ReasonCode::FullRefreshRequested:
      case ReasonCode::UpstreamFullRefresh: lists.upstream_full_refresh.push_back(shown); return;
      // Other build reasons, such as a missing table or new data further up, promise new rows but
      // no new code, so the reader's lag tolerance may still hold its build back.
      default: lists.new_data.push_back(shown); return;
    }
  }
  // Reused upstream: did this node read the build that is still there?
  const NodeState* upstream_state = context.recorded[position];
  // If this node read run r1 of the parent and the parent's recorded run is now r2, the parent was
  // built in between and goes to new_data; equal ids mean unchanged.
  const auto read = recorded.parents.find(upstream.id);
  if (upstream_state == nullptr || read == recorded.parents.end()) {
    lists.no_evidence.push_back(
        context.explain ? fmt::format("{} (which of its builds this node read is unknown)", shown) : std::string());
  } else {
    (upstream_state->run_id == read->second ? lists.unchanged : lists.new_data).push_back(shown);
  }
}

// The settings the policy can't honour: unknown keys first, then unapplied settings that block.
std::vector<std::string_view> blocking_settings(const nuv_core::freshness::FreshnessPolicy& policy) {
  // The names are views, so the policy must outlive the returned list.
  std::vector<std::string_view> names(policy.unknown.begin(), policy.unknown.end());
  for (const nuv_core::freshness::UnappliedSetting& setting : policy.unapplied) {
    if (setting.blocks_reuse) names.push_back(setting.setting);
  }
  return names;
}

// The recorded build time plus the lag, saturating; the lag is limited to the signed range first.
std::int64_t due_seconds(Timestamp built_at, std::uint64_t lag) {
  constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
  // Limiting before the cast matters: a lag above the signed maximum would otherwise turn negative
  // and put the due time in the past.
  const std::int64_t limited = lag > static_cast<std::uint64_t>(k_max) ? k_max : static_cast<std::int64_t>(lag);
  // Only a positive build time can overflow the sum. With a build at 10 and a limited lag of
  // k_max, the lag exceeds k_max - 10 and the result is k_max.
  if (built_at.seconds() > 0 && limited > k_max - built_at.seconds()) return k_max;
  return built_at.seconds() + limited;
}

std::string due_text(std::int64_t due) {
  // A value that gives no timestamp, as a saturated sum may, is shown as never due.
  auto due_at = Timestamp::from_seconds(due);
  return due_at ? fmt::format("due at {}", nuv_core::state::to_string(*due_at)) : "never due";
}

// Called when at least one input has new data and none lacks evidence, so each input is in
// new_data or unchanged.
Decision from_new_data(const PlanContext& context, const Node& node, const NodeState& recorded, const InputLists& lists,
                       Timestamp now) {
  // One unchanged input is enough to hold the build back under this policy, however many others
  // have new data.
  if (node.policy.require_fresh_data_from == nuv_core::freshness::FreshDataFrom::All && !lists.unchanged.empty()) {
    return {PlanAction::Reuse,
            reason(context, ReasonCode::QuorumNotMet,
                   "new data in {}, but the policy waits for all parents; no new data yet in {}", fmt::join(lists.new_data, ", "),
                   fmt::join(lists.unchanged, ", "))};
  }
  const std::uint64_t lag = node.policy.lag_tolerance_secs;
  const std::int64_t due = due_seconds(recorded.built_at, lag);
  // Built at 1000 with a lag of 600, the node is due at 1600: it is reused at 1599 and built at
  // 1600. The test of lag > 0 keeps a clock that runs behind the build time from delaying a node
  // without tolerance.
  if (lag > 0 && now.seconds() < due) {
    // reason() would skip the message, but its arguments are evaluated before the call; returning
    // here saves formatting them.
    if (!context.explain) return {PlanAction::Reuse, {ReasonCode::WithinLagTolerance, {}}};
    return {PlanAction::Reuse,
            reason(context, ReasonCode::WithinLagTolerance, "new data in {}, but it was built at {} and tolerates {} of lag: {}",
                   fmt::join(lists.new_data, ", "), nuv_core::state::to_string(recorded.built_at), nuv_core::freshness::format_duration(lag),
                   due_text(due))};
  }
  return {PlanAction::Build, reason(context, ReasonCode::NewUpstreamData, "new upstream data in {}", fmt::join(lists.new_data, ", "))};
}

// Dereferences the node's fingerprint, which decide_recorded has already checked to be present.
// Cosmetic changes don't affect the decision, so they are looked up only for the message.
Decision unchanged(const PlanContext& context, const Node& node, const NodeState& recorded) {
  if (!context.explain) return {PlanAction::Reuse, {ReasonCode::Unchanged, {}}};
  const std::vector<std::string> cosmetic = node.fingerprint->cosmetic_changes(recorded.fingerprint);
  if (cosmetic.empty()) {
    return {PlanAction::Reuse,
            reason(context, ReasonCode::Unchanged, "code and inputs unchanged since run {}", recorded.run_id)};
  }
  return {PlanAction::Reuse,
          reason(context, ReasonCode::Unchanged,
                 "code and inputs unchanged since run {}; only formatting changed ({}): comments or whitespace",
                 recorded.run_id, fmt::join(cosmetic, ", "))};
}

}  // namespace

// With equal times the measurement may have come before or after the build; it counts as after
// only when the caller says that measuring follows the builds. Both at 100 gives true with the
// flag and false without it.
bool observed_after_build(Timestamp observed_at, Timestamp built_at, bool measured_after_builds) {
  return observed_at > built_at || (measured_after_builds && observed_at == built_at);
}

void InputLists::clear() {
  upstream_code.clear();
  upstream_full_refresh.clear();
  new_data.clear();
  unchanged.clear();
  no_evidence.clear();
  unrecognised.clear();
}

PlanContext::PlanContext(const Project& of, const nuv_core::state::StateSnapshot* snapshot, IdIndex node_index)
    : project(of), ids(std::move(node_index)), recorded(of.nodes.size(), nullptr), decided(of.nodes.size()) {
  // One walk over the recorded states with a hash lookup each: searching the ordered map once per
  // node would chase a pointer path per node through a tree far larger than the caches.
  if (snapshot != nullptr) {
    // Must run before the sources are added: until then every entry in ids has a node position, so
    // it can index `recorded` directly. A source-only entry would hold k_none here and index out
    // of range.
    for (const auto& [id, state] : snapshot->nodes) {
      if (auto found = ids.find(id); found != ids.end()) recorded[found->second.node] = &state;
    }
  }
  for (std::size_t position = 0; position < of.sources.size(); ++position) {
    // operator[] keeps the node position of an id that is also a node, so one entry can name both.
    // The inputs below copy their IdRef, so all sources must be in place before that loop.
    ids[of.sources[position].id].source = position;
  }
  std::size_t input_count = 0;
  for (const Node& node : of.nodes) input_count += node.depends_on.size();
  inputs.reserve(input_count);
  first_input.reserve(of.nodes.size() + 1);
  for (const Node& node : of.nodes) {
    // Nodes with 2, 0 and 3 inputs give the offsets 0, 2, 2, and the closing push after the loop
    // adds 5, so the last node's range has an end as well.
    first_input.push_back(inputs.size());
    for (const std::string& id : node.depends_on) {
      auto found = ids.find(id);
      // An unknown id still takes a slot with both positions at k_none; leaving it out would shift
      // later inputs against `depends_on`.
      inputs.push_back(found != ids.end() ? found->second : IdRef{});
    }
  }
  first_input.push_back(inputs.size());
}

std::vector<std::pair<std::size_t, std::size_t>> PlanContext::node_edges() const {
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  edges.reserve(inputs.size());
  for (std::size_t reader = 0; reader + 1 < first_input.size(); ++reader) {
    for (std::size_t at = first_input[reader]; at < first_input[reader + 1]; ++at) {
      // An id that names both a node and a source still makes an edge, although decide_from_inputs
      // then reads it as a source.
      if (inputs[at].node != IdRef::k_none) edges.emplace_back(inputs[at].node, reader);
    }
  }
  return edges;
}

Decision decide_from_inputs(const PlanContext& context, std::size_t position, const NodeState& recorded, Timestamp now,
                            InputLists& lists, std::vector<Evidence>& evidence) {
  const Node& node = context.project.nodes[position];
  // The lists are shared by all nodes of a plan; names left from the previous node would decide
  // this one.
  lists.clear();
  for (std::size_t input = 0; input < node.depends_on.size(); ++input) {
    const std::string& id = node.depends_on[input];
    const IdRef ref = context.inputs[context.first_input[position] + input];
    // A source wins over a node of the same id, so its data version is used rather than the node's
    // decision.
    if (ref.source != IdRef::k_none) {
      file_source(context, context.project.sources[ref.source], recorded, lists, evidence);
    } else if (ref.node != IdRef::k_none && context.decided[ref.node].known) {
      file_upstream(context, ref.node, recorded, lists, evidence);
    } else {
      lists.unrecognised.push_back(id);
    }
  }

  // The order of these checks matters even between two builds, because readers file this node by
  // its reason code. With both changed upstream code and a blocking policy, UpstreamCodeChanged
  // goes on to the readers as code, while PolicyBlocksReuse would reach them only as new data.
  if (!lists.upstream_code.empty()) {
    return {PlanAction::Build, reason(context, ReasonCode::UpstreamCodeChanged, "upstream code changed: {} will be rebuilt",
                                      fmt::join(lists.upstream_code, ", "))};
  }
  if (!lists.upstream_full_refresh.empty()) {
    return {PlanAction::Build,
            reason(context, ReasonCode::UpstreamFullRefresh, "upstream full refresh: {} will be rebuilt from scratch",
                   fmt::join(lists.upstream_full_refresh, ", "))};
  }
  if (!lists.unrecognised.empty()) {
    return {PlanAction::Build, reason(context, ReasonCode::UnknownDependency, "depends on {}, which NUV doesn't know",
                                      fmt::join(lists.unrecognised, ", "))};
  }
  if (!node.policy.allows_reuse()) {
    return {PlanAction::Build, reason(context, ReasonCode::PolicyBlocksReuse, "never reused: NUV can't honour {}",
                                      fmt::join(blocking_settings(node.policy), ", "))};
  }
  // A seed may have no inputs: its lists stay empty and it falls through to reuse.
  if (node.depends_on.empty() && !node.seed) {
    return {PlanAction::Build, reason(context, ReasonCode::MissingDataEvidence,
                                      "declares no inputs, so NUV can't tell when the data it reads changes")};
  }
  // Tested before new data, so one input without evidence forces the build and neither the lag
  // tolerance nor the wait for all parents can hold it back.
  if (!lists.no_evidence.empty()) {
    return {PlanAction::Build,
            reason(context, ReasonCode::MissingDataEvidence,
                   "no usable evidence of the data in {}; measure source freshness before planning",
                   fmt::join(lists.no_evidence, ", "))};
  }
  if (!lists.new_data.empty()) return from_new_data(context, node, recorded, lists, now);
  return unchanged(context, node, recorded);
}

}  // namespace nuv_state::planner
