/*
 * Covers how a run's failures are split between nodes and checks, and how a check id becomes the
 * description that a failure report shows. One run summary goes through both failed_nodes and
 * failed_checks, which shows that a failure known only through a check lands on the check's side.
 * The description tests go from an optional project index through describe_check to a
 * CheckDescription, and from there through failed_check to the record with its sorted covers.
 */
#include <nuv_state/failure/checks.hpp>

#include "failure_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace nuv_state::failure;
using namespace nuv_state::testing;

// Owned strings are needed because a vector of views has no equality with a vector of strings.
std::vector<std::string> names_of(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// Node a has status Error but no error of its own, and the failed t1 covers it, so only t1 is
// reported. Node c is covered by t1 too but carries "boom", so it stays. Node b stays because t2
// only warned. The failed t3 is listed although its node d succeeded.
TEST(FailedNodes, ANodeFailedOnlyThroughItsCheckIsTheChecks) {
  const run_events::RunSummary run =
      run_of("r", {node_run("a", NodeRunStatus::Error), node_run("b", NodeRunStatus::Error),
                   node_run("c", NodeRunStatus::Error, error_of("boom")), node_run("d", NodeRunStatus::Success),
                   node_run("e", NodeRunStatus::Skipped)},
             {check_run("t1", {"a", "c"}, CheckStatus::Failed, 1), check_run("t2", {"b"}, CheckStatus::Warned),
              check_run("t3", {"d"}, CheckStatus::Failed, 2), check_run("t4", {"d"}, CheckStatus::Passed),
              check_run("t5", {"e"}, CheckStatus::Skipped)});
  EXPECT_EQ(names_of(failed_nodes(run)), (std::vector<std::string>{"b", "c"}));
  std::vector<std::string> checks;
  for (const run_events::CheckSummary* check : failed_checks(run)) checks.push_back(check->check);
  EXPECT_EQ(checks, (std::vector<std::string>{"t1", "t3"}));
  // With no check to account for it, a counts as a failed node again.
  const run_events::RunSummary without_checks = run_of("r", {node_run("a", NodeRunStatus::Error), node_run("b", NodeRunStatus::Error)});
  EXPECT_EQ(names_of(failed_nodes(without_checks)), (std::vector<std::string>{"a", "b"}));
}

struct DescribeCase {
  std::string_view name;
  std::string_view check;
  std::vector<std::string> covers;
  bool with_index;
  CheckDescription want;
};

TEST(DescribeCheck, FromTheIndexWithTheOneCoveredNodeAsModel) {
  catalogue::ProjectIndex index;
  index.nodes.emplace("test.p.generic", catalogue::IndexedNode::named("not_null_orders_id")
                                            .checking(catalogue::CheckTarget::make("not_null", "id", "model.p.orders")));
  // A singular target has no test name, column or model, so the model must come from the covered
  // node and the index entry's name fills the last field.
  catalogue::CheckTarget singular = catalogue::CheckTarget::make(std::nullopt, std::nullopt, std::nullopt);
  singular.singular = true;
  index.nodes.emplace("test.p.singular", catalogue::IndexedNode::named("assert_positive").checking(singular));
  // An empty name has to come out as absent, not as an empty string.
  index.nodes.emplace("test.p.unnamed", catalogue::IndexedNode::named("").checking(singular));
  index.nodes.emplace("test.p.plain", catalogue::IndexedNode::named("plain"));
  const std::string h_x = nuv_core::failure::check_handle("test.p.x");
  const DescribeCase cases[] = {
      {"no index, one covered node", "test.p.x", {"model.p.a"}, false, {h_x, std::nullopt, std::nullopt, "model.p.a", std::nullopt}},
      {"no index, two covered nodes", "test.p.x", {"model.p.a", "model.p.b"}, false,
       {h_x, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"the target's model wins over the covered node", "test.p.generic", {"model.p.other"}, true,
       {nuv_core::failure::check_handle("test.p.generic"), "not_null", "id", "model.p.orders", std::nullopt}},
      {"a singular test", "test.p.singular", {"model.p.a"}, true,
       {nuv_core::failure::check_handle("test.p.singular"), std::nullopt, std::nullopt, "model.p.a", "assert_positive"}},
      {"a singular test with an empty name", "test.p.unnamed", {}, true,
       {nuv_core::failure::check_handle("test.p.unnamed"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"an entry without a target", "test.p.plain", {"model.p.a"}, true,
       {nuv_core::failure::check_handle("test.p.plain"), std::nullopt, std::nullopt, "model.p.a", std::nullopt}},
  };
  for (const DescribeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_check(c.check, c.covers, c.with_index ? &index : nullptr), c.want);
  }
}

TEST(DescribeCheck, TheFailedCheckSortsCoversAndKeepsCodeLikeNames) {
  // "order id" has a space, so it isn't code-like and the column is dropped, while "not_null" is
  // kept.
  const CheckDescription description{"h", "not_null", "order id", std::nullopt, std::nullopt};
  const std::vector<std::string> covers = {"b", "a", "b"};
  const nuv_core::failure::FailedCheck check = description.failed_check(covers);
  EXPECT_EQ(check.covers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(check.test, "not_null");
  EXPECT_EQ(check.column, std::nullopt);
}

}  // namespace
