/*
 * Checks how a retry sorts its targets against a fresh plan: run again, reused, held back by a
 * parent, or no longer planned, together with the other nodes that changed since. Each case runs
 * split_retry on a small plan and compares the whole split as one line of text, so an id that
 * lands in a wrong or second list fails the case.
 */
#include <nuv_state/retry.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nuv_state;
using nuv_core::state::PlanAction;

// Builds a plan entry with just a node, an action and parents; the cases set nothing else.
nuv_core::state::PlanEntry entry(std::string node, PlanAction action, std::vector<std::string> depends_on = {}) {
  nuv_core::state::PlanEntry made;
  made.node = std::move(node);
  made.action = action;
  made.depends_on = std::move(depends_on);
  return made;
}

// "retried | reused | held:parent | changed | not planned", each list joined by spaces.
std::string split_text(const retry::RetrySplit& split) {
  const auto join = [](const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) text += (text.empty() ? "" : " ") + id;
    return text;
  };
  std::string held;
  // Pairs each held-back target with the parent that blocks it, so "a:p b:a" shows the block
  // passing from p through a to b.
  for (const retry::HeldBack& item : split.held_back) held += (held.empty() ? "" : " ") + item.node + ":" + item.parent;
  return join(split.retried) + " | " + join(split.reused) + " | " + held + " | " + join(split.changed_since) + " | " +
         join(split.not_planned);
}

struct RetryCase {
  std::string_view name;
  std::vector<nuv_core::state::PlanEntry> entries;
  IdSet targets;
  std::string want;
  // Actions for nodes the plan may not contain. A parent found here as Build holds its reader
  // back, one found nowhere doesn't, and the plan's own entry for a node wins over this one.
  retry::Actions project_actions = {};
  std::optional<IdSet> to_build = std::nullopt;  // every entry planned build when absent
};

TEST(SplitRetry, RetriedReusedHeldBackChangedNotPlanned) {
  // A parent that is to be built blocks a target unless it is itself a target that isn't held
  // back. A planned build missing from the build set appears in no list.
  const RetryCase cases[] = {
      {"a parent reused", {entry("p", PlanAction::Reuse), entry("t", PlanAction::Build, {"p"})}, {"t"}, "t |  |  |  | "},
      {"a parent changed since",
       {entry("p", PlanAction::Build), entry("t", PlanAction::Build, {"p"})},
       {"t"},
       " |  | t:p | p | "},
      {"a chain of targets", {entry("a", PlanAction::Build), entry("b", PlanAction::Build, {"a"})}, {"a", "b"},
       "a b |  |  |  | "},
      {"a held-back target holds its readers back",
       {entry("p", PlanAction::Build), entry("a", PlanAction::Build, {"p"}), entry("b", PlanAction::Build, {"s", "a"})},
       {"a", "b"},
       " |  | a:p b:a | p | "},
      {"a parent outside the plan built by the project plan",
       {entry("t", PlanAction::Build, {"outside", "unknown"})},
       {"t"},
       " |  | t:outside |  | ",
       {{"outside", PlanAction::Build}}},
      {"the plan overrides the project plan",
       {entry("p", PlanAction::Reuse), entry("t", PlanAction::Build, {"p"})},
       {"t"},
       "t |  |  |  | ",
       {{"p", PlanAction::Build}}},
      {"a reused target, in the build set or not",
       {entry("a", PlanAction::Reuse), entry("b", PlanAction::Reuse)},
       {"a", "b"},
       " | a b |  |  | ",
       {},
       IdSet{"a"}},
      {"a target left out by the command's selection",
       {entry("a", PlanAction::Build), entry("b", PlanAction::Build)},
       {"a"},
       " |  |  |  | ",
       {},
       IdSet{}},
      {"a target removed from the project", {entry("a", PlanAction::Build)}, {"gone", "a", "b-gone"},
       "a |  |  |  | b-gone gone"},
      {"no targets", {entry("a", PlanAction::Build), entry("b", PlanAction::Reuse), entry("c", PlanAction::Build)}, {},
       " |  |  | a c | "},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    nuv_core::state::ExecutionPlan plan;
    plan.entries = c.entries;
    IdSet to_build;
    if (c.to_build) {
      // An empty set given by a case differs from an absent one: it means nothing is to be built,
      // so the default below must not fill it.
      to_build = *c.to_build;
    } else {
      for (const auto& planned : c.entries) {
        if (planned.action == PlanAction::Build) to_build.insert(planned.node);
      }
    }
    EXPECT_EQ(split_text(retry::split_retry(plan, c.targets, to_build, c.project_actions)), c.want);
  }
}

}  // namespace
