/*
 * Splits a plan's entries, seen against the nodes asked for, into those to retry, to reuse, to
 * hold back, and those that changed since. It first merges the two sources of actions into one
 * table, then goes once through the entries in plan order. Parents have to come before their
 * readers in the plan, because a parent counts as retried only once its own entry has been
 * handled.
 */
#include <nuv_state/retry.hpp>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace nuv_state::retry {

RetrySplit split_retry(const nuv_core::state::ExecutionPlan& plan, const IdSet& targets, const IdSet& to_build,
                       const Actions& project_actions) {
  using nuv_core::state::PlanAction;
  // Plan entries override the whole project's plan.
  std::unordered_map<std::string_view, PlanAction> actions;
  actions.reserve(project_actions.size() + plan.entries.size());
  for (const auto& [id, action] : project_actions) actions.insert_or_assign(id, action);
  for (const nuv_core::state::PlanEntry& entry : plan.entries) actions.insert_or_assign(entry.node, entry.action);

  RetrySplit split;
  std::unordered_set<std::string_view> retried;
  std::unordered_set<std::string_view> planned;
  for (const nuv_core::state::PlanEntry& entry : plan.entries) {
    planned.insert(entry.node);
    const bool target = targets.contains(entry.node);
    const bool building = entry.action == PlanAction::Build && to_build.contains(entry.node);
    if (target && entry.action == PlanAction::Reuse) {
      split.reused.push_back(entry.node);
    } else if (target && building) {
      // With `a` building but not a target, target `b` that reads it is held back on `a`. A target
      // `c` that reads `b` is then held back on `b`, which never entered `retried`. A parent
      // without a known action blocks nothing.
      const std::string* blocker = nullptr;
      for (const std::string& parent : entry.depends_on) {
        auto action = actions.find(parent);
        if (action != actions.end() && action->second == PlanAction::Build && !retried.contains(parent)) {
          blocker = &parent;
          break;
        }
      }
      if (blocker != nullptr) {
        split.held_back.push_back(HeldBack{entry.node, *blocker});
      } else {
        retried.insert(entry.node);
        split.retried.push_back(entry.node);
      }
    } else if (!target && building) {
      split.changed_since.push_back(entry.node);
    }
  }
  for (const std::string& target : targets) {
    if (!planned.contains(target)) split.not_planned.push_back(target);
  }
  return split;
}

}  // namespace nuv_state::retry
