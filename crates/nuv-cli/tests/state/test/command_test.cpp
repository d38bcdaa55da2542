// `nuv state test`: which results count, what is recorded, the refusal of another target's
// builds, the tests cell of a node and the report in JSON and in plain text.

#include <nuv_cli/present/backend/plain.hpp>

#include "commands/state/test/command.hpp"
#include "commands/state/workspace.hpp"

#include <nuv_core/failure/builder.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_cli::commands::state_test {
namespace {

namespace executor = nuv_sdk::contracts::executor;
namespace state = nuv_core::state;
using executor::NodeExecution;
using executor::NodeExecutionStatus;
using nuv_sdk::contracts::state_store::StateScope;
using nuv_sdk::contracts::state_store::StoredSnapshot;
using Ids = std::vector<std::string>;

// The parse result is dereferenced without a check, so pass only well-formed timestamps.
state::Timestamp at(std::string_view text) { return *state::Timestamp::parse(text); }

// A store that keeps what it is asked to commit, or refuses as another run's commit would.
class FakeStore final : public nuv_sdk::contracts::state_store::StateStore {
 public:
  explicit FakeStore(bool conflict = false) : conflict_(conflict) {}
  std::expected<std::optional<StoredSnapshot>, nuv_sdk::error::ProviderError> get(const StateScope&,
                                                                                  state::SnapshotId) const override {
    return std::nullopt;
  }
  std::expected<nuv_sdk::contracts::state_store::StoreCheck, nuv_sdk::error::ProviderError> check() const override {
    return nuv_sdk::contracts::state_store::StoreCheck{};
  }
  std::expected<state::SnapshotId, nuv_sdk::error::ProviderError> commit(const StateScope&,
                                                                         const state::StateSnapshot& snapshot) const override {
    // The refusal comes before the copy, so after a conflict `committed` is still empty.
    if (conflict_) return std::unexpected(nuv_sdk::error::ProviderError::conflict("the head moved"));
    committed = snapshot;
    // One above the SnapshotId{7} that the tests pass as the head, so an 8 in a result can only
    // come from this commit.
    return state::SnapshotId{8};
  }
  std::expected<std::optional<StoredSnapshot>, nuv_sdk::error::ProviderError> latest(const StateScope&) const override {
    return std::nullopt;
  }
  std::expected<std::vector<nuv_sdk::contracts::state_store::SnapshotSummary>, nuv_sdk::error::ProviderError> history(
      const StateScope&, std::uint64_t) const override {
    return std::vector<nuv_sdk::contracts::state_store::SnapshotSummary>{};
  }

  // Mutable because the interface's commit is const. It is empty until a commit succeeds, and a
  // later commit overwrites it.
  mutable std::optional<state::StateSnapshot> committed;

 private:
  bool conflict_ = false;
};

// The name is the part of the id after its last dot, so "model.shop.a" gives "a"; without a dot,
// rfind's npos plus one wraps to 0 and the whole id is the name. It has to be taken before the id
// is moved from.
nuv_state::Node node(std::string id, std::optional<std::string> checks) {
  nuv_state::Node made;
  made.name = id.substr(id.rfind('.') + 1);
  made.id = std::move(id);
  made.kind = "model";
  made.checks = std::move(checks);
  return made;
}

// Only the scope, shop/dev, and the nodes are filled in; the code under test gets empty values for
// the rest. The initializer follows the order of Workspace's members, so a change there must be
// matched here.
state_plan::Workspace workspace_of(std::vector<nuv_state::Node> nodes) {
  state_plan::Workspace workspace{std::nullopt, {}, {}, *StateScope::create("shop", "dev"), {}, {}, {}, {}, {}, {}};
  workspace.project.nodes = std::move(nodes);
  return workspace;
}

// Each node starts out with an old test record. That lets a test see both changes: a pass replaces
// the "old" run and digest, and a failure removes the record.
state::StateSnapshot base_of(const std::vector<std::string>& ids) {
  state::StateSnapshot base;
  for (const std::string& id : ids) {
    state::NodeState recorded;
    recorded.run_id = "build-1";
    recorded.tested = state::TestRecord{"old", at("2026-03-01T08:00:00Z"), "old-digest"};
    base.nodes.emplace(id, recorded);
  }
  return base;
}

// Builds one node's outcome as dbt would report it. Status and check lists are set independently,
// so a case can combine a succeeded status with failed checks, or a failed status with none.
NodeExecution result(std::string id, NodeExecutionStatus status, Ids passed, Ids failed = {}, Ids skipped = {}) {
  NodeExecution node;
  node.unique_id = std::move(id);
  node.status = status;
  // One minute before the report's own 09:32 in the tests below, so that a recorded time shows
  // which of the two it was taken from.
  node.finished_at = at("2026-03-01T09:31:00Z");
  return std::move(node)
      .with_checks_passed(std::move(passed))
      .with_checks_failed(std::move(failed))
      .with_checks_skipped(std::move(skipped));
}

// `succeeded` and `nodes` are the input, the outcome of the dbt run as a whole and of its nodes;
// `passed` and `failed` are the ids that record_tests must then list.
struct TrustCase {
  std::string_view name;
  bool succeeded;
  std::vector<NodeExecution> nodes;
  Ids passed;
  Ids failed;
};

// A pass counts if dbt succeeded, or if it failed but a node names a failed check, which explains
// the failure. In the third case model.shop.b has a succeeded status and still counts as failed
// because of t2, while model.shop.a keeps its pass. In the first case the skipped t4 doesn't take
// the pass from model.shop.c.
TEST(RecordTests, PassesCountOnlyWhenDbtCanBeTrusted) {
  const TrustCase cases[] = {
      {"dbt succeeded",
       true,
       {result("model.shop.a", NodeExecutionStatus::Succeeded, {"t1"}),
        result("model.shop.c", NodeExecutionStatus::Succeeded, {"t3"}, {}, {"t4"})},
       {"model.shop.a"},
       {}},
      {"dbt failed without naming a failure", false, {result("model.shop.a", NodeExecutionStatus::Succeeded, {"t1"})}, {}, {}},
      {"dbt failed and said what failed",
       false,
       {result("model.shop.a", NodeExecutionStatus::Succeeded, {"t1"}),
        result("model.shop.b", NodeExecutionStatus::Succeeded, {"t1"}, {"t2"})},
       {"model.shop.a"},
       {"model.shop.b"}},
      {"a node that ran no check stays untested", true, {result("model.shop.a", NodeExecutionStatus::Succeeded, {})}, {}, {}},
      {"a failed status without failed checks", true, {result("model.shop.a", NodeExecutionStatus::Failed, {"t1"})}, {},
       {"model.shop.a"}},
  };
  // The digests end in the same letter as the ids; the expected record below is derived from that.
  const state_plan::Workspace workspace = workspace_of(
      {node("model.shop.a", "digest-a"), node("model.shop.b", "digest-b"), node("model.shop.c", "digest-c")});
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    executor::ExecutionReport execution;
    execution.succeeded = c.succeeded;
    execution.nodes = c.nodes;
    execution.invocation_id = "test-run";
    execution.generated_at = at("2026-03-01T09:32:00Z");
    FakeStore store;
    // The head, 7, must come back as the parent of the committed snapshot, and the store's answer,
    // 8, as the recorded one.
    auto recorded = record_tests(workspace, store, state::SnapshotId{7},
                                 base_of({"model.shop.a", "model.shop.b", "model.shop.c"}), execution);
    ASSERT_TRUE(recorded) << recorded.error().message;
    EXPECT_EQ(recorded->snapshot, state::SnapshotId{8});
    EXPECT_EQ(recorded->passed, c.passed);
    EXPECT_EQ(recorded->failed, c.failed);
    // A snapshot is committed in every case, even where no node counts as passed or failed.
    ASSERT_TRUE(store.committed);
    EXPECT_EQ(store.committed->parent, state::SnapshotId{7});
    for (const std::string& id : c.passed) {
      // The digest comes from the workspace's node, not from the old record: for "model.shop.a"
      // the last letter is "a", which gives "digest-a". The run is the invocation id and the time
      // is the node's own finish, 09:31.
      EXPECT_EQ(store.committed->nodes.at(id).tested,
                (state::TestRecord{"test-run", at("2026-03-01T09:31:00Z"), "digest-" + id.substr(id.size() - 1)}));
    }
    // base_of gave these nodes a test record, so its absence shows that the failure cleared it.
    for (const std::string& id : c.failed) EXPECT_FALSE(store.committed->nodes.at(id).tested);
  }
}

// The execution has no nodes and the base is empty, yet a commit is still expected, so that the
// parent can be looked at on its own.
TEST(RecordTests, WithoutAHeadTheSnapshotHasNoParentAndAConflictRecordsNothing) {
  const state_plan::Workspace workspace = workspace_of({node("model.shop.a", "digest-a")});
  executor::ExecutionReport execution;
  execution.succeeded = true;
  execution.invocation_id = "test-run";
  FakeStore store;
  ASSERT_TRUE(record_tests(workspace, store, std::nullopt, state::StateSnapshot{}, execution));
  ASSERT_TRUE(store.committed);
  EXPECT_FALSE(store.committed->parent);

  FakeStore conflicting(true);
  // The store's conflict surfaces as the code that store_error gives that kind, not as a success
  // with an empty record.
  auto refused = record_tests(workspace, conflicting, state::SnapshotId{7}, state::StateSnapshot{}, execution);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "NUV-E0402");
}

TEST(CheckRecordedTarget, OnlyTheSameTargetsBuildsAreTested) {
  const state::TargetIdentity dev = state::TargetIdentity{"dev"}.with_kind("sqlite");
  state::StateSnapshot head;
  head.target = dev;
  EXPECT_TRUE(check_recorded_target(head, dev));

  // Same kind but another name, which is enough to refuse; the message names both targets and the
  // hint says where to build.
  head.target = state::TargetIdentity{"prod"}.with_kind("sqlite");
  auto other = check_recorded_target(head, dev);
  ASSERT_FALSE(other);
  EXPECT_EQ(nuv_cli::exit::to_string(other.error()),
            "error[NUV-E0403]: NUV's builds here were made in target prod (sqlite), not dev (sqlite): none of them are "
            "this target's to test\n  hint: build in this target first, e.g. `nuv state build`");

  // Builds without a recorded target are refused too, as nothing shows that they belong to this
  // one.
  head.target.reset();
  auto unknown = check_recorded_target(head, dev);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "NUV's builds here don't say which target they were made in, so none of them can be tested as dev "
            "(sqlite)'s");

  head.target = dev;
  // Name and kind still match here; a database set on one side only is enough to make it another
  // target.
  head.target->database = "main";
  EXPECT_FALSE(check_recorded_target(head, dev));
}

TEST(TestStatusCell, OneCellPerOutcome) {
  failures::CheckLookup lookup;
  // Maps a check's unique id to what the cell prints: the test's name, then the last part of the
  // model's id and the column, so "not_null on a.id". The passed check "t" isn't in the lookup,
  // since passed checks aren't named in a cell.
  lookup.emplace("test.shop.not_null_a_id",
                 nuv_state::failure::CheckDescription{"check-1", "not_null", "id", "model.shop.a", std::nullopt});
  struct Case {
    std::string_view name;
    NodeExecution node;
    std::string want;
  };
  // The order of precedence shows in the mixed cases: a failed or skipped check outweighs the
  // passed "t", and a node whose status is NotRun is "not tested" even though a check is listed as
  // passed.
  const Case cases[] = {
      {"passed", result("model.shop.a", NodeExecutionStatus::Succeeded, {"t"}), "passed"},
      {"failed", result("model.shop.a", NodeExecutionStatus::Failed, {"t"}, {"test.shop.not_null_a_id"}),
       "failed: not_null on a.id"},
      {"skipped", result("model.shop.a", NodeExecutionStatus::Succeeded, {"t"}, {}, {"test.shop.not_null_a_id"}),
       "didn't run: not_null on a.id"},
      {"passed but not succeeded", result("model.shop.a", NodeExecutionStatus::NotRun, {"t"}), "not tested"},
      {"nothing", result("model.shop.a", NodeExecutionStatus::Succeeded, {}), "no tests ran on it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(present::view::spans_text(test_status_cell(c.node, lookup)), c.want);
  }
  EXPECT_EQ(sources_phrase(1), "1 source");
  EXPECT_EQ(sources_phrase(2), "2 sources");
}

// Adds a final newline for the comparison with the golden file.
std::string pretty(const TestReport& report) {
  nuv_core::json::Writer out(true);
  report.write_json(out);
  return out.take() + "\n";
}

std::string plain(const TestReport& report) {
  std::string out;
  present::backend::plain::render(report.view(), out);
  return out;
}

TEST(TestReport, FailedTestsReport) {
  // The parts of this report have to agree with each other: two nodes requested and two results,
  // model.shop.b failed in the execution and in the record, and the record's snapshot 4 following
  // the head, 3.
  TestReport report;
  report.state_db = ".nuv/state.db";
  report.scope = "shop/dev";
  report.based_on = state::SnapshotId{3};
  report.outcome = TestOutcome::Failed;
  report.requested = 2;
  report.without_checks = 1;
  report.left_out = {{"model.shop.big", "excluded with --exclude"}};
  report.execution = executor::ExecutionReport{};
  report.execution->invocation_id = "run-9";
  report.execution->generated_at = at("2026-03-01T09:32:00Z");
  report.execution->command = "dbt test --select fqn:shop.a";
  report.execution->nodes = {result("model.shop.a", NodeExecutionStatus::Succeeded, {"test.shop.t1"}),
                             result("model.shop.b", NodeExecutionStatus::Failed, {}, {"test.shop.not_null_b_id"})};
  // The key is the failed check of model.shop.b above, and "check-1" is the reference that the
  // explanation below carries too.
  report.checks.emplace("test.shop.not_null_b_id",
                        nuv_state::failure::CheckDescription{"check-1", "not_null", "id", "model.shop.b", std::nullopt});
  report.record = TestRecordReport{state::SnapshotId{4}, {"model.shop.a"}, {"model.shop.b"}, {}, {}};
  report.dbt = {{"target_dir", "target", "default"}};
  report.target = state::TargetIdentity{"dev"}.with_kind("sqlite");
  report.warnings = {"a warning"};
  report.failures = {nuv_core::failure::ExplanationBuilder("check-1", nuv_core::failure::Category::TestFailure)
                         .check(nuv_core::failure::FailedCheck::make({"model.shop.b"}).testing("not_null", "id"))
                         .build()};
  // Both renderings come from the same report, so a new field or wording may need both golden
  // files updated.
  nuv_testing::expect_golden("state/test/failed.json", pretty(report));
  nuv_testing::expect_golden("state/test/failed.txt", plain(report));
}

TEST(TestReport, NothingToTest) {
  // The outcome and the head are left at their defaults, which stand for nothing to test and
  // nothing recorded yet.
  TestReport report;
  report.state_db = ".nuv/state.db";
  report.scope = "shop/dev";
  report.dbt = {{"target_dir", "target", "default"}};
  report.target = state::TargetIdentity{"dev"};
  EXPECT_EQ(plain(report),
            "State test\n\n"
            "scope: shop/dev\n"
            "compared with: nothing recorded yet in .nuv/state.db\n"
            "dbt: target_dir target (default)\n"
            "outcome: nothing to test: every build with tests is tested\n");
  nuv_core::json::Writer out;
  report.write_json(out);
  // An unset head and the target's unset fields are written as null, whereas parts such as the
  // execution and the record are left out altogether.
  EXPECT_EQ(out.text(),
            R"({"state_db":".nuv/state.db","scope":"shop/dev","based_on":null,"outcome":"nothing_to_test","requested":0,)"
            R"("without_checks":0,"dbt":[{"name":"target_dir","value":"target","source":"default"}],"target":{"name":"dev",)"
            R"("profile":null,"kind":null,"location":null,"location_digest":null,"database":null}})");

  report.outcome = TestOutcome::Passed;
  report.requested = 3;
  report.execution = executor::ExecutionReport{};
  // Sources are counted apart from the requested nodes, hence "3 nodes and 1 source". Without
  // sources the text shortens to "1 tested".
  report.execution->sources = {result("source.shop.raw.x", NodeExecutionStatus::Succeeded, {"t"})};
  EXPECT_NE(plain(report).find("outcome: 3 nodes and 1 source tested, all passed\n"), std::string::npos);
  report.execution->sources.clear();
  report.requested = 1;
  EXPECT_NE(plain(report).find("outcome: 1 tested, all passed\n"), std::string::npos);
}

}  // namespace
}  // namespace nuv_cli::commands::state_test
