/*
 * Checks how execution requests, node results and reports are assembled by chained builders, and
 * how they are named as text. The central rule is that attaching source results to a report can
 * turn success into failure but never the reverse. The remaining tests show that a builder
 * replaces its own field and leaves the others alone.
 */
#include <nuv_sdk/contracts/executor.hpp>

#include <gtest/gtest.h>

namespace nuv_sdk::contracts::executor {
namespace {

NodeExecution result_of(std::string id, NodeExecutionStatus status) {
  NodeExecution result;
  result.unique_id = std::move(id);
  result.status = status;
  return result;
}

ExecutionReport report_with(bool succeeded) {
  ExecutionReport report;
  report.succeeded = succeeded;
  return report;
}

TEST(ExecutionReportWithSources, OnlyAFailedSourceTurnsTheReportFailed) {
  struct SourcesCase {
    std::string_view name;
    bool before;
    std::vector<NodeExecution> sources;
    bool after;
  };
  // The outcome is the earlier flag combined with every source having succeeded. In "one failed",
  // true with Succeeded and Failed gives false; NotRun counts against the report just as Failed
  // does. An empty list changes nothing in either direction.
  const SourcesCase cases[] = {
      {"no sources keep success", true, {}, true},
      {"no sources keep failure", false, {}, false},
      {"all succeeded", true, {result_of("source.a", NodeExecutionStatus::Succeeded)}, true},
      {"one failed",
       true,
       {result_of("source.a", NodeExecutionStatus::Succeeded), result_of("source.b", NodeExecutionStatus::Failed)},
       false},
      {"one not run", true, {result_of("source.a", NodeExecutionStatus::NotRun)}, false},
      {"a failed report stays failed", false, {result_of("source.a", NodeExecutionStatus::Succeeded)}, false},
  };
  for (const SourcesCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so its sources are copied into the report and are still there to compare
    // against below.
    ExecutionReport report = report_with(c.before).with_sources(c.sources);
    EXPECT_EQ(report.succeeded, c.after);
    // The sources are recorded whatever the outcome, including those that turned the report
    // failed.
    EXPECT_EQ(report.sources, c.sources);
  }
}

TEST(ExecutionBuilders, ReplaceTheirField) {
  ExecutionRequest request = ExecutionRequest::make({}, ExecutionMode::Test)
                                 .with_engine_args({"--threads", "4"})
                                 .with_sources({{"source.shop.raw", "raw.orders"}});
  EXPECT_TRUE(request.nodes.empty());
  EXPECT_EQ(request.mode, ExecutionMode::Test);
  // Nothing in the chain sets a scope, and make leaves it empty.
  EXPECT_EQ(request.scope, std::nullopt);
  EXPECT_EQ(request.engine_args, (std::vector<std::string>{"--threads", "4"}));
  // An empty list replaces the earlier arguments; if the builder appended, "--threads" and "4"
  // would still be there. The sources set earlier must survive this call.
  request = std::move(request).with_engine_args({});
  EXPECT_TRUE(request.engine_args.empty());
  ASSERT_EQ(request.sources.size(), 1u);

  // Failed, passed and skipped checks go into three separate lists, so each gets different names
  // here to expose a mix-up between them.
  NodeExecution node = result_of("model.a", NodeExecutionStatus::Failed)
                           .with_checks_failed({"t1"})
                           .with_checks_passed({"t2", "t3"})
                           .with_checks_skipped({"t4"});
  EXPECT_EQ(node.checks_failed, std::vector<std::string>{"t1"});
  EXPECT_EQ(node.checks_passed, (std::vector<std::string>{"t2", "t3"}));
  EXPECT_EQ(node.checks_skipped, std::vector<std::string>{"t4"});

  EXPECT_EQ(report_with(true).with_unrequested({"model.z"}).unrequested, std::vector<std::string>{"model.z"});
}

TEST(ExecutionText, NamesStatusesAndModes) {
  EXPECT_EQ(to_string(NodeExecutionStatus::Succeeded), "succeeded");
  EXPECT_EQ(to_string(NodeExecutionStatus::Failed), "failed");
  // The text form uses an underscore, not a space.
  EXPECT_EQ(to_string(NodeExecutionStatus::NotRun), "not_run");
  EXPECT_EQ(to_string(ExecutionMode::Build), "build");
  EXPECT_EQ(to_string(ExecutionMode::Run), "run");
  EXPECT_EQ(to_string(ExecutionMode::Test), "test");
}

}  // namespace
}  // namespace nuv_sdk::contracts::executor
