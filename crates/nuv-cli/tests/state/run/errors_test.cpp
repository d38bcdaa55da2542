/*
 * Pins the exact text a run prints when nodes fail or its results can't be recorded, and the rule
 * for when there is something to record. The first two tests walk tables of cases: each case's
 * report or provider error goes through failed_run_error or commit_error, and the whole rendered
 * text is compared, hint included. The last test gives should_commit a snapshot, a flag and an
 * optional stored head, and checks the yes or no. The tests share no state, so their order doesn't
 * matter.
 */
#include "commands/state/run/command.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {
namespace {

namespace executor = nuv_sdk::contracts::executor;

// Each result gets the same id, so a case with several nodes also shows that the count goes by
// entry and not by distinct id.
executor::NodeExecution node(executor::NodeExecutionStatus status, std::vector<std::string> failed_checks = {}) {
  executor::NodeExecution result;
  result.unique_id = "model.shop.x";
  result.status = status;
  result.checks_failed = std::move(failed_checks);
  return result;
}

TEST(FailedRunError, CountsNodesAndChecksInWords) {
  using Status = executor::NodeExecutionStatus;
  struct Case {
    std::vector<executor::NodeExecution> nodes;
    std::vector<executor::NodeExecution> sources;
    std::vector<std::string> checks;  // the step's failed checks, each once
    std::string_view counts;
  };
  // A node counts if it failed, did not run, or succeeded with failed checks: Failed, NotRun,
  // NotRun, Succeeded gives 3. A failed source is not counted as a node, but its checks are: one
  // node check and two source checks give 1 node and 3 checks. A check that failed on two nodes is
  // still 1 check. The noun follows each number, the verb stays "were".
  const Case cases[] = {
      {{node(Status::Failed)}, {}, {}, "1 node failed, were skipped or failed their tests; 0 checks failed"},
      {{node(Status::Failed), node(Status::NotRun), node(Status::NotRun), node(Status::Succeeded)},
       {},
       {},
       "3 nodes failed, were skipped or failed their tests; 0 checks failed"},
      {{node(Status::Succeeded, {"not_null_x_id"})},
       {node(Status::Failed, {"source_unique_raw_orders_id", "source_not_null_raw_orders_id"})},
       {"not_null_x_id", "source_unique_raw_orders_id", "source_not_null_raw_orders_id"},
       "1 node failed, were skipped or failed their tests; 3 checks failed"},
      {{node(Status::Succeeded, {"a"})}, {}, {"a"}, "1 node failed, were skipped or failed their tests; 1 check failed"},
      {{node(Status::Succeeded, {"relationships_x_y"}), node(Status::Succeeded, {"relationships_x_y"})},
       {},
       {"relationships_x_y"},
       "2 nodes failed, were skipped or failed their tests; 1 check failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts);
    executor::ExecutionReport execution;
    execution.nodes = c.nodes;
    execution.sources = c.sources;
    // Set apart from the lists inside the nodes and sources, so a new case has to keep both in
    // agreement by hand.
    execution.checks_failed = c.checks;
    EXPECT_EQ(exit::to_string(failed_run_error(execution)),
              fmt::format("error[NUV-E0404]: the run didn't fully succeed ({})\n"
                          "  hint: nodes that built and passed their tests were recorded; the others keep their last "
                          "successful state and are built (and tested) next run",
                          c.counts));
  }
}

TEST(CommitError, EachFailureSaysTheBuildRanAndWhatBecomesOfIt) {
  using nuv_sdk::error::ProviderError;
  struct Case {
    std::string name;
    ProviderError error;
    std::optional<int> signal;
    std::string text;
  };
  const std::string again = "\n  hint: the next run builds again what this one built";
  // The signal rewords the busy error: the same provider error reads "temporarily unavailable"
  // without one and names SIGTERM with one. A damaged database keeps its own code and hint even
  // when a signal is set. Only the conflict and the damaged database have hints of their own; the
  // other cases end in the shared one.
  const Case cases[] = {
      {"another run's commit", ProviderError::conflict("`shop/dev` is at 3, not 2: another run committed first"),
       std::nullopt,
       "error[NUV-E0402]: conflict: `shop/dev` is at 3, not 2: another run committed first\n"
       "  hint: another run recorded state while this one ran; this run's results weren't recorded, so the next "
       "run builds them again"},
      {"a full disk", ProviderError::failed("the disk of the state database `.nuv/state.db` is full"), std::nullopt,
       "error[NUV-E0401]: the build ran but was not recorded: the disk of the state database `.nuv/state.db` is "
       "full" +
           again},
      {"a busy database", ProviderError::unavailable("the state database `.nuv/state.db` is busy: database is locked"),
       std::nullopt,
       "error[NUV-E0401]: the build ran but was not recorded: temporarily unavailable: the state database "
       "`.nuv/state.db` is busy: database is locked" +
           again},
      {"a wait a signal ended",
       ProviderError::unavailable("the state database `.nuv/state.db` is busy: database is locked"), SIGTERM,
       "error[NUV-E0401]: the build ran but was not recorded: SIGTERM ended the wait for the state database "
       "`.nuv/state.db`, which another process was writing" +
           again},
      {"a damaged database", ProviderError::damaged("the state database `.nuv/state.db` can't be read: malformed"),
       SIGTERM,
       "error[NUV-E0405]: the build ran but was not recorded: the state database `.nuv/state.db` can't be read: "
       "malformed\n"
       "  hint: nothing was changed; `nuv state doctor` says what is wrong and how to recover"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit::to_string(commit_error(c.error, ".nuv/state.db", c.signal)), c.text);
  }
}

TEST(ShouldCommit, NodesOrSourcesThatDifferFromTheHead) {
  nuv_core::state::StateSnapshot base;
  base.nodes.emplace("model.shop.a", nuv_core::state::NodeState{});
  base.sources.emplace("source.shop.raw.orders", nuv_core::state::SourceState{});
  // The head has the same content as base, so each check below differs from it only in what that
  // check changes.
  const std::optional<nuv_sdk::contracts::state_store::StoredSnapshot> head =
      nuv_sdk::contracts::state_store::StoredSnapshot{nuv_core::state::SnapshotId{1}, base};

  EXPECT_FALSE(should_commit(base, false, head)) << "nothing changed";
  // The flag is enough by itself, even when the snapshot equals the head.
  EXPECT_TRUE(should_commit(base, true, head)) << "a node advanced";
  nuv_core::state::StateSnapshot tested = base;
  // The source's key stays the same and only a field inside its test record changes, so comparing
  // ids would miss it.
  tested.sources.at("source.shop.raw.orders").tested.run_id = "run-2";
  EXPECT_TRUE(should_commit(tested, false, head)) << "only a source's tests were recorded";
  nuv_core::state::StateSnapshot lost = base;
  // A removal is a difference too: without a commit the head would go on listing the node.
  lost.nodes.clear();
  EXPECT_TRUE(should_commit(lost, false, head)) << "a failed node lost its test record, or the target changed";

  // With no head, an empty snapshot counts as unchanged, so a first run with no results records
  // nothing.
  EXPECT_FALSE(should_commit(nuv_core::state::StateSnapshot{}, false, std::nullopt)) << "nothing at all";
  nuv_core::state::StateSnapshot first_sources;
  first_sources.sources.emplace("source.shop.raw.orders", nuv_core::state::SourceState{});
  EXPECT_TRUE(should_commit(first_sources, false, std::nullopt)) << "a first run that only tested sources";
}

}  // namespace
}  // namespace nuv_cli::commands::state_run
