// The streaming build step against a scripted dbt: what dbt is given, how its lines are cut and
// routed, the tail of a failure, the listeners and log events, and the events of a run that
// fails before its results.

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_sdk/contracts/run_events_summary.hpp>

#include "log_recorder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nuv_provider_dbt::executor {
namespace {

namespace fs = std::filesystem;
namespace contract = nuv_sdk::contracts::executor;
namespace run_events = nuv_sdk::contracts::run_events;
using Args = std::vector<std::string>;

// A dbt that writes its arguments to args.txt, prints out.txt to standard output and err.txt to
// standard error, copies results.json to the target's run_results.json and exits with the status
// in exit.txt, each only when the file is there.
constexpr std::string_view k_fake_dbt = R"sh(#!/bin/sh
dir="$(dirname "$0")"
: > "$dir/args.txt"
for arg in "$@"; do printf '%s\n' "$arg" >> "$dir/args.txt"; done
[ -f "$dir/out.txt" ] && cat "$dir/out.txt"
[ -f "$dir/err.txt" ] && cat "$dir/err.txt" >&2
[ -f "$dir/results.json" ] && cp "$dir/results.json" "$dir/target/run_results.json"
[ -f "$dir/exit.txt" ] && exit "$(cat "$dir/exit.txt")"
exit 0
)sh";

// The invocation id inv-s is the same here, in the results and in the log lines, so all three
// describe one run.
constexpr std::string_view k_manifest =
    R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json","invocation_id":"inv-s"},)"
    R"("nodes":{"model.p.a":{"unique_id":"model.p.a","resource_type":"model","fqn":["p","a"]}},"sources":{},"macros":{}})";

// Only tests that need dbt to have finished its run write this to results.json; without it the
// script leaves no run results.
constexpr std::string_view k_results =
    R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/run-results/v6.json","invocation_id":"inv-s",)"
    R"("generated_at":"2024-01-02T03:05:00Z"},"results":[{"unique_id":"model.p.a","status":"success","timing":[]}]})";

// The message is inserted as it stands, so a caller must escape it for JSON: a line feed is
// written \\\\n in the C++ source. Without a node the data object is empty, as for lines about the
// whole run.
std::string json_line(std::string_view name, std::string_view level, std::string_view msg, std::string_view node = "") {
  std::string data = node.empty() ? "{}" : R"({"node_info":{"unique_id":")" + std::string(node) + R"("}})";
  return R"({"data":)" + data + R"(,"info":{"name":")" + std::string(name) + R"(","level":")" + std::string(level) +
         R"(","msg":")" + std::string(msg) + R"(","invocation_id":"inv-s","ts":"2024-01-02T03:04:05.000Z"}})";
}

// Sets up a scripted dbt per test and collects what the executor tells the outside: steps, shown
// lines, run events and log messages. Tests put files beside the script to choose its behaviour,
// then compare these with the report.
class RunStep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nuv-run-step-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "target");
    write("dbt", k_fake_dbt);
    fs::permissions(dir_ / "dbt", fs::perms::owner_all);
    // The manifest has to be there before the run, because the script never writes one.
    write("target/manifest.json", k_manifest);
    // Log recording is started for each test and stopped in TearDown, before the directory is
    // removed.
    testing_support::start_recording();
  }
  void TearDown() override {
    testing_support::stop_recording();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Binary mode keeps carriage returns and line feeds as given, which the test of line endings
  // needs.
  void write(const std::string& name, std::string_view text) const { std::ofstream(dir_ / name, std::ios::binary) << text; }

  // Both listeners write to the fixture, so the executor must not outlive it. It is moved through
  // the two calls, each of which returns it with one more listener set.
  DbtExecutor dbt(DbtOutput output) {
    DbtExecutor executor(dir_ / "dbt", dir_ / "target", output);
    // Blank values stand in for settings that the environment of the test process may carry, which
    // could otherwise change the run.
    executor.env = {{"DBT_PROJECT_DIR", ""}, {"DBT_PROFILES_DIR", ""}, {"DBT_PROFILE", ""},
                    {"DBT_TARGET", ""},      {"DBT_LOG_LEVEL", ""},    {"DBT_FULL_REFRESH", ""}};
    return std::move(executor)
        .with_step_listener([this](DbtStep step) { steps_.emplace_back(step_name(step)); })
        .with_line_listener([this](events::DbtLine line) { lines_.push_back(std::move(line)); });
  }

  // By default one node is requested and no extra arguments are given. An empty node list makes
  // the request that names nothing to execute.
  static contract::ExecutionRequest request(Args engine_args = {}, std::vector<std::string> nodes = {"model.p.a"}) {
    std::vector<contract::RequestedNode> requested;
    for (std::string& id : nodes) requested.push_back({id, id});
    return contract::ExecutionRequest::make(std::move(requested), contract::ExecutionMode::Build)
        .with_engine_args(std::move(engine_args));
  }

  // The arguments dbt got after the shared ones.
  Args passed_on() const {
    std::ifstream in(dir_ / "args.txt");
    Args args;
    for (std::string arg; std::getline(in, arg);) args.push_back(arg);
    // eager is the value of --indirect-selection, the last shared argument. If it is missing, all
    // arguments are returned, so the comparison fails and shows them.
    auto eager = std::find(args.begin(), args.end(), "eager");
    return eager == args.end() ? args : Args(eager + 1, args.end());
  }

  // The part of the reported command that all runs here share. Tests append the logging arguments,
  // which come right after eager.
  std::string display() const {
    return (dir_ / "dbt").string() + " build --select fqn:p,resource_type:model --target-path " +
           (dir_ / "target").string() + " --write-json --partial-parse-file-diff --indirect-selection eager";
  }

  fs::path dir_;
  std::vector<std::string> steps_;
  std::vector<events::DbtLine> lines_;
  run_events::CollectedEvents sink_;
};

TEST_F(RunStep, CaptureKeepsTheNewestShownLinesAndStandardError) {
  std::string out;
  for (int line = 1; line <= 30; ++line) out += "line " + std::to_string(line) + "\n";
  write("out.txt", out);
  write("err.txt", "e1\ne2\n");
  auto report = dbt(DbtOutput::Capture).execute_with_events(request(), sink_);
  ASSERT_FALSE(report.has_value());
  std::string tail;
  for (int line = 14; line <= 30; ++line) tail += "line " + std::to_string(line) + "\n";
  EXPECT_EQ(nuv_sdk::error::to_string(report.error()),
            "`" + display() + " --log-format json --log-level debug` wrote no run results:\n" + tail + "e1\ne2\n");
  EXPECT_TRUE(lines_.empty()) << "captured lines reach no listener";
  // The lines are plain text, so no invocation id was ever seen and there is no run to open or
  // close.
  EXPECT_TRUE(sink_.events().empty()) << "dbt never said which run it was";
  EXPECT_EQ(steps_, std::vector<std::string>{"Run"});
}

// In Capture mode what dbt said of a failing node is kept for the report, until the next step.
TEST_F(RunStep, CaptureKeepsWhatDbtSaidOfEachFailingNode) {
  // The START line comes before the first error and so isn't kept. The third message holds an
  // escaped line feed, so it becomes two lines, with the quoted name replaced.
  write("out.txt",
        json_line("LogStartLine", "info", "1 of 1 START sql table model main.a", "model.p.a") + "\n" +
            json_line("LogModelResult", "error", "1 of 1 ERROR creating sql table model main.a", "model.p.a") + "\n" +
            json_line("RunResultError", "error", "  Database Error in model a\\n  no such table: 'raw'", "model.p.a") +
            "\n");
  // Without results the first run would count as failed and the assertion below would stop the
  // test.
  write("results.json", k_results);
  DbtExecutor captured = dbt(DbtOutput::Capture);
  // The copy is made before the run, yet it finds what the original recorded: copies of an
  // executor share one node_output. Giving each copy its own would break this.
  const DbtExecutor clone = captured;
  ASSERT_TRUE(captured.execute_with_events(request(), sink_).has_value());
  const NodeLines* said = clone.node_output->find("model.p.a");
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->lines, (Args{"1 of 1 ERROR creating sql table model main.a", "Database Error in model a",
                               "no such table: [value removed]"}));

  // The results left by the first run are stale now; only what dbt said matters here.
  write("out.txt", json_line("LogStartLine", "info", "1 of 1 START sql table model main.a", "model.p.a") + "\n");
  // This run has no error line, so an entry found afterwards could only be left over from the run
  // before.
  static_cast<void>(captured.execute_with_events(request(), sink_));
  EXPECT_EQ(clone.node_output->find("model.p.a"), nullptr) << "each step starts afresh";

  // Shown on standard error, nothing is kept.
  write("out.txt", json_line("LogModelResult", "error", "1 of 1 ERROR", "model.p.a") + "\n");
  DbtExecutor shown = dbt(DbtOutput::Stderr);
  // The line would be kept in Capture mode, as the first run showed; here the output mode alone
  // makes the difference.
  static_cast<void>(shown.execute_with_events(request(), sink_));
  EXPECT_EQ(shown.node_output->find("model.p.a"), nullptr);
}

// Lines are cut at the line feed and all carriage returns before it go too, so two\\r\\r becomes
// two. The empty line isn't passed on, the debug line is read but not shown, and the rest at the
// end of output counts as a line without its line feed.
TEST_F(RunStep, ShownLinesGoToTheListenerWithoutTheirEndings) {
  write("out.txt", "one\r\ntwo\r\r\n\n" + json_line("Info", "info", "three") + "\n" +
                       json_line("Debug", "debug", "never shown") + "\nlast without a line feed");
  write("results.json", k_results);
  auto report = dbt(DbtOutput::Stderr).execute_with_events(request(), sink_);
  ASSERT_TRUE(report.has_value()) << nuv_sdk::error::to_string(report.error());
  // A JSON line is shown as its message, with the time of day taken from its ts. Plain lines have
  // no time.
  EXPECT_EQ(lines_, (std::vector<events::DbtLine>{{"one", std::nullopt},
                                                  {"two", std::nullopt},
                                                  {"three", "03:04:05"},
                                                  {"last without a line feed", std::nullopt}}));
  EXPECT_TRUE(report->succeeded);
  EXPECT_EQ(report->command, display() + " --log-format json --log-level debug");
  // The messages come in this order: one before dbt starts, one when it has ended and one for the
  // outcome.
  EXPECT_EQ(testing_support::logged_messages(), (std::vector<std::string>{"running dbt", "dbt finished", "dbt result"}));
}

// Quiet is done by the runner, not by dbt. dbt still logs everything at debug level so that its
// events can be read, while the listener gets the error and not the info line.
TEST_F(RunStep, QuietSwitchesAndLogLevelsNeverReachDbt) {
  write("out.txt", json_line("Info", "info", "hidden when quiet") + "\n" + json_line("Error", "error", "shown") + "\n");
  write("results.json", k_results);
  auto report = dbt(DbtOutput::Stderr).execute_with_events(request({"--quiet", "-dq", "-x", "-q"}), sink_);
  ASSERT_TRUE(report.has_value()) << nuv_sdk::error::to_string(report.error());
  // -dq keeps its d, --quiet and -q vanish, and -x passes through.
  EXPECT_EQ(passed_on(), (Args{"--log-format", "json", "--log-level", "debug", "-d", "-x"}));
  EXPECT_EQ(lines_, (std::vector<events::DbtLine>{{"shown", "03:04:05", std::nullopt, events::LogLevel::Error}}));

  // The results left by the first run are stale now; only what dbt was given matters here.
  static_cast<void>(dbt(DbtOutput::Stderr).execute_with_events(request({"--log-level", "warn"}), sink_));
  // The user's warn is removed with its switch, so it can't override the debug level the runner
  // needs.
  EXPECT_EQ(passed_on(), (Args{"--log-format", "json", "--log-level", "debug"}));
}

// With a log format of the user's own, the arguments go through untouched and the output isn't
// interpreted, even though the script prints a valid JSON line here. No line reaches the listener.
TEST_F(RunStep, TheUsersLogFormatIsNotRead) {
  write("out.txt", json_line("NodeStart", "debug", "Began", "model.p.a") + "\n");
  write("results.json", k_results);
  auto report = dbt(DbtOutput::Stderr).execute_with_events(request({"--log-format", "text", "--log-level", "warn"}), sink_);
  ASSERT_TRUE(report.has_value()) << nuv_sdk::error::to_string(report.error());
  EXPECT_EQ(passed_on(), (Args{"--log-format", "text", "--log-level", "warn"}));
  EXPECT_TRUE(lines_.empty());
  const auto events = sink_.events();
  ASSERT_FALSE(events.empty());
  // Events still arrive for this run, but its start is marked as not live because none were read
  // while dbt ran.
  EXPECT_FALSE(std::get<run_events::RunStarted>(events.front().kind.value).live);
}

// One NodeStart line is enough to open the run, queue the node and start it. dbt then exits with 2
// and leaves no results, so the run must still be closed or whoever follows the events would wait
// for an end. The outcome is Unknown, and no finish is made up for the node.
TEST_F(RunStep, AFailedDbtClosesTheRunItAnnounced) {
  // The line has debug level, so it is never shown, but events are taken from it all the same.
  write("out.txt", json_line("NodeStart", "debug", "Began", "model.p.a") + "\n");
  write("exit.txt", "2");
  auto report = dbt(DbtOutput::Capture).execute_with_events(request(), sink_);
  ASSERT_FALSE(report.has_value());
  std::vector<std::string> kinds;
  for (const auto& event : sink_.events()) kinds.emplace_back(run_events::to_string(event.kind));
  EXPECT_EQ(kinds, (std::vector<std::string>{"run_started", "node_queued", "node_started", "run_finished"}));
  EXPECT_EQ(std::get<run_events::RunFinished>(sink_.events().back().kind.value).outcome, run_events::RunOutcome::Unknown);
}

// The step and the first log message come before the attempt to start, so both are there. Nothing
// follows them: no finished message and no events, since no dbt ever named its run.
TEST_F(RunStep, DbtThatCannotStart) {
  DbtExecutor missing = dbt(DbtOutput::Capture);
  missing.program = "/nonexistent/dbt";
  auto report = missing.execute_with_events(request(), sink_);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(nuv_sdk::error::to_string(report.error()), "couldn't start `/nonexistent/dbt`: No such file or directory");
  EXPECT_EQ(steps_, std::vector<std::string>{"Run"});
  EXPECT_EQ(testing_support::logged_messages(), std::vector<std::string>{"running dbt"});
  EXPECT_TRUE(sink_.events().empty());
}

// An empty request is refused before the step is announced or anything is logged, unlike a program
// that can't start.
TEST_F(RunStep, NothingToExecuteStartsNothing) {
  auto report = dbt(DbtOutput::Capture).execute_with_events(request({}, {}), sink_);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(nuv_sdk::error::to_string(report.error()), "nothing to execute: the request names no nodes");
  EXPECT_TRUE(steps_.empty());
  EXPECT_TRUE(testing_support::logged_messages().empty());
  // The script creates args.txt before anything else, so its absence shows that dbt was never
  // started.
  EXPECT_FALSE(fs::exists(dir_ / "args.txt"));
  EXPECT_TRUE(sink_.events().empty());
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
