/*
 * Pins the JSON text that explain::write_json produces for state diffs, node events and
 * explanation trees. The tests build their values by hand instead of computing a diff or a plan,
 * wrap the write_json call in a lambda, and pass it to pretty or compact to get the text back.
 * Larger shapes are compared with golden files through pretty, and small ones are spelled out
 * inline through compact. The very deep chain is checked only at the two ends of its text.
 */
#include <nuv_state/explain/diff.hpp>
#include <nuv_state/explain/history.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using nuv_core::json::Writer;
namespace explain = nuv_state::explain;
namespace state = nuv_core::state;

// The added newline is part of the text compared with the golden file. compact adds none, so its
// expected strings end at the closing bracket.
std::string pretty(const std::function<void(Writer&)>& write) {
  Writer out(true);
  write(out);
  return out.take() + "\n";
}

std::string compact(const std::function<void(Writer&)>& write) {
  Writer out(false);
  write(out);
  return out.take();
}

// The parse result is dereferenced without a check, so the text has to be a well-formed timestamp
// such as 2026-03-01T09:30:00Z.
state::Timestamp at(std::string_view text) { return *state::Timestamp::parse(text); }

state::PlanEntry entry(std::string node, state::PlanAction action, state::ReasonCode code, std::string message,
                       std::vector<std::string> depends_on) {
  state::PlanEntry plan_entry;
  // The name is cut out before node is moved from on the next line; swapping the two would read a
  // moved-from string. For "model.shop.orders" the last dot is at 10, so the name is "orders".
  plan_entry.name = node.substr(node.rfind('.') + 1);
  plan_entry.node = std::move(node);
  plan_entry.kind = "model";
  plan_entry.action = action;
  plan_entry.reasons = {{code, std::move(message)}};
  plan_entry.depends_on = std::move(depends_on);
  return plan_entry;
}

TEST(StateDiffJson, EveryChangeKindInItsOwnForm) {
  // The first node carries a code, data, target and upstream change, the second a code-unknown
  // change. The target change lacks its first value and the upstream change its last, so the
  // golden file fixes how an absent value is written on either side.
  const explain::StateDiff diff{
      .added = {"model.shop.new_model"},
      .removed = {"model.shop.gone", "seed.shop.old_seed"},
      .changed = {
          {.node = "model.shop.orders",
           .changes = {explain::CodeChange{{"sql"}, {"config.meta"}, {}},
                       explain::DataChange{"source.shop.raw.orders", "v41", "v42"},
                       explain::TargetChange{std::nullopt, "dev (duckdb)"},
                       explain::UpstreamChange{"model.shop.stg_orders", "run-a", std::nullopt}},
           .rebuilt = true},
          {.node = "model.shop.revenue",
           .changes = {explain::CodeUnknownChange{"macro `cents` could not be resolved"}},
           .rebuilt = false},
      },
      .not_compared = {}};
  nuv_testing::expect_golden("explain/state_diff.json", pretty([&](Writer& out) { explain::write_json(out, diff); }));
}

TEST(StateDiffJson, IdenticalSnapshotsGiveEmptyArrays) {
  // The expected text has no key for not_compared, although StateDiff has such a field.
  EXPECT_EQ(compact([](Writer& out) { explain::write_json(out, explain::StateDiff{}); }),
            R"({"added":[],"removed":[],"changed":[]})");
  // A rebuilt node without changes is still reported, with the key order node, rebuilt, changes.
  EXPECT_EQ(compact([](Writer& out) { explain::write_json(out, explain::NodeDiff{"model.a", {}, true}); }),
            R"({"node":"model.a","rebuilt":true,"changes":[]})");
}

TEST(NodeHistoryJson, NewestFirstWithTheDroppedEventBare) {
  // The inner braces build the snapshot id, so {7} comes out as "snapshot":7. The list is already
  // newest first, and the loop below keeps that order.
  const std::vector<explain::NodeEvent> history{
      explain::DroppedEvent{{7}},
      explain::TestedEvent{{6}, "run-c", at("2026-03-02T08:00:00Z")},
      explain::BuiltEvent{{5}, "run-b", at("2026-03-01T09:30:00Z"), false,
                          {explain::CodeChange{{"sql"}, {}, {}}}},
      explain::BuiltEvent{{3}, "run-a", at("2026-02-27T23:59:59Z"), true, {}},
  };
  nuv_testing::expect_golden("explain/node_history.json", pretty([&](Writer& out) {
                                      // write_json takes a single event here, so the test has to
                                      // open and close the array itself.
                                      out.begin_array();
                                      for (const explain::NodeEvent& event : history) explain::write_json(out, event);
                                      out.end_array();
                                    }));
  EXPECT_EQ(compact([&](Writer& out) { explain::write_json(out, history.front()); }),
            R"({"event":"dropped","snapshot":7})");
  // An empty change list is still written as [], and a build with no failed checks has no
  // checks_failed_in key.
  EXPECT_EQ(compact([&](Writer& out) { explain::write_json(out, history.back()); }),
            R"({"event":"built","snapshot":3,"run_id":"run-a","built_at":"2026-02-27T23:59:59Z","first":true,"changes":[]})");
}

TEST(ExplanationJson, CausesNestDepthFirstAndRepeatedOnlyWhenSet) {
  const explain::Explanation stg{
      entry("model.shop.stg_orders", state::PlanAction::Build, state::ReasonCode::CodeChanged, "code changed", {}),
      {},
      false};
  // Read depth first, stg_orders is met under orders first and stands there in full. Its second
  // place, directly under revenue, is therefore a repeated node with the same entry and no causes.
  const explain::Explanation tree{
      entry("model.shop.revenue", state::PlanAction::Build, state::ReasonCode::UpstreamCodeChanged,
            "upstream code changed", {"model.shop.orders", "model.shop.stg_orders"}),
      {explain::Explanation{entry("model.shop.orders", state::PlanAction::Build,
                                  state::ReasonCode::UpstreamCodeChanged, "upstream code changed",
                                  {"model.shop.stg_orders"}),
                            {stg},
                            false},
       explain::Explanation{stg.entry, {}, true}},
      false};
  nuv_testing::expect_golden("explain/explanation.json",
                                    pretty([&](Writer& out) { explain::write_json(out, tree); }));
}

TEST(ExplanationJson, DeepChainIsWrittenWithoutRecursion) {
  // Built from the leaf up so that neither building nor writing recurses; 20,000 levels is the
  // length of the longest chain a large project can have.
  constexpr int k_depth = 20000;
  explain::Explanation chain{entry("model.p.n0", state::PlanAction::Build, state::ReasonCode::CodeChanged, "x", {}), {}, false};
  for (int level = 1; level < k_depth; ++level) {
    explain::Explanation parent{
        entry("model.p.n" + std::to_string(level), state::PlanAction::Build, state::ReasonCode::UpstreamCodeChanged, "x", {}),
        {},
        false};
    // Moving hands over the vector's buffer, so each level costs the same however deep the chain
    // already is. Copying would walk the whole subtree, recursively, at every step.
    parent.causes.push_back(std::move(chain));
    chain = std::move(parent);
  }
  const std::string text = compact([&](Writer& out) { explain::write_json(out, chain); });
  // The last parent built is the root, so the text opens with n19999, and the final brace shows
  // that the writer closed the outermost object.
  EXPECT_TRUE(text.starts_with(R"({"entry":{"node":"model.p.n19999")"));
  EXPECT_EQ(text.back(), '}');
  // Take the tree apart from the top so that the vectors' destructors don't recurse either.
  while (!chain.causes.empty()) {
    // The child lives inside the vector that the next assignment replaces, so it is moved out
    // first. What the old vector then frees is one element whose own causes have already been
    // taken.
    explain::Explanation next = std::move(chain.causes.front());
    chain = std::move(next);
  }
}

}  // namespace
