#include <nuv_state/explain/history.hpp>

#include "explain/target_change.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace nuv_state::explain {
namespace {

using nuv_core::state::ExecutionPlan;
using nuv_core::state::NodeState;
using nuv_core::state::PlanAction;
using nuv_core::state::PlanEntry;
using nuv_core::state::ReasonCode;
using nuv_core::state::SnapshotId;
using nuv_core::state::StateSnapshot;

// Tests recorded again without a rebuild: a record now, and none before or one of another run.
bool tested_again(const NodeState& previous, const NodeState& current) {
  if (!current.tested) return false;
  return !previous.tested || previous.tested->run_id != current.tested->run_id;
}

// Whether an upstream build whose first reason is `upstream` explains an entry built for `code`.
bool answers(ReasonCode code, ReasonCode upstream) {
  switch (code) {
    case ReasonCode::UpstreamCodeChanged:
      return upstream == ReasonCode::NeverBuilt || upstream == ReasonCode::CodeChanged ||
             upstream == ReasonCode::UpstreamCodeChanged || upstream == ReasonCode::UnknownDependency;
    case ReasonCode::UpstreamFullRefresh:
      return upstream == ReasonCode::FullRefreshRequested || upstream == ReasonCode::UpstreamFullRefresh;
    case ReasonCode::NewUpstreamData:
      return !answers(ReasonCode::UpstreamCodeChanged, upstream) && !answers(ReasonCode::UpstreamFullRefresh, upstream);
    default:
      return false;
  }
}

// Marked since the state before: a mark now, and none before or one of another run.
bool marked_again(const NodeState& previous, const NodeState& current) {
  return current.checks_failed_in && previous.checks_failed_in != current.checks_failed_in;
}

bool has_causes(const PlanEntry& entry) { return entry.action == PlanAction::Build && !entry.reasons.empty(); }

}  // namespace

std::vector<NodeEvent> node_history(std::span<const std::pair<SnapshotId, StateSnapshot>> history,
                                    std::string_view node) {
  std::vector<NodeEvent> events;
  const NodeState* previous = nullptr;
  const StateSnapshot* previous_snapshot = nullptr;
  for (const auto& [id, snapshot] : history) {
    auto found = snapshot.nodes.find(node);
    if (found != snapshot.nodes.end()) {
      const NodeState& current = found->second;
      if (previous != nullptr && previous->run_id == current.run_id) {
        if (marked_again(*previous, current)) {
          events.emplace_back(TestsFailedEvent{id, *current.checks_failed_in, snapshot.created_at});
        } else if (tested_again(*previous, current)) {
          events.emplace_back(TestedEvent{id, current.tested->run_id, current.tested->at});
        }
      } else {
        BuiltEvent built{id, current.run_id, current.built_at, previous == nullptr, {}, current.checks_failed_in};
        if (previous != nullptr) {
          built.changes = changes(*previous, current);
          if (std::optional<TargetChange> target = target_change(*previous_snapshot, snapshot)) {
            built.changes.emplace_back(std::move(*target));
          }
        }
        events.emplace_back(std::move(built));
      }
      previous = &current;
    } else if (previous != nullptr) {
      events.emplace_back(DroppedEvent{id});
      previous = nullptr;
    }
    previous_snapshot = &snapshot;
  }
  std::reverse(events.begin(), events.end());
  return events;
}

std::optional<Explanation> explain(const ExecutionPlan& plan, std::string_view node) {
  std::unordered_map<std::string_view, const PlanEntry*> entries;
  entries.reserve(plan.entries.size());
  for (const PlanEntry& entry : plan.entries) entries.emplace(entry.node, &entry);
  auto root = entries.find(node);
  if (root == entries.end()) return std::nullopt;

  // Depth first without recursion: each frame is an explanation being filled and the position of
  // the next dependency to look at. A node joins `visited` when its frame opens, before any of
  // its causes, so a later meeting anywhere in the answer shows it as repeated.
  std::unordered_set<std::string_view> visited;
  struct Frame {
    Explanation explanation;
    std::size_t next = 0;
  };
  auto open = [&](const PlanEntry& entry) {
    Frame frame{Explanation{entry, {}, !visited.insert(entry.node).second}, 0};
    if (frame.explanation.repeated || !has_causes(entry)) frame.next = entry.depends_on.size();
    return frame;
  };
  std::vector<Frame> stack;
  stack.push_back(open(*root->second));
  while (true) {
    Frame& top = stack.back();
    const PlanEntry& entry = top.explanation.entry;
    if (top.next < entry.depends_on.size()) {
      auto upstream = entries.find(entry.depends_on[top.next++]);
      if (upstream == entries.end() || !has_causes(*upstream->second)) continue;
      if (!answers(entry.reasons.front().code, upstream->second->reasons.front().code)) continue;
      stack.push_back(open(*upstream->second));  // `top` is not used after this point
      continue;
    }
    if (stack.size() == 1) break;
    Explanation finished = std::move(top.explanation);
    stack.pop_back();
    stack.back().explanation.causes.push_back(std::move(finished));
  }
  return std::move(stack.back().explanation);
}

}  // namespace nuv_state::explain
