// A build step's report from its run results: fresh results only, node statuses from their own
// results, checks credited through the run's own manifest, sources and test steps judged by their
// checks, what ran unasked, and when the step succeeded.

#include <nuv_provider_dbt/executor/executor.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nuv_provider_dbt::executor {
namespace {

namespace fs = std::filesystem;
namespace contract = nuv_sdk::contracts::executor;
using contract::ExecutionMode;
using contract::NodeExecution;
using contract::NodeExecutionStatus;
using nuv_core::state::Timestamp;
using Ids = std::vector<std::string>;

// Builds one member of the manifest's `nodes` object, with no comma after it, so the caller joins
// members. `covers` goes in as raw JSON, so it must be a whole array with its brackets and quotes;
// the doubled braces come out of fmt as single ones.
std::string test_node(std::string_view id, std::string_view covers) {
  return fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"test","fqn":["p","{0}"],"depends_on":{{"nodes":{1}}}}})",
                     id, covers);
}

// Models a, b and c, source s; test.t_a covers a, test.t_ab a and b, test.t_gone b (it never
// has a result), test.t_src the source; the unit test covers a.
std::string manifest_text(std::string_view invocation) {
  // The models carry their own trailing commas and the tests are joined by hand, so the last entry
  // must stay without one or the manifest isn't valid JSON. test.t_ab names model.p.a twice on
  // purpose: the report has to list the check once for that model.
  const std::string nodes = R"("model.p.a":{"unique_id":"model.p.a","resource_type":"model","fqn":["p","a"]},)"
                            R"("model.p.b":{"unique_id":"model.p.b","resource_type":"model","fqn":["p","b"]},)"
                            R"("model.p.c":{"unique_id":"model.p.c","resource_type":"model","fqn":["p","c"]},)" +
                            test_node("test.t_a", R"(["model.p.a"])") + "," +
                            test_node("test.t_ab", R"(["model.p.a","model.p.b","model.p.a"])") + "," +
                            test_node("test.t_gone", R"(["model.p.b"])") + "," +
                            test_node("test.t_src", R"(["source.p.raw.s"])");
  // Only the invocation id varies. A test passes "inv-run", the id results_text always writes, for
  // the manifest of the same run, and another id for a foreign one.
  return fmt::format(
      R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json","invocation_id":"{}"}},)"
      R"("nodes":{{{}}},"sources":{{"source.p.raw.s":{{"unique_id":"source.p.raw.s","resource_type":"source","fqn":["p","raw","s"]}}}},)"
      R"("macros":{{}},"unit_tests":{{"unit_test.p.a.u":{{"unique_id":"unit_test.p.a.u","depends_on":{{"nodes":["model.p.a"]}}}}}}}})",
      invocation, nodes);
}

// One entry of the results list. Without `completed` the timing list is empty, and a built node is
// then expected to have no finish time.
std::string result(std::string_view id, std::string_view status, std::string_view completed = "") {
  const std::string timing =
      completed.empty() ? "[]"
                        : fmt::format(R"([{{"name":"execute","started_at":"2026-03-01T10:00:00Z","completed_at":"{}"}}])",
                                      completed);
  return fmt::format(R"({{"unique_id":"{}","status":"{}","timing":{}}})", id, status, timing);
}

// The build of a, b and c with the source's tests, and what dbt ran besides.
const std::vector<std::string> k_build_results = {
    result("operation.p.hook", "success"),
    result("model.p.a", "success", "2026-03-01T10:01:00Z"),
    result("test.t_a", "pass"),
    result("test.t_ab", "fail"),
    result("unit_test.p.a.u", "skipped"),
    result("model.p.b", "warn", "2026-03-01T10:02:00Z"),
    result("test.foreign", "error"),
    result("model.p.extra", "success"),
    result("seed.p.skipped", "skipped"),
};

// The results file of invocation "inv-run". With `generated` false both the generation time and
// the start time are left out, so the reader has to do without either.
std::string results_text(const std::vector<std::string>& results, bool generated = true) {
  std::string joined;
  // The comma goes before each entry but the first, which is told by `joined` still being empty.
  for (const std::string& each : results) joined += (joined.empty() ? "" : ",") + each;
  return fmt::format(
      R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/run-results/v6.json","invocation_id":"inv-run"{}}},"results":[{}]}})",
      generated ? R"(,"generated_at":"2026-03-01T10:05:00Z","invocation_started_at":"2026-03-01T09:59:00Z")" : "", joined);
}

// Builds an expected entry, which the tests compare whole, so a check credited by mistake fails a
// test as surely as a missing one. The three lists share one type and come in the order failed,
// skipped, passed; swapping two of them still compiles.
NodeExecution execution(std::string id, NodeExecutionStatus status, std::optional<std::string> completed,
                        std::optional<std::string> message, Ids failed = {}, Ids skipped = {}, Ids passed = {}) {
  NodeExecution made;
  made.unique_id = std::move(id);
  made.status = status;
  // Without a time the field stays unset, which is what the tests expect of a node that never ran
  // or has no timing.
  if (completed) made.finished_at = *Timestamp::parse(*completed);
  made.message = std::move(message);
  made.checks_failed = std::move(failed);
  made.checks_skipped = std::move(skipped);
  made.checks_passed = std::move(passed);
  return made;
}

// Each test writes dbt's manifest and run results into a target directory of its own with write(),
// then has read() turn them into a report through step_result. Tests that need reused nodes fill
// `tested_` before they call read().
class StepResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart when several run at once on one machine.
    dir_ = fs::temp_directory_path() / ("nuv-step-result-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a directory left by an earlier run could still be there
    // with its old results. Removing a path that doesn't exist is no error.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "target");
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing, so
    // cleaning up can't fail a test.
    fs::remove_all(dir_, ignored);
  }

  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before read() opens them. A second call in the same test replaces both.
  void write(std::string_view manifest_invocation, const std::string& results) {
    std::ofstream(dir_ / "target/manifest.json") << manifest_text(manifest_invocation);
    std::ofstream(dir_ / "target/run_results.json") << results;
  }

  // `succeeded` is how dbt itself ended, not the report's verdict. `previous` is the invocation id
  // found before the step, by which old results are told from new ones; left out, there were none
  // to compare with.
  std::expected<StepResult, ProviderError> read(ExecutionMode mode, Ids nodes, Ids sources, bool succeeded = true,
                                                std::optional<std::string> previous = std::nullopt,
                                                std::string_view tail = "") {
    DbtExecutor dbt("dbt", dir_ / "target", DbtOutput::Capture);
    std::vector<contract::RequestedNode> requested;
    for (std::string& id : nodes) requested.push_back({id, id});
    std::vector<contract::RequestedSource> requested_sources;
    for (std::string& id : sources) requested_sources.push_back({id, ""});
    auto request = contract::ExecutionRequest::make(std::move(requested), mode).with_sources(std::move(requested_sources));
    // The reused nodes are kept apart from the requested ones: they are to be tested but not
    // built, and the report answers for them in a list of its own.
    for (const std::string& id : tested_) request.tested.push_back({id, id});
    StepCommand command;
    // The path comes from the executor itself, so it follows the target directory given above.
    command.run_results_path = dbt.artifact("run_results.json");
    command.previous_invocation_id = std::move(previous);
    // The command text is fixed because the tests find it again word for word, in the error
    // messages and in the report.
    return dbt.step_result(request, command, "dbt build --select x", succeeded, tail);
  }

  fs::path dir_;
  Ids tested_;  // the request's nodes tested on the builds they have
};

TEST_F(StepResultTest, StaleOrMissingResultsFailWithTheTail) {
  struct Case {
    std::string_view name;
    // Without a value no results file is written at all.
    std::optional<std::string> results;
    std::optional<std::string> previous;
    std::string tail;
    std::string error;
  };
  // All three cases give the same complaint; just its ending depends on the tail. In the first the
  // file's id equals the previous one, so dbt left an old file in place. The blank tail " \n "
  // counts as no output, so the message points to the output above instead.
  const Case cases[] = {
      {"the same invocation as before", results_text(k_build_results), "inv-run", "  boom\n",
       "`dbt build --select x` wrote no run results:\n  boom\n"},
      {"no file", std::nullopt, std::nullopt, " \n ", "`dbt build --select x` wrote no run results; see dbt's output above"},
      {"no invocation id", R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/run-results/v6.json"},"results":[]})",
       std::nullopt, "", "`dbt build --select x` wrote no run results; see dbt's output above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory: without this the "no file" case would find the results of the
    // case before it.
    fs::remove(dir_ / "target/run_results.json");
    // The manifest is present and matches, so the error can only come from the results.
    std::ofstream(dir_ / "target/manifest.json") << manifest_text("inv-run");
    if (c.results) std::ofstream(dir_ / "target/run_results.json") << *c.results;
    // dbt is said to have succeeded, which shows that its word doesn't stand in for fresh results.
    auto made = read(ExecutionMode::Build, {"model.p.a"}, {}, true, c.previous, c.tail);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(nuv_sdk::error::to_string(made.error()), c.error);
  }
}

// The previous id "older" differs from "inv-run", so the results count as fresh. model.p.b ends in
// "warn" and still succeeds, and test.t_gone, which covers it without a result, counts as skipped.
// test.foreign isn't in the manifest, so its failure is charged to each requested node that was
// built and to the source; model.p.c, which has no result, gets no checks.
TEST_F(StepResultTest, BuildCreditsChecksThroughTheRunsManifest) {
  write("inv-run", results_text(k_build_results));
  auto made = read(ExecutionMode::Build, {"model.p.a", "model.p.b", "model.p.c"}, {"source.p.raw.s"}, true, "older");
  ASSERT_TRUE(made.has_value()) << nuv_sdk::error::to_string(made.error());
  const contract::ExecutionReport& report = made->report;
  EXPECT_EQ(report.nodes, (std::vector<NodeExecution>{
                              execution("model.p.a", NodeExecutionStatus::Succeeded, "2026-03-01T10:01:00Z", "success",
                                        {"test.t_ab", "test.foreign"}, {"unit_test.p.a.u"}, {"test.t_a"}),
                              execution("model.p.b", NodeExecutionStatus::Succeeded, "2026-03-01T10:02:00Z", "warn",
                                        {"test.t_ab", "test.foreign"}, {"test.t_gone"}),
                              execution("model.p.c", NodeExecutionStatus::NotRun, std::nullopt, "dbt didn't run it"),
                          }));
  // The source failed by the check no manifest entry ties to a node, and its own test never ran.
  EXPECT_EQ(report.sources, (std::vector<NodeExecution>{execution("source.p.raw.s", NodeExecutionStatus::Failed,
                                                                  "2026-03-01T10:05:00Z", std::nullopt, {"test.foreign"},
                                                                  {"test.t_src"})}));
  // Each failed check is listed once, though test.t_ab is charged to two nodes and test.foreign to
  // two nodes and the source. The skipped unit test isn't a failure.
  EXPECT_EQ(report.checks_failed, (Ids{"test.t_ab", "test.foreign"}));
  // The hook, the skipped seed and the tests stay out of the list: it names what dbt built without
  // being asked.
  EXPECT_EQ(report.unrequested, Ids{"model.p.extra"});
  EXPECT_EQ(report.invocation_id, "inv-run");
  EXPECT_EQ(report.started_at, *Timestamp::parse("2026-03-01T09:59:00Z"));
  EXPECT_EQ(report.generated_at, *Timestamp::parse("2026-03-01T10:05:00Z"));
  EXPECT_EQ(report.command, "dbt build --select x");
  // dbt's own success was passed in as true, so this comes from the failed checks and the node
  // that didn't run.
  EXPECT_FALSE(report.succeeded);
  // The raw results are handed on in full, all nine, with those the report has no place for.
  EXPECT_EQ(made->results.results.size(), k_build_results.size());
}

// test.t_ab and test.t_gone cover model.p.b, but a run executes no tests, so they aren't reported
// as skipped. A source has nothing to run in this mode and is NotRun with a message and no finish
// time.
TEST_F(StepResultTest, RunModeSkipsNoChecksAndRunsNoSources) {
  write("inv-run", results_text({result("model.p.b", "success")}));
  auto made = read(ExecutionMode::Run, {"model.p.b"}, {"source.p.raw.s"});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->report.nodes,
            std::vector<NodeExecution>{execution("model.p.b", NodeExecutionStatus::Succeeded, std::nullopt, "success")});
  EXPECT_EQ(made->report.sources, std::vector<NodeExecution>{execution(
                                      "source.p.raw.s", NodeExecutionStatus::NotRun, std::nullopt, "no checks run without tests")});
  EXPECT_FALSE(made->report.succeeded) << "a source that ran no checks isn't a success";
}

// The manifest's id isn't that of the results, so its coverage isn't used: test.t_a passed but is
// credited to nobody. The failure of test.t_ab can't be tied to a node either, so it is held
// against model.p.a, which was built, and no check is called skipped.
TEST_F(StepResultTest, AForeignManifestCreditsNothing) {
  write("inv-other", results_text({result("model.p.a", "success"), result("test.t_a", "pass"), result("test.t_ab", "fail")}));
  auto made = read(ExecutionMode::Build, {"model.p.a", "model.p.b"}, {});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->report.nodes, (std::vector<NodeExecution>{
                                    execution("model.p.a", NodeExecutionStatus::Succeeded, std::nullopt, "success",
                                              {"test.t_ab"}),
                                    execution("model.p.b", NodeExecutionStatus::NotRun, std::nullopt, "dbt didn't run it"),
                                }));
}

// A test step builds nothing, so the nodes have no results of their own. One covering check
// without a result is enough to keep model.p.a from succeeding, though two others passed, and a
// node without checks is NotRun too. The finish time is the 10:05 at which the results were
// generated.
TEST_F(StepResultTest, TestStepJudgesNodesByTheirChecks) {
  write("inv-run", results_text({result("test.t_a", "pass"), result("unit_test.p.a.u", "pass")}));
  auto made = read(ExecutionMode::Test, {"model.p.a", "model.p.c"}, {"source.p.raw.s"});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->report.nodes,
            (std::vector<NodeExecution>{
                // test.t_ab covers it but has no result: it didn't run.
                execution("model.p.a", NodeExecutionStatus::NotRun, "2026-03-01T10:05:00Z", std::nullopt, {},
                          {"test.t_ab"}, {"test.t_a", "unit_test.p.a.u"}),
                execution("model.p.c", NodeExecutionStatus::NotRun, "2026-03-01T10:05:00Z", "no checks ran on it"),
            }));
  EXPECT_EQ(made->report.sources, std::vector<NodeExecution>{execution("source.p.raw.s", NodeExecutionStatus::NotRun,
                                                                       "2026-03-01T10:05:00Z", std::nullopt, {},
                                                                       {"test.t_src"})});
  EXPECT_TRUE(made->report.unrequested.empty());
}

// Nodes whose tests ran on the builds they have are judged by their checks alone, as sources are;
// a check that didn't run (a unit test, which only a build of the model runs) leaves it untested.
TEST_F(StepResultTest, ReusedNodesAreJudgedByTheirChecks) {
  write("inv-run", results_text({result("model.p.c", "success"), result("test.t_a", "fail"), result("test.t_ab", "pass"),
                                 result("test.t_gone", "pass")}));
  // Not in alphabetical order on purpose: the report keeps the order of the request.
  tested_ = {"model.p.b", "model.p.a"};
  auto made = read(ExecutionMode::Build, {"model.p.c"}, {});
  ASSERT_TRUE(made.has_value());
  // The failure of test.t_a isn't held against model.p.c, because this manifest belongs to the run
  // and ties the test to model.p.a.
  EXPECT_EQ(made->report.nodes,
            std::vector<NodeExecution>{execution("model.p.c", NodeExecutionStatus::Succeeded, std::nullopt, "success")});
  // Both tests of model.p.b passed, so it succeeds. For model.p.a one failed check outweighs the
  // passed test.t_ab, and the unit test without a result is listed as skipped.
  EXPECT_EQ(made->report.tested,
            (std::vector<NodeExecution>{
                execution("model.p.b", NodeExecutionStatus::Succeeded, "2026-03-01T10:05:00Z", std::nullopt, {}, {},
                          {"test.t_ab", "test.t_gone"}),
                execution("model.p.a", NodeExecutionStatus::Failed, "2026-03-01T10:05:00Z", std::nullopt, {"test.t_a"},
                          {"unit_test.p.a.u"}, {"test.t_ab"}),
            }));
  EXPECT_EQ(made->report.checks_failed, Ids{"test.t_a"});
  EXPECT_TRUE(made->report.unrequested.empty()) << "tests aren't nodes dbt built unasked";
  EXPECT_FALSE(made->report.succeeded);

  // `tested_` is still filled here, so the empty list comes from the mode and not from an empty
  // request.
  write("inv-run", results_text({result("model.p.c", "success")}));
  EXPECT_TRUE(read(ExecutionMode::Run, {"model.p.c"}, {})->report.tested.empty()) << "a run tests nothing";
}

// The id is a requested node here, so its failing result isn't collected as a failed check.
// Nothing in the manifest covers it, so it is judged like a node without checks.
TEST_F(StepResultTest, ATestRequestedAsANodeIsNoCheck) {
  write("inv-run", results_text({result("test.t_a", "fail")}));
  auto made = read(ExecutionMode::Test, {"test.t_a"}, {});
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->report.checks_failed.empty());
  EXPECT_EQ(made->report.nodes, std::vector<NodeExecution>{execution("test.t_a", NodeExecutionStatus::NotRun,
                                                                     "2026-03-01T10:05:00Z", "no checks ran on it")});
}

// The results are the same in both calls; just dbt's own outcome changes, and it alone turns the
// report to a failure.
TEST_F(StepResultTest, SuccessNeedsDbtsSuccessToo) {
  write("inv-run", results_text({result("model.p.c", "success")}));
  EXPECT_TRUE(read(ExecutionMode::Run, {"model.p.c"}, {}, true)->report.succeeded);
  EXPECT_FALSE(read(ExecutionMode::Run, {"model.p.c"}, {}, false)->report.succeeded);
}

TEST_F(StepResultTest, WithoutGeneratedAtTheTimeOfReading) {
  write("inv-run", results_text({result("test.t_src", "pass")}, false));
  // Taken before reading, so that together with the time after it the fallback is held between two
  // bounds. The bounds are inclusive because a coarse clock may give the same time twice.
  const Timestamp before = Timestamp::now();
  auto made = read(ExecutionMode::Test, {}, {"source.p.raw.s"});
  ASSERT_TRUE(made.has_value());
  EXPECT_GE(made->report.generated_at, before);
  EXPECT_LE(made->report.generated_at, Timestamp::now());
  EXPECT_EQ(made->report.started_at, std::nullopt);
  // The time of reading fills in for the report only: the source still succeeds by its check, but
  // gets no finish time.
  EXPECT_EQ(made->report.sources, std::vector<NodeExecution>{execution("source.p.raw.s", NodeExecutionStatus::Succeeded,
                                                                       std::nullopt, std::nullopt, {}, {},
                                                                       {"test.t_src"})});
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
