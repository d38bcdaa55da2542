/*
 * Checks the routes behind the dashboard: version, graph, fonts, shell, home and page, and the
 * pool their work is assigned to. A test makes a state, builds a router over it and compares
 * answers with what the snapshot itself gives. The state is shared with the router, so `replace`
 * on it changes what a router built earlier answers; several tests rely on that to show that
 * nothing stale is served. The graph tests follow one document through its plain form, its gzip
 * form and the tag that lets a client keep it.
 */
#include "server/server_support.hpp"

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace nuv_web::server;
using server_support::get;

// A fresh state at generation 1 over the small snapshot. `ip` has to be a valid address literal,
// as the result of `parse_ip` is used unchecked.
std::shared_ptr<AppState> state_on(std::string_view ip) {
  return new_state(server_support::small_snapshot(),
                   ServeOptions(SocketAddress{*parse_ip(ip), 8765}));
}

TEST(ServeDashboardRoutes, VersionHidesTheSourceAndTheReloadErrorOffLoopback) {
  struct Case {
    std::string ip;
    bool failed;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", false, R"({"api":1,"generation":1,"source":"target","last_error":null})"},
      {"127.0.0.1", true, R"({"api":1,"generation":1,"source":"target","last_error":"error[NUV-E0201]: no manifest"})"},
      {"0.0.0.0", false, R"({"api":1,"generation":1,"source":null,"last_error":null})"},
      {"::ffff:127.0.0.1", true, R"({"api":1,"generation":1,"source":null,"last_error":"reload failed; see the server log"})"},
  };
  for (const Case& item : cases) {
    auto state = state_on(item.ip);
    // A failed reload records its message and leaves the generation at 1, since the old snapshot
    // is still the one served.
    if (item.failed) state->failed("error[NUV-E0201]: no manifest");
    ServeOptions options(SocketAddress{*parse_ip(item.ip), 8765});
    // The request below is sent under this host name, so the same request serves all four
    // addresses.
    options.allowed_hosts = {"nuv.test"};
    const auto router = router_with_state(state, options);
    const Response answer = router->answer(get("/api/version", "nuv.test"));
    EXPECT_EQ(answer.status, 200u) << item.ip;
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, item.body) << item.ip;
  }
  auto state = state_on("127.0.0.1");
  // Replacing the snapshot raises the generation from 1 to 2.
  state->replace(std::make_shared<const Snapshot>(server_support::small_snapshot()));
  const auto router = router_with_state(state, server_support::loopback_options());
  EXPECT_EQ(router->answer(get("/api/version")).body, R"({"api":1,"generation":2,"source":"target","last_error":null})");
}

TEST(ServeDashboardRoutes, GraphIsTheDocumentOfTheCurrentSnapshot) {
  auto state = state_on("127.0.0.1");
  const auto router = router_with_state(state, server_support::loopback_options());
  std::string expected;
  // Written from a separate copy of the sample, so that the route is compared with the document's
  // own writer and not with itself.
  server_support::small_snapshot().document.append_compact_json(expected);
  const Response first = router->answer(get("/api/graph"));
  EXPECT_EQ(first.body, expected);
  EXPECT_TRUE(first.body.starts_with(R"({"schema_version":1,"nodes":)")) << first.body.substr(0, 40);
  EXPECT_EQ(router->answer(get("/api/graph")).body, expected);

  const Snapshot small = server_support::small_snapshot();
  nuv_lineage::exports::GraphDocument fewer = small.document;
  // One node fewer is enough to make the two documents differ.
  fewer.nodes.pop_back();
  Snapshot changed(std::move(fewer), small.source, small.index);
  std::string shorter;
  // Has to come before `changed` is moved into the state.
  changed.document.append_compact_json(shorter);
  state->replace(std::make_shared<const Snapshot>(std::move(changed)));
  // The router was built before the replacement, so it must look up the current snapshot for each
  // request.
  EXPECT_EQ(router->answer(get("/api/graph")).body, shorter);
}

TEST(ServeDashboardRoutes, GraphIsGzipWhenTheClientTakesIt) {
  struct Case {
    std::optional<std::string> accept;
    bool gzip;
  };
  // Names are compared whole and without case, and `x-gzip` is taken as gzip. A weight of zero
  // refuses, however it is written, while 0.001 still accepts. `*` covers gzip unless gzip has an
  // entry of its own, so `gzip;q=0, *` stays plain.
  const std::vector<Case> cases = {
      {std::nullopt, false},      {"gzip", true},           {"GZIP", true},           {"x-gzip", true},
      {"br, gzip;q=0.8", true},   {"gzip;q=0", false},      {"gzip; q=0.000", false}, {"gzip;q=0.001", true},
      {"*", true},                {"*;q=0", false},         {"gzip;q=0, *", false},   {"identity", false},
      {"deflate, br", false},     {"", false},              {" gzip ;Q=1 ", true},    {"gzipped", false},
  };
  auto state = state_on("127.0.0.1");
  const auto router = router_with_state(state, server_support::loopback_options());
  const std::string expected(state->snapshot()->graph_json());
  for (const Case& item : cases) {
    Request request = get("/api/graph");
    // No value means that the header is absent, which is not the same as an empty one; both get
    // the plain document.
    request.accept_encoding = item.accept;
    const Response answer = router->answer(request);
    const std::string shown = item.accept.value_or("(none)");
    EXPECT_EQ(answer.status, 200u) << shown;
    // Sent with the plain answer too, or a cache could hand one form to a client that asked for
    // the other.
    EXPECT_EQ(answer.header("Vary"), "Accept-Encoding") << shown;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << shown;
    if (item.gzip) {
      EXPECT_EQ(answer.header("Content-Encoding"), "gzip") << shown;
      EXPECT_EQ(server_support::gunzipped(answer.body), expected) << shown;
    } else {
      EXPECT_FALSE(answer.header("Content-Encoding").has_value()) << shown;
      EXPECT_EQ(answer.body, expected) << shown;
    }
  }
}

TEST(ServeDashboardRoutes, AGraphOfManyPiecesIsTheSameDocumentPlainOrGzip) {
  // Over two of the compressor's 4 MiB pieces, with a "<" and text that is not ASCII.
  const Snapshot small = server_support::small_snapshot();
  nuv_lineage::exports::GraphDocument large = small.document;
  for (int index = 0; index < 60'000; ++index) {
    nuv_lineage::exports::GraphNode node;
    node.id = fmt::format("model.big.m{:05}", index);
    node.name = fmt::format("m{:05} <é>", index);
    node.relation = "db.big.m" + std::to_string(index);
    node.columns = {"id", "amount", fmt::format("c{}", index % 97)};
    large.nodes.push_back(std::move(node));
  }
  std::string expected;
  large.append_compact_json(expected);
  // Guards the test itself: 60,000 nodes need about 140 bytes each to pass 8 MiB. With smaller
  // nodes the document would no longer span more than two pieces.
  ASSERT_GT(expected.size(), std::size_t{8} << 20);
  auto state = state_on("127.0.0.1");
  state->replace(std::make_shared<const Snapshot>(Snapshot(std::move(large), small.source, small.index)));
  const auto router = router_with_state(state, server_support::loopback_options());
  EXPECT_EQ(state->snapshot()->graph_size(), expected.size());
  // The tag is the length of the plain document in hex, a dash, and its CRC-32 as eight hex
  // digits. A document of 255 bytes would have a tag that starts with `ff-`.
  EXPECT_EQ(state->snapshot()->graph_tag(), fmt::format("{:x}-{:08x}", expected.size(),
                                                        crc32(0, reinterpret_cast<const Bytef*>(expected.data()),
                                                              static_cast<uInt>(expected.size()))));
  EXPECT_EQ(state->snapshot()->graph_json(), expected);
  const Response plain = router->answer(get("/api/graph"));
  EXPECT_EQ(plain.body.size(), expected.size());
  // Compared inside `EXPECT_TRUE`, so a failure doesn't print two texts of over 8 MiB each.
  EXPECT_TRUE(plain.body == expected);
  Request packed_request = get("/api/graph");
  packed_request.accept_encoding = "gzip";
  const Response packed = router->answer(packed_request);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(server_support::gunzipped(packed.body) == expected);
  EXPECT_LT(packed.body.size(), expected.size() / 4);
  // HEAD gets no body, even for a document this large.
  EXPECT_TRUE(router->answer(get("/api/graph", std::string("localhost:8765"), "HEAD")).body.empty());
}

// A tag stands for one exact document, so an answer asked for under the current tag can be kept
// for a year (31536000 seconds) without asking again. Under a wrong or missing tag the document is
// still sent, but must not be stored.
TEST(ServeDashboardRoutes, GraphAskedForUnderItsTagMayBeKept) {
  auto state = state_on("127.0.0.1");
  const auto router = router_with_state(state, server_support::loopback_options());
  const std::string tag(state->snapshot()->graph_tag());
  const std::string json(state->snapshot()->graph_json());
  EXPECT_EQ(tag, fmt::format("{:x}-{:08x}", json.size(), crc32(0, reinterpret_cast<const Bytef*>(json.data()),
                                                                 static_cast<uInt>(json.size()))));
  EXPECT_EQ(router->answer(get("/api/graph?v=" + tag)).header("Cache-Control"), "private, max-age=31536000, immutable");
  // Other parameters don't matter, and of two `v` the first one counts.
  EXPECT_EQ(router->answer(get("/api/graph?x=1&v=" + tag + "&v=other")).header("Cache-Control"),
            "private, max-age=31536000, immutable");
  // No tag, an empty one, one of the right shape but for another document, and the right one with
  // a letter too many: the whole tag has to match.
  const std::vector<std::string> others = {"/api/graph", "/api/graph?v=", "/api/graph?v=0-00000000", "/api/graph?v=" + tag + "x"};
  for (const std::string& target : others) {
    const Response answer = router->answer(get(target));
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << target;
    EXPECT_EQ(answer.body, json) << target;
  }
  // Another document has another tag; the old tag is no longer kept.
  const Snapshot small = server_support::small_snapshot();
  nuv_lineage::exports::GraphDocument fewer = small.document;
  fewer.nodes.pop_back();
  Snapshot changed(std::move(fewer), small.source, small.index);
  state->replace(std::make_shared<const Snapshot>(std::move(changed)));
  EXPECT_NE(state->snapshot()->graph_tag(), tag);
  // If this could be kept, the client would hold the new document under the old one's tag.
  EXPECT_EQ(router->answer(get("/api/graph?v=" + tag)).header("Cache-Control"), "no-store");
}

TEST(ServeDashboardRoutes, FontsByExactNameWithTheYearLongCache) {
  const auto router = router_with_state(state_on("127.0.0.1"), server_support::loopback_options());
  const Response font = router->answer(get("/assets/fonts/IBMPlexSans-Regular-Latin1.woff2"));
  EXPECT_EQ(font.status, 200u);
  EXPECT_EQ(font.header("Content-Type"), "font/woff2");
  EXPECT_EQ(font.header("Cache-Control"), "public, max-age=31536000, immutable");
  // The signature that opens a WOFF2 file.
  EXPECT_TRUE(font.body.starts_with("wOF2"));
  // Another case, an unknown name, and the right name followed by an encoded NUL byte, which must
  // not be cut off to make a match.
  for (const std::string target : {"/assets/fonts/ibmplexsans-regular-latin1.woff2", "/assets/fonts/x.woff2",
                                   "/assets/fonts/IBMPlexSans-Regular-Latin1.woff2%00"}) {
    const Response missing = router->answer(get(target));
    EXPECT_EQ(missing.status, 404u) << target;
    EXPECT_TRUE(missing.body.empty()) << target;
    // A miss isn't stored, unlike the font itself, which may be kept for a year.
    EXPECT_EQ(missing.header("Cache-Control"), "no-store") << target;
  }
}

// A snapshot without a dashboard answers from the empty one.
TEST(ServeDashboardRoutes, HomeShellAndPageFromTheEmptyDashboard) {
  const auto router = router_with_state(state_on("127.0.0.1"), server_support::loopback_options());
  const Response shell = router->answer(get("/api/shell"));
  auto read = nuv_core::json::parse(shell.body);
  ASSERT_TRUE(read.has_value()) << shell.body;
  EXPECT_EQ(*read->find("project")->as_string(), "project");
  EXPECT_EQ(*read->find("mode")->as_string(), "local");
  EXPECT_EQ(*read->find("read_only")->as_bool(), true);
  const Response home = router->answer(get("/api/home"));
  auto document = nuv_core::json::parse(home.body);
  ASSERT_TRUE(document.has_value()) << home.body;
  EXPECT_EQ(*document->find("scope")->as_string(), "project/default");
  // With no run store behind the empty dashboard, home is still a 200-style document that says so
  // in its state, not an error text.
  EXPECT_EQ(*document->find("state")->as_string(), "no_store");
  for (const std::string target : {"/", "/index.html"}) {
    const Response page = router->answer(get(target));
    EXPECT_EQ(page.status, 200u) << target;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // The doctype may be written in either case, as HTML allows.
    EXPECT_TRUE(page.body.starts_with("<!doctype html>") || page.body.starts_with("<!DOCTYPE html>")) << target;
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
  }
  EXPECT_EQ(router->answer(get("/healthz")).header("Content-Type"), "text/plain; charset=utf-8");
  // The icon a browser asks for by itself: answered, with nothing in it, and the fixed headers.
  const Response icon = router->answer(get("/favicon.ico"));
  // 204 means that there is no content, so the browser's request doesn't end as a 404.
  EXPECT_EQ(icon.status, 204u);
  EXPECT_TRUE(icon.body.empty());
  EXPECT_EQ(icon.header("X-Content-Type-Options"), "nosniff");
}

}  // namespace

namespace {

// Work that reads run journals can take seconds on a long journal: it runs on the journals' own
// pool, so the routes that read no journal always find a thread.
TEST(ServeDashboardRoutes, RoutesThatReadJournalsRunOnTheirOwnPool) {
  const auto router = router_with_state(state_on("127.0.0.1"), server_support::loopback_options());
  struct Case {
    std::string path;
    bool journals;
  };
  // The start of the path doesn't decide: `/state/plan` reads no journal although `/state/runs`
  // does, and `/` does while `/catalog` doesn't.
  const std::vector<Case> cases = {
      {"/", true},
      {"/index.html", true},
      {"/state/runs", true},
      {"/state/runs/0123456789abcdef", true},
      {"/state/runs/0123456789abcdef/card", true},
      {"/api/state/runs", true},
      {"/api/state/runs/0123456789abcdef", true},
      {"/catalog", false},
      {"/api/catalog", false},
      {"/api/graph", false},
      {"/api/search?q=orders", false},
      {"/state/plan", false},
      {"/api/version", false},
  };
  for (const Case& item : cases) {
    // Asks for the match alone and doesn't run the work, so the run id needs no journal behind it.
    const auto routed = router->route(get(item.path));
    // Null when the path led to something other than a match. Otherwise it points into `routed`,
    // which has to stay alive while it is used.
    const auto* matched = std::get_if<Router::Matched>(&routed);
    ASSERT_NE(matched, nullptr) << item.path;
    EXPECT_EQ(matched->work == Work::Journals, item.journals) << item.path;
  }
}

}  // namespace
