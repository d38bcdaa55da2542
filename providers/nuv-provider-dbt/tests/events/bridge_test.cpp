// The events bridge: dbt's log lines and results as run events, compared with golden JSONL
// (event times as offsets from the first event), the lines it gives to show, and the details
// and statistics it reads from a node's run result.

#include <nuv_provider_dbt/events/bridge.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/golden_file.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nuv_provider_dbt::events {
namespace {

namespace fs = std::filesystem;
namespace contract = nuv_sdk::contracts::executor;
namespace run_events = nuv_sdk::contracts::run_events;
using contract::ExecutionMode;
using contract::NodeExecution;
using contract::NodeExecutionStatus;
using nuv_core::json::Value;

// Reads in binary so that the bytes, line ends included, reach the bridge as they are on disk. An
// unreadable file is recorded as a failure but doesn't stop the test, since an ASSERT can't be
// used in a function that returns a value; the caller then gets empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "can't read " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path data(std::string_view name) { return fs::path(NUV_MODULE_DIR) / "tests/data/bridge" / name; }

// Splits text the way a log is read line by line: "a\n\nb\n" gives "a", "" and "b", so a blank
// line counts but the final line feed adds none. The results are views into the text, which must
// outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    lines.push_back(text.substr(0, feed));
    // The check for npos is needed: npos + 1 wraps to 0, and the last line would be returned again
    // for ever.
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
  }
  return lines;
}

// Keeps the events a bridge sends, in the order they arrive, so that a test can inspect them one
// by one or compare them all with a golden file.
class Collected final : public run_events::RunEventSink {
 public:
  void emit(run_events::RunEvent event) override { events.push_back(std::move(event)); }

  // One event per line, its time replaced by the milliseconds since the first event's.
  [[nodiscard]] std::string normalised() const {
    // Rewriting the times as offsets keeps the golden files readable and shows gaps directly: an
    // event 1500 ms after the first reads "at":"+1500ms".
    std::string text;
    for (const run_events::RunEvent& event : events) {
      run_events::RunEvent shown = event;
      std::string line = run_events::to_json_line(shown);
      // Searches for the whole member and not just the time, so that the same time inside a
      // message or another field isn't replaced by mistake.
      const std::string at = "\"at\":\"" + nuv_core::state::to_string(event.at) + "\"";
      const std::size_t found = line.find(at);
      if (found != std::string::npos) {
        // The first event is the origin, so its own time always becomes +0ms. front() is valid
        // here because the loop runs only when there are events.
        line.replace(found, at.size(), "\"at\":\"+" + std::to_string(event.at.millis() - events.front().at.millis()) + "ms\"");
      }
      text += line + "\n";
    }
    return text;
  }

  // Times never go back.
  void expect_ordered() const {
    // Starts at the second event, so that each has one before it; with fewer than two there is
    // nothing to compare. Equal times are allowed.
    for (std::size_t at = 1; at < events.size(); ++at) EXPECT_LE(events[at - 1].at, events[at].at) << at;
  }

  std::vector<run_events::RunEvent> events;
};

// Each requested node is given the same text for both of its fields. The scope is fixed, so the
// requests of these tests differ only in their nodes and mode.
contract::ExecutionRequest request_of(std::vector<std::string> ids, ExecutionMode mode) {
  std::vector<contract::RequestedNode> nodes;
  for (std::string& id : ids) nodes.push_back({id, id});
  contract::ExecutionRequest request = contract::ExecutionRequest::make(std::move(nodes), mode);
  request.scope = "shop/dev";
  return request;
}

NodeExecution execution(std::string id, NodeExecutionStatus status) {
  NodeExecution made;
  made.unique_id = std::move(id);
  made.status = status;
  return made;
}

// Builds the report the executor would hand over after the run. Times are dereferenced without a
// check, so they must be well formed. A start time is set only when given; the test that builds
// its events from the results alone passes one.
contract::ExecutionReport report_of(std::string run_id, std::string_view finished, std::vector<NodeExecution> nodes,
                                    bool succeeded, std::optional<std::string_view> started = std::nullopt) {
  contract::ExecutionReport report;
  report.invocation_id = std::move(run_id);
  report.generated_at = *nuv_core::state::Timestamp::parse(finished);
  if (started) report.started_at = *nuv_core::state::Timestamp::parse(*started);
  report.nodes = std::move(nodes);
  report.succeeded = succeeded;
  return report;
}

runs::NodeResult node_result(std::string id, std::string status, std::optional<std::uint64_t> execution_ms = std::nullopt) {
  runs::NodeResult result;
  result.unique_id = std::move(id);
  result.status = std::move(status);
  result.execution_ms = execution_ms;
  return result;
}

// Reads recorded run results. A file that can't be read fails the test here but still yields empty
// results, so the caller goes on to its other checks.
runs::RunResults results_of(std::string_view file) {
  auto results = runs::RunResults::read(data(file));
  // The message has to test the result again, because it is built from the error, which exists
  // only when reading failed.
  EXPECT_TRUE(results.has_value()) << (results ? "" : artifacts::to_string(results.error()));
  return results ? std::move(*results) : runs::RunResults{};
}

// Plays a whole log through the bridge, one line at a time and in order, and keeps just the lines
// the bridge wants shown. Events go to the bridge's sink meanwhile, so one call exercises both
// outputs.
std::vector<DbtLine> feed(Bridge& bridge, std::string_view text) {
  std::vector<DbtLine> shown;
  for (std::string_view line : lines_of(text)) {
    if (std::optional<DbtLine> one = bridge.line(line)) shown.push_back(std::move(*one));
  }
  return shown;
}

TEST(Bridge, EdgeCasesOfTheLog) {
  Collected sink;
  // Maps a check to the nodes it covers. The first entry lists model.p.b twice and out of order,
  // to see how repeated nodes are handled.
  Coverage coverage = {{"test.p.t", {"model.p.b", "model.p.a", "model.p.b"}}, {"unit_test.p.a.u", {"model.p.a"}}};
  Bridge bridge(sink, request_of({"model.p.a", "model.p.b"}, ExecutionMode::Build), coverage, LogLevel::Info);
  const std::vector<DbtLine> shown = feed(bridge, read_text(data("edges.jsonl")));
  // The expected lines also cover odd input: plain text keeps its trailing blanks, some lines are
  // shown only as the hidden-line text, and a line whose time is too short is shown without a time
  // instead of being dropped.
  EXPECT_EQ(shown, (std::vector<DbtLine>{
                       {"plain text line  ", std::nullopt},
                       {std::string(k_hidden_line), std::nullopt},
                       {std::string(k_hidden_line), std::nullopt},
                       {std::string(k_hidden_line), std::nullopt},
                       {std::string(k_hidden_line), std::nullopt},
                       {"Running with dbt=1.10.0", "03:04:06"},
                       {"careful now", "03:04:10", std::nullopt, LogLevel::Warn},
                       {"a time too short to show", std::nullopt},
                   }));
  EXPECT_TRUE(bridge.started());
  // The report says that one node failed and the run didn't succeed, and the results come from a
  // file that belongs to this log. What the bridge makes of the three sources together is in the
  // golden file.
  bridge.finish(report_of("inv-1", "2024-01-02T03:05:00Z",
                          {execution("model.p.a", NodeExecutionStatus::Succeeded),
                           execution("model.p.b", NodeExecutionStatus::Failed)},
                          false),
                results_of("edges.run_results.json"));
  EXPECT_TRUE(bridge.finished());
  sink.expect_ordered();
  nuv_testing::expect_golden("bridge/edges.jsonl", sink.normalised());

  // Only the first finish counts.
  const std::size_t sent = sink.events.size();
  bridge.finish(report_of("inv-1", "2024-01-02T03:06:00Z", {}, true), {});
  // Neither way of ending a run may send anything once it has finished, even though this second
  // report claims success where the first didn't.
  bridge.close_unfinished();
  EXPECT_EQ(sink.events.size(), sent);
}

// Strings with escapes are read decoded, each on its own, wherever they stand in the line.
TEST(Bridge, EscapedTextsReadDecoded) {
  Collected sink;
  Bridge bridge(sink, request_of({"model.p.a"}, ExecutionMode::Build), {}, LogLevel::Info);
  const std::string_view line =
      R"({"data":{"node_info":{"unique_id":"model.p.\u0061"}},"info":{"name":"Node\u0053tart","level":"info",)"
      R"("msg":"say \"hi\"\tnow","invocation_id":"inv-\u0031","thread":"T\/1","ts":"2024-01-02T03:04:05.000Z"}})";
  EXPECT_EQ(bridge.line(line), (DbtLine{"say \"hi\"\tnow", "03:04:05", "model.p.a", LogLevel::Info}));
  std::vector<std::string> seen;
  for (const run_events::RunEvent& event : sink.events) {
    EXPECT_EQ(event.run_id, "inv-1");
    // Cuts off what comes before the kind, such as the time; the run id is checked on its own
    // above.
    seen.push_back(run_events::to_json_line(event).substr(run_events::to_json_line(event).find("\"kind\"")));
  }
  // A single NodeStart line is enough for three events: as the first line with an invocation id it
  // also opens the run and queues the requested node.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"("kind":"run_started","nodes":["model.p.a"],"mode":"build","live":true})",
                      R"("kind":"node_queued","node":"model.p.a"})",
                      R"("kind":"node_started","node":"model.p.a","thread":"T/1"})",
                  }));
}

// A run result nested past what a value may hold is read as no run result: the node still
// finishes, with a status nobody can tell.
TEST(Bridge, ARunResultTooDeepCountsAsNone) {
  Collected sink;
  Bridge bridge(sink, request_of({"model.p.a"}, ExecutionMode::Build), {}, LogLevel::Info);
  const std::string info = R"("info":{"name":"NodeFinished","invocation_id":"inv-1","ts":"2024-01-02T03:04:05.000Z"})";
  // 100000 nested arrays, well-formed JSON but far deeper than the reader accepts. The rest of the
  // line must still be read, since the node's id and the event's name are in it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string line = R"({"data":{"node_info":{"unique_id":"model.p.a"},"run_result":)" + deep + "}," + info + "}";
  EXPECT_EQ(bridge.line(line), std::nullopt);
  // The run start and the queued node come first, so the finish is the third event, although no
  // NodeStart was ever logged.
  ASSERT_EQ(sink.events.size(), 3u);
  const auto* finished = std::get_if<run_events::NodeFinished>(&sink.events.back().kind.value);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->stats.status, run_events::NodeRunStatus::Unknown);
}

TEST(Bridge, StandInBuildLog) {
  Collected sink;
  // The relationships check covers two models, the others one each, so a check's outcome can
  // concern more than one node.
  const Coverage coverage = {
      {"test.shop.accepted_values_stg_orders_status__placed__shipped__completed__returned.1c197e49d1",
       {"model.shop.stg_orders"}},
      {"test.shop.unique_stg_orders_order_id.4265d01354", {"model.shop.stg_orders"}},
      {"test.shop.relationships_stg_payments_order_id__order_id__ref_stg_orders_.bdd3b50ad9",
       {"model.shop.stg_payments", "model.shop.stg_orders"}},
  };
  Bridge bridge(sink, request_of({"model.shop.stg_orders", "model.shop.stg_payments"}, ExecutionMode::Build), coverage,
                LogLevel::Warn);
  const std::vector<DbtLine> shown = feed(bridge, read_text(data("standin_build.jsonl")));
  std::vector<std::string> texts;
  // Only the first 40 characters are compared, enough to tell the lines apart without the long
  // test names and padding. A shorter line is taken whole.
  for (const DbtLine& line : shown) texts.push_back(line.text.substr(0, 40));
  EXPECT_EQ(texts, (std::vector<std::string>{"6 of 10 FAIL 1 unique_stg_orders_order_i", "Failure in test unique_stg_orders_order_",
                                             "  Got 1 result, configured to fail if !="}))
      << "at level warn only dbt's errors are shown";
  const runs::RunResults results = results_of("standin_build.run_results.json");
  // The run id is taken from the results so that both describe the same run. Both models succeed
  // and the run still doesn't, because a check in the log failed.
  bridge.finish(report_of(*results.invocation_id, "2026-12-15T13:14:27Z",
                          {execution("model.shop.stg_orders", NodeExecutionStatus::Succeeded),
                           execution("model.shop.stg_payments", NodeExecutionStatus::Succeeded)},
                          false),
                results);
  sink.expect_ordered();
  nuv_testing::expect_golden("bridge/standin_build.jsonl", sink.normalised());
}

TEST(Bridge, TestModeReportsChecksOnly) {
  Collected sink;
  Bridge bridge(sink, request_of({"model.p.a"}, ExecutionMode::Test), {{"test.p.t", {"model.p.a"}}}, LogLevel::Info);
  // Only the first line carries the invocation id; the later ones have to be counted to the run it
  // announced. The log starts and finishes the model as well as the check, so the golden file
  // shows what test mode keeps of each.
  const std::string log = R"({"info":{"name":"Main","invocation_id":"inv-t","ts":"2024-01-02T03:04:05Z"},"data":{}})"
                          "\n"
                          R"({"info":{"name":"NodeStart","ts":"2024-01-02T03:04:06Z"},"data":{"node_info":{"unique_id":"model.p.a"}}})"
                          "\n"
                          R"({"info":{"name":"NodeFinished","ts":"2024-01-02T03:04:07Z"},"data":{"node_info":{"unique_id":"model.p.a"},"run_result":{"status":"success"}}})"
                          "\n"
                          R"({"info":{"name":"NodeFinished","ts":"2024-01-02T03:04:08Z"},"data":{"node_info":{"unique_id":"test.p.t"},"run_result":{"status":"warn","num_failures":1,"message":"Got 1 result"}}})";
  EXPECT_TRUE(feed(bridge, log).empty());
  runs::RunResults results;
  // The results list the model but not the check, the reverse of what a test step is about, so the
  // check's outcome can come only from the log.
  results.results.push_back(node_result("model.p.a", "success", 5));
  bridge.finish(report_of("inv-t", "2024-01-02T03:05:00Z", {execution("model.p.a", NodeExecutionStatus::Succeeded)}, true),
                results);
  nuv_testing::expect_golden("bridge/test_mode.jsonl", sink.normalised());
}

TEST(Bridge, WithoutAnInvocationIdEverythingComesFromTheResults) {
  Collected sink;
  Bridge bridge(sink, request_of({"model.p.a"}, ExecutionMode::Build), {}, LogLevel::Info);
  // The line names a requested node but no invocation, so there is no run id to put on an event
  // and the run isn't started.
  EXPECT_TRUE(feed(bridge, R"({"info":{"name":"NodeStart","ts":"2024-01-02T03:04:06Z"},"data":{"node_info":{"unique_id":"model.p.a"}}})")
                  .empty());
  EXPECT_FALSE(bridge.started());
  runs::RunResults results;
  results.results.push_back(node_result("model.p.a", "success"));
  results.results.push_back(node_result("test.p.t", "pass"));
  // With nothing started from the log, the run has to be built from the report and the results.
  // The start time is passed for this reason, and the results include a check that no coverage
  // entry mentions.
  bridge.finish(report_of("inv-r", "2024-01-02T03:05:00Z", {execution("model.p.a", NodeExecutionStatus::Succeeded)}, true,
                          "2024-01-02T03:04:00Z"),
                results);
  nuv_testing::expect_golden("bridge/from_results.jsonl", sink.normalised());
}

// Covers runs that end without a report, from a dbt that never named its run to one that had
// already started a node.
TEST(Bridge, ClosingAfterAFailure) {
  struct Case {
    std::string_view name;
    std::string log;
    std::vector<std::string> kinds;
    bool live;
  };
  const std::string announced = R"({"info":{"name":"Main","invocation_id":"inv-c","ts":"2024-01-02T03:04:05Z"},"data":{}})";
  // Adds a second line to the announcement, so the last two cases differ only in whether a node
  // was started.
  const std::string started =
      announced + "\n" + R"({"info":{"name":"NodeStart","ts":"2024-01-02T03:04:06Z"},"data":{"node_info":{"unique_id":"model.p.a"}}})";
  // The same first line leads to live being false in one case and true in the other, so
  // run_started can't be sent as soon as the run is announced: the bridge has to wait until a node
  // starts or the run is closed.
  const Case cases[] = {
      {"dbt never said who it was", "", {}, false},
      {"announced, not started", announced, {"run_started", "node_queued", "run_finished"}, false},
      {"started", started, {"run_started", "node_queued", "node_started", "run_finished"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected sink;
    Bridge bridge(sink, request_of({"model.p.a"}, ExecutionMode::Build), {}, LogLevel::Info);
    // The cast shows that the returned lines are ignored on purpose; this test is about events.
    static_cast<void>(feed(bridge, c.log));
    bridge.close_unfinished();
    std::vector<std::string> kinds;
    for (const auto& event : sink.events) kinds.emplace_back(run_events::to_string(event.kind));
    EXPECT_EQ(kinds, c.kinds);
    // front() and back() need at least one event, and a run that was never announced sends none.
    if (!sink.events.empty()) {
      EXPECT_EQ(std::get<run_events::RunStarted>(sink.events.front().kind.value).live, c.live);
      // Without a report nobody can say how the run ended, so the outcome is Unknown and not a
      // failure.
      EXPECT_EQ(std::get<run_events::RunFinished>(sink.events.back().kind.value).outcome, run_events::RunOutcome::Unknown);
      EXPECT_EQ(sink.events.back().run_id, "inv-c");
    }
    // A late report must be ignored in each case, also in the first, where no run was ever opened
    // and the report would be enough to build one.
    bridge.finish(report_of("inv-c", "2024-01-02T03:05:00Z", {}, true), {});
    EXPECT_EQ(sink.events.size(), c.kinds.size()) << "a closed run takes no more events";
  }
}

TEST(Bridge, EchoLevels) {
  struct Case {
    LogLevel echo;
    std::string_view level;
    bool shown;
  };
  // A line is shown when its level is at least as severe as the echo level. "WARNING" in capitals
  // counts as warn. None silences even errors, while a line that calls itself "none", or has a
  // level nobody knows such as "loud", isn't shown.
  const Case cases[] = {
      {LogLevel::Info, "info", true},   {LogLevel::Info, "debug", false}, {LogLevel::Warn, "info", false},
      {LogLevel::Warn, "warn", true},   {LogLevel::Warn, "WARNING", true}, {LogLevel::Error, "warn", false},
      {LogLevel::None, "error", false}, {LogLevel::Info, "none", false},  {LogLevel::Info, "loud", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level));
    Collected sink;
    Bridge bridge(sink, request_of({}, ExecutionMode::Build), {}, c.echo);
    const std::string line = R"({"info":{"name":"X","level":")" + std::string(c.level) + R"(","msg":"hello"},"data":{}})";
    const std::optional<DbtLine> shown = bridge.line(line);
    EXPECT_EQ(shown.has_value(), c.shown);
    if (shown) {
      // Checked only for shown lines. Parsing the same text again lets "warn" and "WARNING" share
      // one expectation.
      EXPECT_EQ(shown->level, parse_log_level(c.level));
    }
    EXPECT_EQ(bridge.line("plain"), (DbtLine{"plain", std::nullopt})) << "plain text shows at every level";
  }
}

TEST(Bridge, ClockTime) {
  EXPECT_EQ(clock_time("2024-01-02T03:04:05.678Z"), "03:04:05");
  // One digit short of a full time, so nothing is returned instead of part of it.
  EXPECT_EQ(clock_time("2024-01-02T03:04:0"), std::nullopt);
  // The colons are in the right places but letters stand where digits must, so checking the
  // separators alone wouldn't be enough.
  EXPECT_EQ(clock_time("2024-01-02Tab:cd:efZZZ"), std::nullopt);
  // The text may end right after the seconds; a fraction and a zone are optional.
  EXPECT_EQ(clock_time("2024-01-02T03:04:05"), "03:04:05");
}

TEST(ResultDetails, NumbersAndTexts) {
  struct Case {
    std::string_view run_result;
    std::optional<std::uint64_t> execution_ms;
    std::optional<std::uint64_t> failures;
  };
  // Seconds become milliseconds, rounded with halves going up: 1.2345 s is 1234.5 ms and gives
  // 1235, and 0.0005 s gives 1. A count may be written as 2.0 but not as 2.5. Negative values and
  // numbers in quotes give nothing, except that -0.0 counts as 0. The largest count accepted here
  // is 9223372036854775807; one more is refused, as is a time of 9e12 seconds.
  const Case cases[] = {
      {R"({"execution_time":1.2345,"num_failures":2.0})", 1235, 2},
      {R"({"execution_time":0.0005,"num_failures":0})", 1, 0},
      {R"({"execution_time":-1,"num_failures":2.5})", std::nullopt, std::nullopt},
      {R"({"execution_time":-0.0,"num_failures":-1})", 0, std::nullopt},
      {R"({"execution_time":9e12,"num_failures":9223372036854775808})", std::nullopt, std::nullopt},
      {R"({"execution_time":"1","num_failures":"2"})", std::nullopt, std::nullopt},
      {R"({"execution_time":3,"num_failures":9223372036854775807})", 3000, 9223372036854775807u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run_result));
    const ResultDetails details = result_details(*nuv_core::json::parse(c.run_result));
    EXPECT_EQ(details.execution_ms, c.execution_ms);
    EXPECT_EQ(details.failures, c.failures);
  }
  const ResultDetails texts =
      result_details(*nuv_core::json::parse(R"({"thread":"","message":"boom","timing_info":[{"name":"execute"},3,{"x":1}]})"));
  EXPECT_EQ(texts.thread, std::nullopt);
  EXPECT_EQ(texts.message, "boom");
  // Of the three timing entries only the first is kept: 3 isn't an object and the last has no
  // name. An entry without times is still kept.
  EXPECT_EQ(texts.timing, (std::vector<TimingEntry>{{"execute", std::nullopt, std::nullopt}}));
  // A run result that isn't an object reads as one without any details.
  EXPECT_EQ(result_details(*nuv_core::json::parse("[]")), ResultDetails{});
}

TEST(NodeStats, AdapterValuesKeepTheFirstSixteen) {
  std::string response = R"({"_message":"INSERT 3","rows_affected":3.0)";
  // Writes k19 down to k0, so the order in the text differs from the sorted order of the map. That
  // is how the test can tell that the first sixteen written are kept, k19 to k4, and not the first
  // sixteen by name.
  for (int index = 19; index >= 0; --index) response += ",\"k" + std::to_string(index) + "\":" + std::to_string(index);
  response += "}";
  ResultDetails details;
  details.adapter_response = *nuv_core::json::parse(response);
  const NodeRunStats stats = node_stats(NodeRunStatus::Success, details);
  // Written as 3.0 in the response, but a whole number and so a valid count.
  EXPECT_EQ(stats.rows_affected, std::optional<std::uint64_t>(3));
  ASSERT_EQ(stats.adapter.size(), 16u);
  EXPECT_FALSE(stats.adapter.contains("k3")) << "the members written last are dropped";
  EXPECT_EQ(stats.adapter.at("k19"), "19");
  EXPECT_EQ(stats.adapter.at("k4"), "4");
  // These two stand first in the response, and yet sixteen k members were kept, so they don't use
  // up any of the sixteen places.
  EXPECT_FALSE(stats.adapter.contains("_message"));
  EXPECT_FALSE(stats.adapter.contains("rows_affected"));

  ResultDetails failed;
  failed.message = "boom";
  failed.adapter_response =
      *nuv_core::json::parse(R"({"a":-2.0,"b":0.25,"c":true,"d":null,"e":[1],"f":"text","":"x","rows_affected":-1})");
  const NodeRunStats values = node_stats(NodeRunStatus::Error, failed);
  // Values are turned into text: -2.0 loses its fraction, while 0.25 and true stay as written.
  // Null and arrays are dropped. The negative rows_affected is no valid count, and it doesn't turn
  // up among the adapter's values either.
  EXPECT_EQ(values.adapter, (std::map<std::string, std::string>{{"a", "-2"}, {"b", "0.25"}, {"c", "true"}, {"f", "text"}}));
  EXPECT_EQ(values.rows_affected, std::nullopt);
  // Must hold before the error is dereferenced on the next line.
  ASSERT_TRUE(values.error.has_value());
  EXPECT_EQ(values.error->message, "boom");

  // A skipped node keeps only its thread.
  ResultDetails unrun;
  // Sets a duration and a message, which a node with another status would keep, to show that the
  // skipped status is what removes them.
  unrun.execution_ms = 5;
  unrun.thread = "Thread-1\nmore";
  unrun.message = "x";
  const NodeRunStats skipped = node_stats(NodeRunStatus::Skipped, unrun);
  // The thread is cut at the line feed, so it stays on a single line.
  EXPECT_EQ(skipped.thread, "Thread-1");
  EXPECT_EQ(skipped.duration_ms, std::nullopt);
  EXPECT_EQ(skipped.error, std::nullopt);
}

// Real dbt logs with their same-run manifests: the events a step of their nodes sends.
struct FixtureCase {
  // Used both as the end of the test's name and as the name of the golden file, so it may hold
  // only letters, digits and underscores.
  std::string_view name;
  // Relative to the dbt-logs directory of the fixtures. The manifest is looked for in the log's
  // own directory.
  std::string_view log;
  ExecutionMode mode;
};

class BridgeFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(BridgeFixture, RealDbtLog) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  // The recorded logs are found through the environment, so without them the test is skipped and
  // doesn't fail.
  if (fixtures == nullptr || !fs::is_directory(fixtures)) GTEST_SKIP() << "NUV_FIXTURES is not set or not a directory";
  const FixtureCase& c = GetParam();
  const fs::path log = fs::path(fixtures) / "dbt-logs" / c.log;
  auto manifest = artifacts::Manifest::read(log.parent_path() / "manifest.json");
  ASSERT_TRUE(manifest.has_value()) << artifacts::to_string(manifest.error());
  const Coverage coverage = events::coverage(*manifest);
  const std::string text = read_text(log);

  // The request: the nodes the log starts (a test step asks for the nodes its tests cover).
  std::vector<std::string> requested;
  // Keeps each id once, in the order the log first starts it, so that the queued nodes come out
  // the same on each run.
  auto add = [&](const std::string& id) {
    if (std::find(requested.begin(), requested.end(), id) == requested.end()) requested.push_back(id);
  };
  for (std::string_view line : lines_of(text)) {
    auto parsed = nuv_core::json::parse(line);
    ASSERT_TRUE(parsed.has_value());
    // Follows the members without checking for null, which holds as long as the recorded lines all
    // have an info object.
    const Value* name = parsed->find("info")->find("name");
    if (name == nullptr || *name->as_string() != "NodeStart") continue;
    const std::string id = *parsed->find("data")->find("node_info")->find("unique_id")->as_string();
    if (!id.starts_with("test.")) {
      // Checks are never requested themselves. In a test step they stand for the nodes they cover;
      // in a build or run the nodes have their own NodeStart lines, so a check adds nothing.
      add(id);
    } else if (c.mode == ExecutionMode::Test && coverage.contains(id)) {
      for (const std::string& node : coverage.at(id)) add(node);
    }
  }
  Collected sink;
  Bridge bridge(sink, request_of(requested, c.mode), coverage, LogLevel::Info);
  const std::vector<DbtLine> shown = feed(bridge, text);
  EXPECT_FALSE(shown.empty());
  // Each line of a real log must be readable enough to show as itself or not at all; the
  // hidden-line text would mean that the bridge couldn't present one.
  for (const DbtLine& line : shown) EXPECT_NE(line.text, k_hidden_line);
  sink.expect_ordered();
  nuv_testing::expect_golden(fmt::format("bridge/{}.jsonl", c.name), sink.normalised());
}

// One log per execution mode. The test mode case is the one that goes through the coverage branch
// above when the request is put together.
const FixtureCase k_fixture_cases[] = {
    {"postgres_build", "postgres-build/build_logs.jsonl", ExecutionMode::Build},
    {"postgres_failed_run", "postgres-run/failed_run_logs.jsonl", ExecutionMode::Run},
    {"duckdb_test_singular", "duckdb-test-singular/singular_test_logs.jsonl", ExecutionMode::Test},
};

INSTANTIATE_TEST_SUITE_P(Logs, BridgeFixture, ::testing::ValuesIn(k_fixture_cases),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuv_provider_dbt::events
