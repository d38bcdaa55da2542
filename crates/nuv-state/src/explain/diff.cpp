/*
 * Works out what changed between two snapshots, or between a snapshot and the project as it is
 * now. `diff_states` goes by run ids and asks `changes` what differs in each rebuilt node, while
 * `diff_project` has no second run to compare and lists a node only when it finds a difference.
 * Which node reads which source comes from `SourceReach`, which `sources_read` also turns into
 * plain sets. Results follow the order of the maps and id lists they are built from.
 */
#include <nuv_state/explain/diff.hpp>

#include "explain/source_reach.hpp"
#include "explain/target_change.hpp"

#include <nuv_core/state/target_identity.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace nuv_state::explain {
namespace {

using nuv_core::state::DataVersion;
using nuv_core::state::NodeState;
using nuv_core::state::StateSnapshot;

// Keeps only the value, so comparing two results ignores where the versions came from;
// `diff_project` checks that separately.
std::optional<std::string> value_of(const std::optional<DataVersion>& version) {
  return version ? std::optional<std::string>(version->value) : std::nullopt;
}

std::optional<std::string> display_of(const std::optional<nuv_core::state::TargetIdentity>& target) {
  return target ? std::optional<std::string>(nuv_core::state::to_string(*target)) : std::nullopt;
}

// A "code" change when the newer fingerprint differs from the older one in any component.
void add_code_change(std::vector<Change>& list, const nuv_core::state::Fingerprint& newer,
                     const nuv_core::state::Fingerprint& older) {
  nuv_core::state::FingerprintDiff diff = newer.diff(older);
  if (diff.empty()) return;
  list.push_back(CodeChange{std::move(diff.changed), std::move(diff.added), std::move(diff.removed)});
}

}  // namespace

std::optional<TargetChange> target_change(const StateSnapshot& older, const StateSnapshot& newer) {
  // A target known on one side only counts as a change, with the other side left empty; no target
  // on either side doesn't.
  if (!older.target && !newer.target) return std::nullopt;
  if (older.target && newer.target && *older.target == *newer.target) return std::nullopt;
  return TargetChange{display_of(older.target), display_of(newer.target)};
}

// The order of the list is fixed: code first, then the inputs the older state had, then new
// inputs, then parents.
std::vector<Change> changes(const NodeState& older, const NodeState& newer) {
  std::vector<Change> list;
  add_code_change(list, newer.fingerprint, older.fingerprint);
  for (const auto& [source, version] : older.inputs) {
    auto now = newer.inputs.find(source);
    if (now == newer.inputs.end()) continue;  // an input no longer recorded is not reported
    std::optional<std::string> before = value_of(version);
    std::optional<std::string> after = value_of(now->second);
    if (before == after) continue;
    list.push_back(DataChange{source, std::move(before), std::move(after)});
  }
  for (const auto& [source, version] : newer.inputs) {
    if (older.inputs.contains(source)) continue;
    // Reported even when the new input has no version, in which case both sides of the change are
    // empty.
    list.push_back(DataChange{source, std::nullopt, value_of(version)});
  }
  // Both parent maps are in ascending byte order: one merge walk gives their union in order.
  auto old_parent = older.parents.begin();
  auto new_parent = newer.parents.begin();
  while (old_parent != older.parents.end() || new_parent != newer.parents.end()) {
    // With equal ids both flags are true and both sides advance together; otherwise only the side
    // with the smaller id is taken. Example: old {a: r1, c: r1} and new {b: r2, c: r1} give a from
    // r1 to none, b from none to r2, and nothing for c, whose run is the same.
    const bool take_old =
        new_parent == newer.parents.end() || (old_parent != older.parents.end() && old_parent->first <= new_parent->first);
    const bool take_new =
        old_parent == older.parents.end() || (new_parent != newer.parents.end() && new_parent->first <= old_parent->first);
    const std::string& parent = take_old ? old_parent->first : new_parent->first;
    std::optional<std::string> before = take_old ? std::optional<std::string>(old_parent->second) : std::nullopt;
    std::optional<std::string> after = take_new ? std::optional<std::string>(new_parent->second) : std::nullopt;
    if (!(before && after && *before == *after)) list.push_back(UpstreamChange{parent, std::move(before), std::move(after)});
    if (take_old) ++old_parent;
    if (take_new) ++new_parent;
  }
  return list;
}

StateDiff diff_states(const StateSnapshot& older, const StateSnapshot& newer) {
  StateDiff diff;
  for (const auto& [node, state] : newer.nodes) {
    if (!older.nodes.contains(node)) diff.added.push_back(node);
  }
  const std::optional<TargetChange> target = target_change(older, newer);
  for (const auto& [node, state] : older.nodes) {
    auto now = newer.nodes.find(node);
    if (now == newer.nodes.end()) {
      diff.removed.push_back(node);
      continue;
    }
    if (now->second.run_id == state.run_id) continue;  // not rebuilt between the two
    // Listed even if `changes` finds nothing, as another run id is enough to show a rebuild.
    NodeDiff changed{node, changes(state, now->second), true};
    // The target belongs to the whole snapshot, so its change is repeated on each rebuilt node.
    if (target) changed.changes.emplace_back(*target);
    diff.changed.push_back(std::move(changed));
  }
  return diff;
}

StateDiff diff_project(const StateSnapshot& recorded, const Project& project) {
  // Holds views and pointers into `project`, so no version is copied.
  std::unordered_map<std::string_view, const std::optional<DataVersion>*> versions;
  versions.reserve(project.sources.size());
  for (const Source& source : project.sources) versions.emplace(source.id, &source.version);
  std::set<std::string_view> not_compared;
  const SourceReach reach(project);

  StateDiff diff;
  // Both id lists are in ascending byte order: one merge walk finds the nodes added since.
  auto recorded_node = recorded.nodes.begin();
  for (std::string_view id : reach.node_ids()) {
    while (recorded_node != recorded.nodes.end() && std::string_view(recorded_node->first) < id) ++recorded_node;
    // Relies on both lists being in the same byte order: `recorded_node` only moves forward, so an
    // id out of order would be taken for an added node.
    if (recorded_node == recorded.nodes.end() || recorded_node->first != id) diff.added.emplace_back(id);
  }
  for (const auto& [id, state] : recorded.nodes) {
    const std::optional<std::uint32_t> position = reach.node_position(id);
    if (!position) {
      diff.removed.push_back(id);
      continue;
    }
    const Node& node = project.nodes[*position];
    std::vector<Change> list;
    if (!node.fingerprint) {
      list.push_back(CodeUnknownChange{node.fingerprint.error()});
    } else {
      add_code_change(list, *node.fingerprint, state.fingerprint);
    }
    for (const auto& [source, version] : state.inputs) {
      auto current = versions.find(source);
      // A source that left the project, or that the node no longer reads, has no current version
      // to compare for this node.
      if (current == versions.end() || !reach.reads(*position, source)) continue;
      const std::optional<DataVersion>& now = *current->second;
      // Values from different kinds of reading can differ although the data didn't change, so the
      // source is set aside instead of being reported as changed. If only one side has a version,
      // it is still reported below.
      if (version && now && version->source != now->source) {
        not_compared.insert(current->first);
        continue;
      }
      std::optional<std::string> before = value_of(version);
      std::optional<std::string> after = value_of(now);
      if (before == after) continue;
      list.push_back(DataChange{source, std::move(before), std::move(after)});
    }
    if (!list.empty()) diff.changed.push_back(NodeDiff{id, std::move(list), false});
  }
  // The set has already put the ids in ascending order and dropped repeats from several readers.
  diff.not_compared.assign(not_compared.begin(), not_compared.end());
  return diff;
}

std::map<std::string, IdSet, std::less<>> sources_read(const Project& project) {
  const SourceReach reach(project);
  std::map<std::string, IdSet, std::less<>> result;
  for (std::string_view id : reach.node_ids()) {
    IdSet sources;
    // The hint makes each insertion cheap when the sources arrive in ascending order; the set
    // comes out the same in any order.
    for (std::string_view source : reach.sources_of(id)) sources.emplace_hint(sources.end(), source);
    result.emplace(id, std::move(sources));
  }
  // The remaining ids get an empty set, so a lookup finds them too; an entry made above is kept.
  for (std::string_view id : reach.other_ids()) result.try_emplace(std::string(id));
  return result;
}

}  // namespace nuv_state::explain
