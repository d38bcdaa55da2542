/*
 * Checks how a run decides which planned nodes it builds and how it explains the ones it leaves
 * out. The type options narrow a command's base types through resource_types, leave_out splits the
 * plan into a build list and a left-out list with reasons, and left_out_warnings turns those lists
 * into messages about tables that will be read as they are. Small helpers make the options, plan
 * entries and project nodes by hand, so no test needs a real project.
 */
#include "commands/state/run/filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {
namespace {

using nuv_core::state::PlanEntry;

// An empty list sets no entry at all, so the case stands for an option that was not given rather
// than one given without values.
cli::Matches matches_of(std::vector<std::string> only, std::vector<std::string> excluded) {
  cli::Matches matches;
  if (!only.empty()) matches.entry("resource-type").values = std::move(only);
  if (!excluded.empty()) matches.entry("exclude-resource-type").values = std::move(excluded);
  return matches;
}

struct TypesCase {
  std::string_view name;
  RunKind kind;
  std::vector<std::string> only;
  std::vector<std::string> excluded;
  std::vector<std::string_view> want;
};

TEST(ResourceTypes, EachKindsBaseNarrowedByTheTypeOptions) {
  // The base order decides the result, not the order on the command line: asking for snapshot,
  // model gives model, snapshot. Excluding test takes nothing away, because test is in no base
  // list. Compile's empty list means no filter, not that nothing is built.
  const TypesCase cases[] = {
      {"compile filters nothing", RunKind::Compile, {}, {}, {}},
      {"run", RunKind::Run, {}, {}, {"model"}},
      {"seed", RunKind::Seed, {}, {}, {"seed"}},
      {"snapshot", RunKind::Snapshot, {}, {}, {"snapshot"}},
      {"build", RunKind::Build, {}, {}, {"model", "seed", "snapshot"}},
      {"build, only models", RunKind::Build, {"model"}, {}, {"model"}},
      {"build, in base order", RunKind::Build, {"snapshot", "model"}, {}, {"model", "snapshot"}},
      {"build without seeds", RunKind::Build, {}, {"seed"}, {"model", "snapshot"}},
      {"build without tests keeps every type", RunKind::Build, {}, {"test"}, {"model", "seed", "snapshot"}},
  };
  for (const TypesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto types = resource_types(c.kind, matches_of(c.only, c.excluded));
    ASSERT_TRUE(types.has_value());
    EXPECT_EQ(*types, c.want);
  }
}

TEST(ResourceTypes, OptionsThatLeaveNoTypeAreRefused) {
  // Narrowing to nothing must be an error, because leave_out takes an empty type list as no filter
  // and would build every type. In the first case seed is kept by one option and removed by the
  // other, so nothing is left of the base.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"seed"}, {"seed"}},
      {{}, {"model", "seed", "snapshot"}},
      {{"model"}, {"model", "test"}},
  };
  for (const auto& [only, excluded] : cases) {
    const auto types = resource_types(RunKind::Build, matches_of(only, excluded));
    ASSERT_FALSE(types.has_value());
    EXPECT_EQ(exit::to_string(types.error()),
              "error[NUV-E0403]: --resource-type and --exclude-resource-type leave no type to build\n"
              "  hint: keep at least one of model, seed and snapshot, or leave both options out to build every type");
    EXPECT_EQ(types.error().exit, exit::ExitCode::Usage);
  }
}

// The suggested command depends on the type: a model points to run, a seed or snapshot to the
// command of its own name, and build is offered each time. The types in the message are the ones
// passed in, so a narrowed build reports "model only".
TEST(TypeReason, NamesTheCommandThatBuildsTheType) {
  EXPECT_EQ(type_reason("model", "nuv state seed", {"seed"}),
            "a model: `nuv state seed` builds seed only; use `nuv state run` or `nuv state build`");
  EXPECT_EQ(type_reason("seed", "nuv state build", {"model"}),
            "a seed: `nuv state build` builds model only; use `nuv state seed` or `nuv state build`");
  EXPECT_EQ(type_reason("snapshot", "nuv state build", {"model", "seed"}),
            "a snapshot: `nuv state build` builds model, seed only; use `nuv state snapshot` or `nuv state build`");
}

PlanEntry planned(std::string id, std::string kind, std::vector<std::string> depends_on, std::string reason = "") {
  PlanEntry entry;
  // The name is the part after the last dot, so seed.shop.raw_orders gives raw_orders. An id
  // without a dot is kept whole, since npos + 1 wraps to 0. This has to come before the move
  // below, which leaves id unspecified.
  entry.name = id.substr(id.rfind('.') + 1);
  entry.node = std::move(id);
  entry.kind = std::move(kind);
  entry.depends_on = std::move(depends_on);
  // Without a reason the entry's list stays empty, which is how the fallback text "it needs
  // building" gets tested.
  if (!reason.empty()) entry.reasons = {nuv_core::state::Reason{nuv_core::state::ReasonCode::CodeChanged, reason}};
  return entry;
}

TEST(LeftOutWarnings, OnePerLeftOutNodeThatTheBuildListReads) {
  nuv_core::state::ExecutionPlan plan;
  // The dependencies are on the plan entries, as a build item shows only an id and a name. The
  // last model lists raw_orders twice, yet the warning must name that reader once.
  plan.entries = {
      planned("seed.shop.raw_orders", "seed", {}, "its data changed"),
      planned("snapshot.shop.orders_history", "snapshot", {}),
      planned("seed.shop.unread", "seed", {}),
      planned("model.shop.stg_orders", "model", {"seed.shop.raw_orders", "snapshot.shop.orders_history"}),
      planned("model.shop.orders", "model", {"seed.shop.raw_orders", "seed.shop.raw_orders"}),
  };
  const std::vector<BuildItem> build = {{"model.shop.stg_orders", "stg_orders"}, {"model.shop.orders", "orders"}};
  // Two of these four give no warning: no node in the build list reads unread, and not_planned has
  // no plan entry. In the first message orders comes before stg_orders, although the plan and the
  // build list have them the other way round.
  const std::vector<LeftOut> left_out = {{"seed.shop.raw_orders", "a seed"},
                                         {"seed.shop.unread", "a seed"},
                                         {"snapshot.shop.orders_history", "a snapshot"},
                                         {"seed.shop.not_planned", "a seed"}};
  EXPECT_EQ(left_out_warnings(plan, build, left_out, RunKind::Run),
            (std::vector<std::string>{
                "`raw_orders` (seed) needs building (its data changed), but `nuv state run` leaves it out: orders, "
                "stg_orders will read its current table. Run `nuv state seed` or `nuv state build` too",
                "`orders_history` (snapshot) needs building (it needs building), but `nuv state run` leaves it out: "
                "stg_orders will read its current table. Run `nuv state snapshot` or `nuv state build` too",
            }));
}

TEST(RunKindNames, WholeNamesOnly) {
  // Round trip over the whole list of kinds, so a kind added there without a matching name fails
  // here. The lines below show that case matters and that a prefix is not accepted.
  for (const RunKind kind : k_run_kinds) EXPECT_EQ(run_kind_from_name(name_of(kind)), kind);
  EXPECT_EQ(run_kind_from_name("Build"), std::nullopt);
  EXPECT_EQ(run_kind_from_name("test"), std::nullopt);
  EXPECT_EQ(run_kind_from_name("buil"), std::nullopt);
  EXPECT_EQ(command_label(RunKind::Seed), "nuv state seed");
}

nuv_state::Node node_of(std::string id, std::string kind, std::vector<std::string> depends_on = {}) {
  nuv_state::Node node;
  node.name = id.substr(id.rfind('.') + 1);
  // Moved only after the name has been cut from it.
  node.id = std::move(id);
  node.kind = std::move(kind);
  node.depends_on = std::move(depends_on);
  return node;
}

TEST(LeaveOut, ExcludedFirstThenByTypeInPlanOrder) {
  const nuv_state::Project project{
      {node_of("seed.shop.raw_orders", "seed"), node_of("model.shop.stg_orders", "model", {"seed.shop.raw_orders"}),
       node_of("snapshot.shop.orders_history", "snapshot", {"model.shop.stg_orders"}),
       node_of("model.shop.kept", "model")},
      {}};
  nuv_core::state::ExecutionPlan plan;
  plan.entries = {planned("seed.shop.raw_orders", "seed", {}), planned("model.shop.stg_orders", "model", {}),
                  planned("snapshot.shop.orders_history", "snapshot", {}), planned("model.shop.kept", "model", {})};
  // Reuse means there is nothing to build, so this model must be in neither list, even though its
  // type doesn't match the seed filter. The other three keep the default action and count as
  // needing a build.
  plan.entries[3].action = nuv_core::state::PlanAction::Reuse;
  cli::Matches matches;
  // The bare name is enough to match the node; its full id isn't needed. This snapshot also fails
  // the type filter, and the expected reason is the exclusion, so that check wins. The left-out
  // list still follows the plan, with stg_orders first.
  matches.entry("exclude").values = {"orders_history"};

  const auto kept = leave_out(matches, project, plan, {"seed"}, "nuv state seed");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->build, (std::vector<BuildItem>{{"seed.shop.raw_orders", "raw_orders"}}));
  EXPECT_EQ(
      kept->left_out,
      (std::vector<LeftOut>{{"model.shop.stg_orders",
                             "a model: `nuv state seed` builds seed only; use `nuv state run` or `nuv state build`"},
                            {"snapshot.shop.orders_history", "excluded with --exclude"}}));

  // No type filter (compile): only the exclusion.
  const auto all = leave_out(cli::Matches{}, project, plan, {}, "nuv state compile");
  ASSERT_TRUE(all.has_value());
  // Four entries less the reused one; that one isn't reported as left out either.
  EXPECT_EQ(all->build.size(), 3U);
  EXPECT_TRUE(all->left_out.empty());

  cli::Matches unknown;
  // A name that matches no node is refused as a usage error, so a typing mistake can't quietly
  // build what the user meant to exclude.
  unknown.entry("exclude").values = {"nosuch"};
  const auto refused = leave_out(unknown, project, plan, {}, "nuv state build");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(exit::to_string(refused.error()), "error[NUV-E0203]: no node matches nosuch");
  EXPECT_EQ(refused.error().exit, exit::ExitCode::Usage);
}

}  // namespace
}  // namespace nuv_cli::commands::state_run
