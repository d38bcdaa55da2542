/*
 * Tests the state pages and their JSON counterparts by sending requests to a router and checking
 * status, headers and a piece of the body. Most run on the small snapshot with no dashboard
 * attached, so they show what the routes say when there is no plan and no run to find. The last
 * test attaches run journals in a temporary directory and watches their cache to see whether a
 * request got as far as a lookup.
 */
#include "server/server_support.hpp"

#include "dashboard/sample.hpp"

#include <nuv_web/dashboard/journal.hpp>
#include <nuv_web/state_pages/routes.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace nuv_web::server {
namespace {

namespace fs = std::filesystem;

// An empty base leaves the options as they are; any other has to be valid, as the result is
// dereferenced.
std::shared_ptr<const Router> state_router(Snapshot snapshot, const std::string& base = "") {
  ServeOptions options = server_support::loopback_options();
  if (!base.empty()) options = *options.with_base_path(base);
  return router_with_state(new_state(std::move(snapshot), options), options);
}

// A missing header reads as an empty string, so it fails a comparison with an expected value and
// needs no check of its own.
std::string header(const Response& response, std::string_view name) {
  return std::string(response.header(name).value_or(""));
}

TEST(StateRoutes, RedirectsAreRelative) {
  const auto router = state_router(server_support::small_snapshot(), "/nuv");
  const Response bare = router->answer(server_support::get("/nuv/state"));
  EXPECT_EQ(bare.status, 307U);
  // Relative targets resolve against the requested path, so both forms lead to /nuv/state/plan:
  // "state/plan" replaces the last segment of /nuv/state, and "plan" is added after /nuv/state/.
  EXPECT_EQ(header(bare, "Location"), "state/plan");
  EXPECT_TRUE(bare.body.empty());
  const Response slash = router->answer(server_support::get("/nuv/state/"));
  EXPECT_EQ(slash.status, 307U);
  EXPECT_EQ(header(slash, "Location"), "plan");
}

TEST(StateRoutes, AnswersAndRefusals) {
  const auto router = state_router(server_support::small_snapshot());
  struct Case {
    std::string target;
    unsigned status;
    std::string content_type;
    std::string body_part;
  };
  // An empty body_part is found in any body, so those rows check status and headers only. The card
  // route asks for its node parameter before it looks for the run: without one it answers 400 even
  // for an unknown run. The id "%3Cb%3E%26" decodes to "<b>&" and must be escaped again in the
  // page.
  const std::vector<Case> cases{
      {"/state/plan", 200, "text/html; charset=utf-8", "<title>"},
      {"/state/plan?node=a&node=b", 400, "text/plain; charset=utf-8", "duplicate field `node`"},
      {"/api/state/plan?node=a&node=b", 400, "text/plain; charset=utf-8", "duplicate field `node`"},
      {"/api/state/plan", 200, "application/json", "\"schema_version\""},
      {"/api/state/plan/nope", 404, "application/json",
       "{\"error\":\"no such planned node, or no plan: see /api/state/plan\"}"},
      {"/state/runs?outcome=&target=&date=", 200, "text/html; charset=utf-8", "<h1>Runs</h1>"},
      {"/api/state/runs", 200, "application/json", ""},
      {"/api/state/runs/nope", 404, "application/json",
       "{\"error\":\"no such run among the listed ones: see /api/state/runs\"}"},
      {"/state/runs/%3Cb%3E%26", 404, "text/html; charset=utf-8", "No listed run has the id <code>&lt;b&gt;&amp;</code>."},
      {"/state/runs/%FF", 400, "text/plain; charset=utf-8", ""},
      {"/state/runs/nope/card", 400, "text/plain; charset=utf-8", "missing field `node`"},
      {"/state/runs/nope/card?node=a", 404, "text/plain; charset=utf-8", "no such node in this run"},
  };
  for (const Case& c : cases) {
    const Response response = router->answer(server_support::get(c.target));
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(header(response, "Content-Type"), c.content_type) << c.target;
    EXPECT_NE(response.body.find(c.body_part), std::string::npos) << c.target << "\n" << response.body.substr(0, 300);
    EXPECT_EQ(header(response, "Cache-Control"), "no-store") << c.target;
  }
}

TEST(StateRoutes, EmptyFiltersAnswerAsNone) {
  const auto router = state_router(server_support::small_snapshot());
  EXPECT_EQ(router->answer(server_support::get("/state/runs?outcome=&target=&date=")).body,
            router->answer(server_support::get("/state/runs")).body);
  // An empty string and an absent value both come out as no filter; "dev" passes through
  // unchanged.
  const auto query = state_pages::filter({std::string(), std::string("dev"), std::nullopt, std::string()});
  EXPECT_FALSE(query.outcome);
  EXPECT_EQ(query.target, "dev");
  EXPECT_FALSE(query.run);
}

// A run id from the URL reaches a journal file only when it is a usable id: a path that climbs
// out of the journal directory finds nothing and reads nothing.
TEST(StateRoutes, CardOfAClimbingRunIdReadsNothing) {
  // The process id keeps test processes running side by side out of each other's directory;
  // remove_all clears what an earlier run may have left under the same id.
  const fs::path dir = fs::temp_directory_path() / ("nuv-state-routes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "store");
  const fs::path db = dir / "store" / "state.db";
  const auto journals = nuv_sdk::run_journal::Journals::beside(db);
  // The directory has to exist for the ".." steps of the path below to resolve.
  fs::create_directories(journals.dir);
  // What "../../x" would name from inside the journal directory.
  std::ofstream(journals.dir / ".." / ".." / "x.jsonl") << "{}\n";
  std::ofstream(dir / "x.jsonl") << "{}\n";
  dashboard::Dashboard attached =
      dashboard::sample::recorded_dashboard().with_journals(nuv_sdk::run_journal::Journals::beside(db));
  // Copied before the dashboard is moved away; the pointer shares the cache that the router will
  // use.
  const auto cache = attached.journals.cache;
  const auto router = state_router(server_support::small_snapshot().with_dashboard(std::move(attached)));
  // "%2F" is decoded after the path is split, so the whole climbing text arrives as one {run}
  // segment. With plain slashes the route wouldn't match and the request wouldn't reach the card
  // handler.
  for (const std::string target : {"/state/runs/..%2F..%2Fx/card?node=a", "/state/runs/..%2Fx/card?node=a"}) {
    const Response response = router->answer(server_support::get(target));
    EXPECT_EQ(response.status, 404U) << target;
    EXPECT_EQ(response.body, "no such node in this run") << target;
  }
  {
    // The cache is read under its own mutex. An empty map shows that neither request left an entry
    // behind.
    const std::lock_guard lock(cache->mutex);
    EXPECT_TRUE(cache->runs.empty());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nuv_web::server
