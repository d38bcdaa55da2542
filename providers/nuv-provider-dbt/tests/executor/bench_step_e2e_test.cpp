// The build step end to end: dbt_bench's `step` on a copy of the example project, built once with
// the stand-in dbt first on PATH, which records every call it gets.

#include <nuv_sdk/contracts/run_events.hpp>

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace run_events = nuv_sdk::contracts::run_events;
using nuv_core::json::Value;
using nuv_testing::Outcome;

// The order matters: the report, the queued events and dbt's results are all compared with it.
// Index 2 must stay fct_orders, because the failing test is expected on that entry.
const std::vector<std::string> k_four = {"model.shop.stg_orders", "model.shop.stg_payments", "model.shop.fct_orders",
                                         "seed.shop.country_codes"};

// Puts one space between words and adds no shell quoting, so the result fits both a node list on a
// command line and substring checks on a recorded call.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Empty lines are dropped, so the JSON readers below get only lines that hold something.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(nuv_testing::read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A missing or non-string field becomes a visible placeholder, so a comparison fails with readable
// text instead of reading through a null pointer.
std::string text_of(const Value* value) {
  return value != nullptr && value->as_string() != nullptr ? *value->as_string() : "(absent)";
}

// An absent field, a non-array and an empty array all give an empty list. An item that isn't a
// string keeps its place as the placeholder of text_of.
std::vector<std::string> strings_of(const Value* value) {
  std::vector<std::string> texts;
  if (value == nullptr || value->as_array() == nullptr) return texts;
  for (const Value& item : *value->as_array()) texts.push_back(text_of(&item));
  return texts;
}

class StepE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    if (!fs::exists(dbt_bench_)) GTEST_SKIP() << "no dbt_bench at " << dbt_bench_;
    use_shop();
    // Later tests rely on what this build leaves: one inserts into the fct_orders table, another
    // reads work/target/manifest.json without running a step first.
    ASSERT_EQ(run("dbt build --quiet").status, 0);
    calls_ = dir_ / "calls.jsonl";
    events_ = dir_ / "events.jsonl";
  }

  // `dbt_bench [global] step {args}` with the calls recorded and the events written.
  Outcome step(const std::string& args, const std::string& env = "", const std::string& global = "") {
    // `args` comes last so that a test can end it with `--` and options meant for dbt; anything
    // placed after it would be passed through too. `global` holds the options that belong before
    // the word `step`.
    return run("$DBT_BENCH " + global + " step --events " + events_.string() + " " + args,
               "STANDIN_DBT_CALLS='" + calls_.string() + "' " + env);
  }

  // The argument lists dbt was called with.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> argvs;
    for (const std::string& line : lines_of(calls_)) {
      auto call = nuv_core::json::parse(line);
      // EXPECT rather than ASSERT, since gtest's ASSERT macros return nothing and can't be used in
      // a function that returns a value. A bad line is reported and left out of the result.
      EXPECT_TRUE(call.has_value()) << line;
      if (call) argvs.push_back(strings_of(call->find("argv")));
    }
    return argvs;
  }

  // Keeps the order of the file, which the tests use as the order in which events were sent.
  std::vector<run_events::RunEvent> events() const {
    std::vector<run_events::RunEvent> read;
    for (const std::string& line : lines_of(events_)) {
      auto event = run_events::read_run_event(line);
      EXPECT_TRUE(event.has_value()) << line;
      if (event) read.push_back(std::move(*event));
    }
    return read;
  }

  static std::vector<std::string> kinds(const std::vector<run_events::RunEvent>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) names.emplace_back(run_events::to_string(event.kind));
    return names;
  }

  fs::path calls_;
  // Written by the bench through `--events`, with one event per line.
  fs::path events_;
};

// Null means the event is of another kind, so a call serves as both test and access. The pointer
// leads into `event`, which must outlive it; the tests therefore keep the list from events() in a
// variable.
template <class Kind>
const Kind* as(const run_events::RunEvent& event) {
  return std::get_if<Kind>(&event.kind.value);
}

TEST_F(StepE2e, BuildsExactlyTheRequestAndStreamsItsEvents) {
  // STANDIN_DBT_FAIL names the one test that is to fail, without the hash that ends its full id.
  const Outcome outcome = step("--mode build --node " + joined(k_four), "STANDIN_DBT_FAIL=not_null_fct_orders_order_id");
  // A failed check leaves the exit status at 0. The failure shows in the report's `succeeded` and
  // in the outcome of run_finished, both checked below.
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // An exact match, so any further line on standard error fails the test.
  EXPECT_EQ(outcome.err, "step Run\n");

  // One call, exact selectors only, the absolute target path, JSON at debug level.
  const auto argvs = calls();
  ASSERT_EQ(argvs.size(), 1u);
  const std::vector<std::string>& argv = argvs[0];
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "build");
  EXPECT_EQ(argv[1], "--select");
  // Walks over the selectors, which run from the third word to the first word that begins with
  // `--`. Afterwards `at` marks where the other options start.
  std::size_t at = 2;
  for (; at < argv.size() && !argv[at].starts_with("--"); ++at) {
    SCOPED_TRACE(argv[at]);
    EXPECT_TRUE(argv[at].starts_with("fqn:") || argv[at].starts_with("path:"));
    // In dbt a comma intersects, so `fqn:shop.staging.stg_orders,resource_type:model` can't also
    // pick a node of another type that the first part matches.
    EXPECT_NE(argv[at].find(",resource_type:"), std::string::npos);
    // In dbt's selector syntax these characters are wildcards, graph operators or the space that
    // joins selectors. Any of them could pull in nodes that weren't requested.
    EXPECT_EQ(argv[at].find_first_of("*?+@ "), std::string::npos);
  }
  // With no selector at all the loop would check nothing, so that case has to fail here.
  EXPECT_GT(at, 2u);
  const std::string rest = joined(std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(at), argv.end()));
  EXPECT_NE(rest.find("--target-path " + (dir_ / "work/target").string()), std::string::npos) << rest;
  // The log options close the command line when the user passes none of their own; the event
  // stream is read from this JSON log.
  EXPECT_TRUE(rest.ends_with("--log-format json --log-level debug")) << rest;

  // dbt built those four and nothing else but their tests and the hooks.
  auto results = nuv_core::json::parse(nuv_testing::read_file(dir_ / "work/target/run_results.json"));
  ASSERT_TRUE(results.has_value());
  std::vector<std::string> built;
  std::vector<std::string> tests;
  for (const Value& result : *results->find("results")->as_array()) {
    const std::string id = text_of(result.find("unique_id"));
    // The prefix of the id tells the type: tests are kept apart for the comparison with the check
    // events, and hooks (`operation.`) are left out of both lists.
    if (id.starts_with("test.")) {
      tests.push_back(id);
    } else if (!id.starts_with("operation.")) {
      built.push_back(id);
    }
  }
  // Compares order as well as content, so an extra, missing or moved node fails.
  EXPECT_EQ(built, k_four);

  // The report: the four in request order, all built, the failed test on fct_orders.
  auto report = nuv_core::json::parse(outcome.out);
  ASSERT_TRUE(report.has_value()) << outcome.out;
  const std::string failed_test = "test.shop.not_null_fct_orders_order_id.9cac6cab72";
  const auto* nodes = report->find("nodes")->as_array();
  ASSERT_EQ(nodes->size(), 4u);
  for (std::size_t index = 0; index < 4; ++index) {
    SCOPED_TRACE(k_four[index]);
    EXPECT_EQ(text_of((*nodes)[index].find("node")), k_four[index]);
    // fct_orders counts as a success too: a node's status says whether it was built, and its
    // failed test is listed apart in `checks_failed`.
    EXPECT_EQ(text_of((*nodes)[index].find("status")), "success");
    const std::vector<std::string> failed = strings_of((*nodes)[index].find("checks_failed"));
    // Only index 2, fct_orders, lists a failed check; the other three must have an empty list.
    EXPECT_EQ(failed, index == 2 ? std::vector<std::string>{failed_test} : std::vector<std::string>{});
  }
  EXPECT_EQ(strings_of(report->find("checks_failed")), std::vector<std::string>{failed_test});
  // One failed check is enough to make the whole run unsuccessful, even though all four nodes were
  // built.
  EXPECT_EQ(report->find("succeeded")->as_bool(), std::optional<bool>(false));
  // dbt's own invocation id is the run id in both the report and every event, which ties the three
  // records together.
  const std::string run_id = text_of(results->find("metadata")->find("invocation_id"));
  EXPECT_EQ(text_of(report->find("run_id")), run_id);
  EXPECT_TRUE(text_of(report->find("command")).starts_with("dbt build --select "));

  // The events, as dbt ran.
  const auto read = events();
  // At least run_started, four node_queued and run_finished: 1 + 4 + 1 = 6. This also keeps the
  // indexes 1 to 4 below in range.
  ASSERT_GE(read.size(), 6u);
  const auto* started = as<run_events::RunStarted>(read[0]);
  ASSERT_NE(started, nullptr);
  // Live means the events were sent while dbt ran. With a log format chosen by the user this is
  // false, as a later test shows.
  EXPECT_TRUE(started->live);
  EXPECT_EQ(started->nodes, k_four);
  for (std::size_t index = 0; index < 4; ++index) {
    const auto* queued = as<run_events::NodeQueued>(read[1 + index]);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->node, k_four[index]);
  }
  std::map<std::string, std::pair<std::size_t, std::size_t>> node_order;  // started, finished positions
  std::vector<std::string> checks;
  for (std::size_t index = 0; index < read.size(); ++index) {
    const run_events::RunEvent& event = read[index];
    EXPECT_EQ(event.run_id, run_id);
    EXPECT_EQ(event.schema_version, (nuv_core::SchemaVersion{1, 2}));
    if (index > 0) {
      EXPECT_LE(read[index - 1].at, event.at) << "times never go back";
    }
    // Positions count from 1, because the 0 that a new map entry starts with must mean that the
    // event never came.
    if (const auto* node = as<run_events::NodeStarted>(event)) node_order[node->node].first = index + 1;
    if (const auto* node = as<run_events::NodeFinished>(event)) {
      node_order[node->node].second = index + 1;
      EXPECT_EQ(node->stats.status, run_events::NodeRunStatus::Success);
    }
    if (const auto* check = as<run_events::CheckFinished>(event)) {
      checks.push_back(check->check);
      if (check->check == failed_test) {
        EXPECT_EQ(check->status, run_events::CheckStatus::Failed);
        EXPECT_EQ(check->failures, std::optional<std::uint64_t>(1));
        EXPECT_TRUE(check->error.has_value());
        // The check names the node it covers, which is how the failure is put down to fct_orders.
        EXPECT_EQ(check->covers, std::vector<std::string>{"model.shop.fct_orders"});
      } else {
        EXPECT_EQ(check->status, run_events::CheckStatus::Passed) << check->check;
      }
    }
  }
  for (const std::string& node : k_four) {
    SCOPED_TRACE(node);
    // Looking up a node that had no events adds an entry of zeros, so it fails here as never
    // started.
    EXPECT_GT(node_order[node].first, 0u);
    EXPECT_GT(node_order[node].second, node_order[node].first);
  }
  // Also compares order: check events must come in the order in which dbt's results list the
  // tests.
  EXPECT_EQ(checks, tests) << "one check_finished per test result";
  const auto* finished = as<run_events::RunFinished>(read.back());
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->outcome, run_events::RunOutcome::Failed);
}

// Run mode must build nodes without testing them. A mix of models and seeds goes through `dbt
// build`, which would run tests, so the test types are excluded; seeds alone go through `dbt
// seed`, which needs no exclusion.
TEST_F(StepE2e, RunModeChoosesTheCommandWord) {
  struct Case {
    std::string nodes;
    std::string head;  // the call's words before its first selector
    std::string exclusions;
  };
  const Case cases[] = {
      {"model.shop.stg_orders model.shop.stg_payments seed.shop.country_codes", "build --select",
       "--exclude-resource-type test --exclude-resource-type unit_test"},
      {"seed.shop.country_codes", "seed --select", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes);
    // Removes the calls of the case before, so that the size check below counts this case's call
    // alone.
    fs::remove(calls_);
    const Outcome outcome = step("--mode run --node " + c.nodes);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto argvs = calls();
    ASSERT_EQ(argvs.size(), 1u);
    const std::string call = joined(argvs[0]);
    EXPECT_TRUE(call.starts_with(c.head + " ")) << call;
    // Checks both directions: the option must be there when the case lists exclusions and absent
    // when it lists none.
    EXPECT_EQ(call.find("--exclude-resource-type") != std::string::npos, !c.exclusions.empty()) << call;
    if (!c.exclusions.empty()) {
      EXPECT_NE(call.find(c.exclusions), std::string::npos) << call;
    }
  }
}

TEST_F(StepE2e, RefusesSelectionPassedThroughBeforeDbtStarts) {
  // `a` is taken as the value of `--select`, which leaves `b` as a stray word; the message
  // therefore names `--select` and `b`.
  const Outcome outcome = step("--mode build --node model.shop.stg_orders -- --select a b");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  // The whole text is pinned, including the list of options that may pass. A change to that list
  // has to be made here as well.
  EXPECT_EQ(outcome.err,
            "can't pass --select, b to dbt: only options that don't change which nodes run, where, or what their "
            "results mean are passed through (--threads, --log-level, --log-level-file, --log-format, "
            "--log-format-file, --log-path, --log-file-max-bytes, --printer-width, --warn-error-options, --fail-fast, "
            "--debug, --quiet, --use-colors, --use-colors-file, --partial-parse, --static-parser, --version-check, "
            "--print, --warn-error, --store-failures, --show-resource-report, --introspect, --cache-selected-only, "
            "--send-anonymous-usage-stats, and -x, -d, -q). Use the matching NUV option instead where there is one "
            "(e.g. --select, --exclude, --resource-type, --full-refresh, --target, --project-dir, --vars)\n");
  EXPECT_FALSE(fs::exists(calls_)) << "dbt never started";
  EXPECT_TRUE(lines_of(events_).empty());
}

// With a text log there is no JSON to turn into events while dbt runs, so the step makes them
// afterwards from the run results.
TEST_F(StepE2e, TheUsersLogFormatSendsEveryEventAtTheEnd) {
  const Outcome outcome = step("--mode build --node model.shop.stg_orders -- --log-format text");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto argvs = calls();
  ASSERT_EQ(argvs.size(), 1u);
  // Nothing may follow the user's choice, so the step's own `--log-format json --log-level debug`
  // isn't added behind it.
  EXPECT_TRUE(joined(argvs[0]).ends_with("--log-format text")) << joined(argvs[0]);
  const auto read = events();
  ASSERT_FALSE(read.empty());
  const auto* started = as<run_events::RunStarted>(read.front());
  ASSERT_NE(started, nullptr);
  EXPECT_FALSE(started->live);
  for (const auto& event : read) {
    // Rebuilt from the results: whole seconds of the report's times, and no node_started.
    EXPECT_EQ(event.at.millis() % 1000, 0) << run_events::to_json_line(event);
    EXPECT_EQ(as<run_events::NodeStarted>(event), nullptr);
  }
  EXPECT_EQ(kinds(read).back(), "run_finished");
}

TEST_F(StepE2e, NoResultsEndTheRunAsUnknown) {
  const Outcome outcome = step("--mode build --node model.shop.stg_orders", "STANDIN_DBT_NO_ARTIFACTS=1");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  // Pins every option of a plain build and their order, as shown to the user, followed by the
  // reason.
  const std::string head = "step Run\n`dbt build --select fqn:shop.staging.stg_orders,resource_type:model --target-path " +
                           (dir_ / "work/target").string() +
                           " --write-json --partial-parse-file-diff --indirect-selection eager --log-format json "
                           "--log-level debug` wrote no run results:\n";
  EXPECT_TRUE(outcome.err.starts_with(head)) << outcome.err;
  EXPECT_NE(outcome.err.find("Done. PASS="), std::string::npos) << "the tail of what dbt showed";
  const auto read = events();
  ASSERT_FALSE(read.empty());
  const auto* finished = as<run_events::RunFinished>(read.back());
  ASSERT_NE(finished, nullptr);
  // Unknown rather than Failed, because nothing says how the nodes ended. The run is still closed
  // with run_finished, unlike after a stop.
  EXPECT_EQ(finished->outcome, run_events::RunOutcome::Unknown);
}

TEST_F(StepE2e, AVeryLongLineIsShownWhole) {
  const Outcome outcome = step("--mode build --node model.shop.stg_orders model.shop.stg_payments",
                               "STANDIN_DBT_LONG_LINE=300000", "--output stderr");
  // Cuts the failure message to 2000 characters, since standard error holds a line of 300000.
  ASSERT_EQ(outcome.status, 0) << outcome.err.substr(0, 2000);
  bool whole = false;
  std::istringstream shown(outcome.err);
  for (std::string line; std::getline(shown, line);) {
    if (line.size() > 1000) whole = line.size() == std::string("line 12:00:00 ").size() + 300000 && line.ends_with("xxxx");
  }
  EXPECT_TRUE(whole) << "the long line is shown with its time and all its characters";
  // A shown line that isn't the first one on standard error, so the output did go through line by
  // line.
  EXPECT_NE(outcome.err.find("\nline "), std::string::npos);
  std::vector<std::string> finished;
  for (const auto& event : events()) {
    if (const auto* node = as<run_events::NodeFinished>(event)) finished.push_back(node->node);
  }
  // Events still arrive for both nodes, so the long line didn't upset the reading of the log
  // around it.
  EXPECT_EQ(finished, (std::vector<std::string>{"model.shop.stg_orders", "model.shop.stg_payments"}));
}

// DBT_FULL_REFRESH is turned into the `--full-refresh` option and taken out of dbt's environment.
// The word `false` must count as off, not merely as a variable that is set.
TEST_F(StepE2e, FullRefreshFromTheEnvironment) {
  struct Case {
    std::string value;
    bool refreshed;
  };
  const Case cases[] = {{"false", false}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove(calls_);
    // A marker row that the model itself doesn't produce. An ordinary build keeps it, while a full
    // refresh rebuilds the table and loses it.
    ASSERT_EQ(run("sqlite3 \"$SHOP_DB\" \"insert into fct_orders (order_id, customer_id) values (999999, 1)\"").status, 0);
    const Outcome outcome = step("--mode build --node model.shop.fct_orders", "DBT_FULL_REFRESH=" + c.value);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto argvs = calls();
    ASSERT_EQ(argvs.size(), 1u);
    EXPECT_EQ(joined(argvs[0]).find("--full-refresh") != std::string::npos, c.refreshed) << joined(argvs[0]);
    auto call = nuv_core::json::parse(lines_of(calls_).front());
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->find("env")->find("DBT_FULL_REFRESH"), nullptr) << "dbt never sees the variable";
    const Outcome sentinel = run("sqlite3 \"$SHOP_DB\" \"select count(*) from fct_orders where order_id = 999999\"");
    // Counts the marker row: 0 after a full refresh, 1 when the table was kept.
    EXPECT_EQ(sentinel.out, c.refreshed ? "0\n" : "1\n");
    // Without a refresh the marker is still there, so it is removed before the next case inserts
    // its own.
    run("sqlite3 \"$SHOP_DB\" \"delete from fct_orders where order_id = 999999\"");
  }
}

TEST_F(StepE2e, StopEndsTheStepAtOnceWithoutClosingTheRun) {
  // dbt would sleep for an hour before its first node: coming back at all shows the stop ended it.
  const Outcome outcome = step("--mode build --node model.shop.stg_orders --stop-after 1", "STANDIN_DBT_SLEEP=3600");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "step Run\ndbt was stopped\n");
  // The step passes this path to dbt on the command line, so it can be used to find a dbt process
  // that is still running.
  const std::string target = (dir_ / "work/target").string();
  // The bracket keeps pgrep and its shell, whose command lines hold the pattern, from matching.
  const std::string pattern = target.substr(0, target.size() - 1) + "[" + target.back() + "]";
  // A path that ends in `target` gives a pattern that ends in `targe[t]`, which matches the path
  // but not its own text. When pgrep finds nothing, `echo none` gives a fixed text to compare.
  EXPECT_EQ(run("pgrep -f \"" + pattern + "\" || echo none").out, "none\n") << "no dbt process is left";
  // Events sent before the stop may remain in the file, but none of them may claim that the run
  // ended.
  for (const std::string& kind : kinds(events())) EXPECT_NE(kind, "run_finished");
}

// The two timings without dbt: a recorded log through the bridge, and the selectors of every
// model and data test of the built shop, which one folder selector per type covers.
TEST_F(StepE2e, TimingsOfTheBridgeAndTheSelectors) {
  const std::string log = (fs::path(NUV_MODULE_DIR) / "tests/data/bridge/standin_build.jsonl").string();
  const Outcome bridge = run("$DBT_BENCH bridge " + log + " --node model.shop.stg_orders model.shop.fct_orders");
  ASSERT_EQ(bridge.status, 0) << bridge.err;
  // The log is a fixed recording, so the line and event counts are exact and only the time may
  // vary.
  EXPECT_TRUE(std::regex_match(bridge.out, std::regex("lines 38 events 8 seconds [0-9]+\\.[0-9]{3}\n"))) << bridge.out;
  const Outcome selectors = run("$DBT_BENCH selectors " + (dir_ / "work/target/manifest.json").string() + " --every 1");
  ASSERT_EQ(selectors.status, 0) << selectors.err;
  // The number of ids depends on the shop but must not be 0; the number of selectors must be 2,
  // one folder selector each for models and data tests.
  EXPECT_TRUE(std::regex_match(selectors.out, std::regex("ids [1-9][0-9]* selectors 2 seconds [0-9]+\\.[0-9]{3}\n")))
      << selectors.out;
  EXPECT_EQ(run("$DBT_BENCH bridge " + (dir_ / "missing.log").string()).err,
            "can't read " + (dir_ / "missing.log").string() + "\n");
}

}  // namespace
