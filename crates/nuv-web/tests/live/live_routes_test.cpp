// The live routes through the router: the wire forms of messages, the start id of a reconnect,
// polls and their bounds, streams and their ends, the permits, and the live-runs list's cache.

#include <nuv_web/live/routes.hpp>

#include <nuv_web/dashboard/model.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>

#include "server/server_support.hpp"

#include <nuv_core/failure/code.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace run_events = nuv_sdk::contracts::run_events;
using nuv_web::live::End;
using nuv_web::live::Message;
using nuv_web::server::Response;
using namespace std::chrono_literals;

// Checks how run events become live messages, then how the live routes serve them from journal
// files. The wire tests build messages by hand and compare exact text, while the fixture tests
// write a journal into a temporary directory, build a state and router over it, and ask the router
// directly, without a socket. A message's id is the line number in its journal, and reconnects and
// polls name the last id they have seen. The router takes its options when it is built, so a test
// changes the heartbeat or stale time before it calls `serve`, and calls `serve` before `get`.
run_events::RunEvent event_of(std::string_view run_id, run_events::RunEventKind kind) {
  // The time is fixed, so the expected texts can spell it out: 1,700,000,000,000 ms is
  // 2023-11-14T22:13:20.000Z.
  return run_events::RunEvent{run_events::k_event_schema_version, std::string(run_id), std::string("shop/dev"),
                              *nuv_core::state::TimestampMs::from_millis(1'700'000'000'000), std::move(kind)};
}
// The line feed closes the journal line, so joined results form a journal in which the n-th line
// has id n.
std::string line_of(run_events::RunEventKind kind, std::string_view run_id = "r1") {
  return run_events::to_json_line(event_of(run_id, std::move(kind))) + "\n";
}
std::string queued_line(std::string node = "model.shop.orders") { return line_of({run_events::NodeQueued{node}}); }
std::string finished_line(run_events::RunOutcome outcome = run_events::RunOutcome::Succeeded) {
  return line_of({run_events::RunFinished{outcome}});
}

// The path to the SQL file is what the loopback tests look for as `details_at`. The two empty
// fields of the error summary don't show up in the expected JSON, whereas the empty fields of the
// stats are written as null.
run_events::NodeFinished failed_node() {
  run_events::NodeRunStats stats;
  stats.status = run_events::NodeRunStatus::Error;
  stats.error = run_events::ErrorSummary{std::string("Database Error"), std::nullopt, "relation missing",
                                         std::string("target/run/orders.sql"), std::nullopt};
  return run_events::NodeFinished{"model.shop.orders", std::move(stats)};
}

// Compares whole payloads as text, so the order of the members counts too, with
// `live_schema_version` last in each.
TEST(LiveWire, PayloadsEndWithTheLiveSchemaVersion) {
  // The id 4 doesn't appear in the expected payload: ids belong to the frame around it, which
  // `sse` and `json_line` write.
  const Message check{Message::Event{
      event_of("r1", {run_events::CheckFinished{"test.shop.not_null_orders_id", {"model.shop.orders"},
                                                run_events::CheckStatus::Passed, std::nullopt, std::nullopt}}),
      4}};
  // The payload carries this handle in place of the check's name, so the expected text is built
  // from it.
  const std::string handle = nuv_core::failure::check_handle("test.shop.not_null_orders_id");
  ASSERT_EQ(handle.size(), 18U);
  struct Case {
    std::string name;
    Message message;
    bool loopback;
    std::string expected;
  };
  // The text stops inside the error object, with `error`, `stats` and the event still open. Each
  // case closes them itself, which leaves room for `details_at` as the last member of the error.
  const std::string node_head =
      R"({"schema_version":{"major":1,"minor":2},"run_id":"r1","scope":"shop/dev","at":"2023-11-14T22:13:20.000Z",)"
      R"("kind":"node_finished","node":"model.shop.orders","stats":{"status":"error","started_at":null,)"
      R"("finished_at":null,"duration_ms":null,"compile_ms":null,"execute_ms":null,"rows_affected":null,)"
      R"("thread":null,"error":{"kind":"Database Error","message":"relation missing")";
  // The first two cases hold the same event and differ just in the loopback flag: on loopback the
  // error ends with `details_at`, off loopback that member is left out altogether, not set to
  // null.
  const std::vector<Case> cases = {
      {"a failed node on loopback", Message{Message::Event{event_of("r1", {failed_node()}), 3}}, true,
       node_head + R"(,"details_at":"target/run/orders.sql"},"tests":null},"live_schema_version":2})"},
      {"a failed node off loopback", Message{Message::Event{event_of("r1", {failed_node()}), 3}}, false,
       node_head + R"(},"tests":null},"live_schema_version":2})"},
      {"a check's handle", check, true,
       R"({"schema_version":{"major":1,"minor":2},"run_id":"r1","scope":"shop/dev","at":"2023-11-14T22:13:20.000Z",)"
       R"("kind":"check_finished","check":")" +
           handle + R"(","covers":["model.shop.orders"],"status":"passed","live_schema_version":2})"},
      {"an unreadable line", Message{Message::Unreadable{7}}, false, R"({"line":7,"live_schema_version":2})"},
      {"the end", Message{End{"The run finished.", "finished", false, run_events::RunOutcome::Failed}}, true,
       R"({"reason":"finished","outcome":"failed","inferred":false,"note":"The run finished.","live_schema_version":2})"},
      {"an end without outcome", Message{End{"gone", "replaced", false, std::nullopt}}, true,
       R"({"reason":"replaced","outcome":null,"inferred":false,"note":"gone","live_schema_version":2})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nuv_core::json::to_compact(c.message.payload(c.loopback)), c.expected) << c.name;
  }
}

// The same payload goes out in two frames: as server-sent events closed by a blank line, and as
// one JSON object per line for polls.
TEST(LiveWire, ServerSentEventsAndLinesAsSent) {
  const Message event{Message::Event{event_of("r1", {run_events::RunFinished{run_events::RunOutcome::Succeeded}}), 12}};
  const std::string data =
      R"({"schema_version":{"major":1,"minor":2},"run_id":"r1","scope":"shop/dev","at":"2023-11-14T22:13:20.000Z",)"
      R"("kind":"run_finished","outcome":"succeeded","live_schema_version":2})";
  const Message unreadable{Message::Unreadable{13}};
  const Message end{End{"The run finished.", "finished", false, run_events::RunOutcome::Succeeded}};
  const std::string end_data =
      R"({"reason":"finished","outcome":"succeeded","inferred":false,"note":"The run finished.","live_schema_version":2})";

  EXPECT_EQ(event.sse(true), "event: run_event\ndata: " + data + "\nid: 12\n\n");
  EXPECT_EQ(unreadable.sse(true), "event: unreadable\ndata: {\"line\":13,\"live_schema_version\":2}\nid: 13\n\n");
  // The end has no id line. Under the server-sent events standard the client then keeps the id of
  // the last journal line, so a reconnect names a real line.
  EXPECT_EQ(end.sse(true), "event: end\ndata: " + end_data + "\n\n");
  EXPECT_EQ(event.json_line(true), R"({"event":"run_event","data":)" + data + R"(,"id":12})" "\n");
  EXPECT_EQ(unreadable.json_line(true),
            R"({"event":"unreadable","data":{"line":13,"live_schema_version":2},"id":13})" "\n");
  EXPECT_EQ(end.json_line(true), R"({"event":"end","data":)" + end_data + "}\n");
  // `retry: 2000` asks the client to wait 2000 ms before it reconnects. A line that starts with a
  // colon is a comment, which event stream clients ignore, so neither the greeting nor a heartbeat
  // reaches a page as an event.
  EXPECT_EQ(nuv_web::live::k_greeting, "retry: 2000\n: nuv run events\n\n");
  EXPECT_EQ(nuv_web::live::k_heartbeat, ": heartbeat\n\n");
}

// A header that can't be read as an id isn't an error: it gives 0, the start of the journal.
TEST(LiveWire, LastEventIdGivesTheStartId) {
  // Spaces and tabs around the number are dropped, but a line feed is not. The largest 64-bit
  // value is accepted and one more gives 0 instead of wrapping round. The last literal is in two
  // pieces because a hex escape takes in all hex digits that follow, so `\xa9` would otherwise
  // swallow the 17.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 0}, {"abc", 0}, {"-1", 0}, {"12x", 0}, {" 17 ", 17}, {"\t17", 17}, {"17", 17},
      {"", 0},           {"1 7", 0}, {"18446744073709551616", 0}, {"18446744073709551615", UINT64_MAX},
      {"17\n", 0},       {"\xc3\xa9" "17", 0}};
  for (const auto& [header, start] : cases) {
    // The view points into the string held by `cases`, which outlives the call.
    const std::optional<std::string_view> value =
        header ? std::optional<std::string_view>(*header) : std::optional<std::string_view>();
    EXPECT_EQ(nuv_web::live::start_id_of(value), start) << (header ? *header : "<absent>");
  }
}

class LiveRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // journals.
    dir_ = std::filesystem::temp_directory_path() /
           ("nuv-live-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a directory left by a run that broke off could hold old
    // journals.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds a new state and router from the fixture's settings. A second call replaces both, with
  // fresh permits and an empty cache, while the journals on disk stay.
  void serve(bool journals = true, bool loopback = true) {
    auto dashboard = nuv_web::dashboard::Dashboard("shop", "dev");
    if (journals) dashboard = std::move(dashboard).with_journals(nuv_sdk::run_journal::Journals{dir_});
    nuv_web::server::ServeOptions options = server_support::loopback_options();
    if (!loopback) {
      options.addr.ip = *nuv_web::server::parse_ip("::ffff:127.0.0.1");
      options.allowed_hosts = {"nuv.test"};
    }
    // Copied here, so a later change to `heartbeat_` or `stale_` has no effect until the next
    // `serve`.
    options.heartbeat = heartbeat_;
    options.stale = stale_;
    options.tail = 20ms;
    host_ = loopback ? "localhost" : "nuv.test";
    state_ = nuv_web::server::new_state(server_support::small_snapshot().with_dashboard(std::move(dashboard)), options);
    router_ = nuv_web::server::router_with_state(state_, options);
  }
  // Replaces the whole journal, so a test that adds a line writes the earlier ones again. Binary
  // mode keeps line feeds as they are, and the file is closed on return, before the next request
  // reads it.
  void write(std::string_view run, const std::string& text) {
    std::ofstream out(dir_ / (std::string(run) + ".jsonl"), std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The answer comes back with its full body, so a stream is returned once it has ended. A stream
  // test therefore needs a journal that says the run finished, or a short `stale_`.
  Response get(const std::string& target, std::optional<std::string> last_event_id = std::nullopt) {
    nuv_web::server::Request request = server_support::get(target, host_);
    request.last_event_id = std::move(last_event_id);
    return router_->answer(request);
  }
  // Picks the ids out of JSON lines by searching for the member's text. The leading comma and
  // quote keep `"run_id":` from matching, and `std::stoull` stops at the first character after the
  // digits.
  static std::vector<std::uint64_t> ids(const std::string& body) {
    std::vector<std::uint64_t> found;
    std::size_t at = 0;
    while ((at = body.find(",\"id\":", at)) != std::string::npos) {
      // Six is the length of `,"id":`, so the search position lands on the first digit.
      at += 6;
      found.push_back(std::stoull(body.substr(at)));
    }
    return found;
  }

  std::filesystem::path dir_;
  std::string host_ = "localhost";
  // Long enough that tests which don't set it see no heartbeat between their messages.
  std::chrono::milliseconds heartbeat_{15000};
  std::chrono::seconds stale_{600};
  std::shared_ptr<nuv_web::server::AppState> state_;
  std::shared_ptr<const nuv_web::server::Router> router_;
};

TEST_F(LiveRoutes, AStreamGreetsSendsTheLinesAndEnds) {
  serve();
  // The lines are 1 queued, 2 blank, 3 junk and 4 finished. The blank one sends nothing but still
  // counts, so the ids sent are 1, 3 and 4.
  write("r1", queued_line() + "\n" + "junk\n" + finished_line());
  const Response stream = get("/api/runs/r1/events");
  EXPECT_EQ(stream.status, 200U);
  EXPECT_EQ(stream.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.header("Cache-Control"), "no-cache");
  // Asks nginx, when it stands in front as a proxy, not to hold the stream back in its buffer.
  EXPECT_EQ(stream.header("X-Accel-Buffering"), "no");
  const std::string first = Message{Message::Event{event_of("r1", {run_events::NodeQueued{"model.shop.orders"}}), 1}}.sse(true);
  const std::string last =
      Message{Message::Event{event_of("r1", {run_events::RunFinished{run_events::RunOutcome::Succeeded}}), 4}}.sse(true);
  const std::string end =
      Message{End{"The run finished.", "finished", false, run_events::RunOutcome::Succeeded}}.sse(true);
  EXPECT_EQ(stream.body, std::string(nuv_web::live::k_greeting) + first +
                             "event: unreadable\ndata: {\"line\":3,\"live_schema_version\":2}\nid: 3\n\n" + last + end);
  // A reconnect after the last line: the greeting, then at once the end.
  EXPECT_EQ(get("/api/runs/r1/events", " 4 ").body, std::string(nuv_web::live::k_greeting) + end);
  // A header that isn't a number starts again from the first line.
  for (const char* junk : {"abc", "-1", "12x"}) {
    EXPECT_EQ(get("/api/runs/r1/events", junk).body, stream.body) << junk;
  }
  // The five streams above have each given their permit back, the full count being 16.
  EXPECT_EQ(state_->streams->available(), 16U);
}

// The journal has no finish, so the end can come only from silence: with these settings there is
// time for several heartbeats before the second is up.
TEST_F(LiveRoutes, AQuietStreamSendsHeartbeatsUntilItCountsAsStopped) {
  heartbeat_ = 100ms;
  stale_ = 1s;
  serve();
  write("r1", queued_line());
  const std::string body = get("/api/runs/r1/events").body;
  const std::string greeted = std::string(nuv_web::live::k_greeting) +
                              Message{Message::Event{event_of("r1", {run_events::NodeQueued{"model.shop.orders"}}), 1}}.sse(true);
  // Stops the test here on a mismatch, since `substr` below throws if the body is shorter than the
  // greeted part.
  ASSERT_EQ(body.substr(0, greeted.size()), greeted);
  const std::string rest = body.substr(greeted.size());
  EXPECT_EQ(rest.substr(0, nuv_web::live::k_heartbeat.size()), nuv_web::live::k_heartbeat);
  EXPECT_NE(rest.find("event: end\ndata: {\"reason\":\"stopped\""), std::string::npos) << rest;
  // The one journal line was sent before the heartbeats and isn't repeated while the stream waits.
  EXPECT_EQ(rest.find("event: run_event"), std::string::npos);
}

TEST_F(LiveRoutes, PollsAnswerWhatIsNewAsLines) {
  serve();
  write("r1", queued_line() + queued_line());
  Response polled = get("/api/runs/r1/events?since=0");
  EXPECT_EQ(polled.status, 200U);
  EXPECT_EQ(polled.header("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(ids(polled.body), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(get("/api/runs/r1/events?since=2").body, "");
  write("r1", queued_line() + queued_line() + finished_line(run_events::RunOutcome::Failed));
  EXPECT_EQ(get("/api/runs/r1/events?since=3").body,
            R"({"event":"end","data":{"reason":"finished","outcome":"failed","inferred":false,"note":"The run finished.",)"
            R"("live_schema_version":2}})" "\n");

  std::string many;
  for (int line = 0; line < 5000; ++line) many += queued_line();
  write("r2", many);
  std::vector<std::uint64_t> expected;
  // A poll answers at most 2000 lines: since 2000 gives 2001 to 4000, and the client asks again
  // from 4000.
  for (std::uint64_t id = 2001; id <= 4000; ++id) expected.push_back(id);
  EXPECT_EQ(ids(get("/api/runs/r2/events?since=2000").body), expected);
  const std::vector<std::uint64_t> first = ids(get("/api/runs/r2/events?since=0").body);
  ASSERT_EQ(first.size(), 2000U);
  EXPECT_EQ(first.front(), 1U);
  EXPECT_EQ(first.back(), 2000U);
  EXPECT_EQ(state_->polls->available(), 16U);
}

TEST_F(LiveRoutes, ThePollByteBoundCountsFromTheLineAfterSince) {
  serve();
  // Unreadable filler lines of exactly 1 MiB each, the line feed included.
  const std::string filler = std::string((1 << 20) - 1, 'x') + "\n";
  std::string journal;
  for (int line = 0; line < 40; ++line) journal += filler;
  journal += queued_line() + queued_line() + finished_line();
  write("r1", journal);
  const std::filesystem::path path = dir_ / "r1.jsonl";
  // From the start the bound stops the poll inside the filler, with no end.
  auto early = nuv_web::live::poll(path, "r1", 0, 600s, true);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(ids(*early).size(), 32U);
  EXPECT_EQ(early->find("\"event\":\"end\""), std::string::npos);
  // Past the 32 MiB mark: the lines after it and the end.
  auto late = nuv_web::live::poll(path, "r1", 40, 600s, true);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(ids(*late), (std::vector<std::uint64_t>{41, 42, 43}));
  EXPECT_NE(late->find("\"event\":\"end\""), std::string::npos);
  // A bound counted from the mark: 33 filler lines after line 5 stop the poll again.
  auto middle = nuv_web::live::poll(path, "r1", 5, 600s, true);
  ASSERT_TRUE(middle.has_value());
  // The ids are 6 to 37: the lines skipped before them don't use up the bound.
  EXPECT_EQ(ids(*middle).size(), 32U);
  EXPECT_EQ(ids(*middle).front(), 6U);
}

TEST_F(LiveRoutes, RefusalsComeBeforeAnyPermit) {
  serve();
  write("r1", queued_line());
  // Takes all the permits, so the 400 and 404 answers below show that the run id and its journal
  // are checked first.
  while (state_->streams->try_acquire()) {
  }
  while (state_->polls->try_acquire()) {
  }
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // `..%2Fx` decodes to `../x`, a path out of the journal directory, and is refused as a run id.
  const std::vector<Case> cases = {
      {"/api/runs/..%2Fx/events", 400, R"({"error":"not a run id"})"},
      {"/api/runs/nope/events", 404, R"({"error":"no journal for this run"})"},
      {"/api/runs/nope/events?since=1", 404, R"({"error":"no journal for this run"})"},
      {"/api/runs/r1/events", 503,
       R"({"error":"too many live streams are open; try again, or poll with `?since=`"})"},
      {"/api/runs/r1/events?since=0", 503, R"({"error":"too many polls are being answered; try again"})"},
  };
  for (const Case& c : cases) {
    const Response answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    if (c.status == 503) {
      EXPECT_EQ(answer.header("Retry-After"), "5") << c.target;
    }
  }
  // Polls still answer while every stream permit is taken.
  state_->polls->release();
  EXPECT_EQ(get("/api/runs/r1/events?since=0").status, 200U);
  for (const char* bad : {"abc", "", "-1", "1.5"}) {
    EXPECT_EQ(get(std::string("/api/runs/r1/events?since=") + bad).status, 400U) << bad;
  }
}

TEST_F(LiveRoutes, WithoutAJournalDirectory) {
  serve(false);
  const Response answer = get("/api/runs/r1/events");
  EXPECT_EQ(answer.status, 404U);
  EXPECT_EQ(answer.body, R"({"error":"no run journals here: `nuv serve` wasn't given a state database"})");
  // The list still answers without journals, as a document with no runs.
  EXPECT_EQ(get("/api/runs/live").body, R"({"schema_version":2,"runs":[]})");
}

TEST_F(LiveRoutes, OffLoopbackAFailedNodeComesWithoutDetails) {
  serve(true, false);
  write("r1", line_of({failed_node()}));
  const std::string body = get("/api/runs/r1/events?since=0").body;
  EXPECT_NE(body.find("\"message\":\"relation missing\""), std::string::npos) << body;
  EXPECT_EQ(body.find("details_at"), std::string::npos) << body;
  // The same journal is served again on loopback, so the difference comes from the address alone.
  serve(true, true);
  EXPECT_NE(get("/api/runs/r1/events?since=0").body.find("\"details_at\":\"target/run/orders.sql\""),
            std::string::npos);
}

TEST_F(LiveRoutes, TheLiveListIsCachedPerGenerationForAMoment) {
  serve();
  write("r1", line_of({run_events::RunStarted{{"model.shop.orders"}, nuv_sdk::contracts::executor::ExecutionMode::Build,
                                              true}}));
  const Response first = get("/api/runs/live");
  EXPECT_EQ(first.status, 200U);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // `rfind` from position 0 finds the text only at the very start, so this is a prefix check.
  EXPECT_EQ(first.body.rfind(R"({"schema_version":2,"runs":[{"run_id":"r1",)", 0), 0U) << first.body;
  // The run is now finished and would drop out of the list, so an unchanged body shows that the
  // cached one was sent.
  write("r1", finished_line());
  EXPECT_EQ(get("/api/runs/live").body, first.body);
  // Puts the same snapshot in again, which starts a new generation. The cached list no longer
  // applies and the journals are read afresh.
  state_->replace(state_->snapshot());
  EXPECT_EQ(get("/api/runs/live").body, R"({"schema_version":2,"runs":[]})");
}

}  // namespace
