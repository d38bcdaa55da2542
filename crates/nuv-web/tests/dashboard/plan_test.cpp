/*
 * Checks the view that Dashboard::plan_view makes of a plan, and the JSON it writes. The tests
 * vary the filter, the selected node, the plan itself and the first argument, then look at the
 * view's fields and compare whole documents with golden files. The selected node carries its own
 * why view, which has to match what why_view gives for the same time and names.
 */
#include <nuv_web/dashboard/views.hpp>

#include "dashboard/sample.hpp"

#include <nuv_core/json/writer.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace nuv_web::dashboard {
namespace {

namespace cs = nuv_core::state;

// Served names are passed in beside the plan. They don't replace the names of the rows: stg_orders
// keeps its own in the order checked below.
const Names k_served{{"source.shop.raw.orders", "raw.orders"}, {"model.shop.stg_orders", "served name"}};

std::string plan_document(const state::PlanView& view) {
  std::string out;
  view.write(out);
  return out;
}

TEST(PlanDocument, SelectsTheFirstBuildAndNestsItsWhy) {
  const Dashboard dashboard = sample::recorded_dashboard();
  const state::PlanView view = dashboard.plan_view(true, sample::at(0), std::nullopt, std::nullopt, k_served);
  const std::string plan = plan_document(view);
  nuv_testing::expect_golden("dashboard/plan.json", plan);

  // The nested why is the why route's document byte for byte.
  std::string why;
  // Time and served names must be the same as for the plan above, or the bytes could differ.
  dashboard.why_view(sample::at(0), "stg_orders", k_served)->write(why);
  // The closing brace after the nested document also pins "selected" as the last member.
  EXPECT_NE(plan.find("\"selected\":" + why + "}"), std::string::npos);

  EXPECT_EQ(view.counts.total, 4U);
  EXPECT_EQ(view.counts.build, 2U);
  EXPECT_EQ(view.counts.reuse, 2U);
  EXPECT_EQ(view.counts.relations_checked, 1U);  // the customers' relation evidence has no value
  std::vector<std::string> order;
  for (const auto& row : view.rows) order.push_back(row.name);
  // Nodes to build come first, then the reused ones.
  EXPECT_EQ(order, (std::vector<std::string>{"stg_orders", "orders", "customers", "raw_customers"}));
  // The quote and the line break in this text make the golden file cover JSON escaping as well.
  EXPECT_EQ(view.rows[1].why, "stg_orders builds: its code changed; it has \"no\" tests\nyet");
  EXPECT_EQ(view.rows[0].why, "its code changed since run 0f5e2c1a");
  EXPECT_FALSE(view.rows[3].code);
  EXPECT_EQ(view.rows[3].reason, "");
  EXPECT_EQ(view.rows[3].why, "");
}

TEST(PlanView, FiltersAndSelections) {
  const Dashboard dashboard = sample::recorded_dashboard();
  struct Case {
    std::optional<std::string_view> action;
    std::optional<std::string_view> node;
    std::string_view filter;
    std::size_t rows;
    std::optional<std::string> selected;
    // Number of rows flagged as selected. Under "reuse" it is 0, because the default selection is
    // still the first build, which that filter hides.
    std::size_t marked;
  };
  // "Build" isn't a known filter and falls back to "all". A node can be given by short name or
  // full id, and an unknown one selects nothing, without falling back to the first build.
  const std::vector<Case> cases{
      {"build", std::nullopt, "build", 2, "model.shop.stg_orders", 1},
      {"reuse", std::nullopt, "reuse", 2, "model.shop.stg_orders", 0},
      {"Build", "customers", "all", 4, "model.shop.customers", 1},
      {std::nullopt, "model.shop.orders", "all", 4, "model.shop.orders", 1},
      {std::nullopt, "nothing", "all", 4, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const state::PlanView view = dashboard.plan_view(false, sample::at(0), c.action, c.node, {});
    EXPECT_EQ(view.filter, c.filter);
    EXPECT_EQ(view.rows.size(), c.rows);
    EXPECT_EQ(view.selected ? std::optional(view.selected->node) : std::nullopt, c.selected);
    std::size_t marked = 0;
    for (const auto& row : view.rows) marked += row.selected ? 1 : 0;
    EXPECT_EQ(marked, c.marked);
  }
}

TEST(PlanView, NothingBuildsSelectsNothing) {
  cs::ExecutionPlan plan = sample::plan();
  for (auto& entry : plan.entries) entry.action = cs::PlanAction::Reuse;
  const Dashboard dashboard = sample::dashboard(sample::recorded(std::make_shared<const cs::ExecutionPlan>(plan)));
  const state::PlanView view = dashboard.plan_view(true, sample::at(0), std::nullopt, std::nullopt, {});
  EXPECT_FALSE(view.selected);
  EXPECT_EQ(view.counts.build, 0U);
  // Commands are still offered when there is nothing to build.
  EXPECT_EQ(view.commands.size(), 2U);
  nuv_testing::expect_golden("dashboard/plan_nothing_builds.json", plan_document(view));
}

TEST(PlanView, NoStoreAndPlanError) {
  const state::PlanView none =
      sample::dashboard(NoStore{}).plan_view(true, sample::at(0), std::nullopt, std::nullopt, {});
  nuv_testing::expect_golden("dashboard/plan_no_store.json", plan_document(none));

  const Dashboard failing = sample::dashboard(sample::recorded(std::unexpected("the manifest can't be read")));
  const state::PlanView local = failing.plan_view(true, sample::at(0), std::nullopt, std::nullopt, {});
  EXPECT_EQ(local.error, "the manifest can't be read");
  EXPECT_TRUE(local.rows.empty());
  EXPECT_TRUE(local.commands.empty());
  // The warnings from load survive a failed plan, though rows and commands are dropped.
  EXPECT_EQ(local.warnings.size(), 1U);
  const state::PlanView remote = failing.plan_view(false, sample::at(0), std::nullopt, std::nullopt, {});
  // With false as the first argument the real message is withheld and the reader is pointed to the
  // server log.
  EXPECT_EQ(remote.error, "the plan couldn't be made; see the server log");
  nuv_testing::expect_golden("dashboard/plan_error.json", plan_document(remote));
}

}  // namespace
}  // namespace nuv_web::dashboard
