/*
 * Checks how the server reads its options and how a router turns a request into a response,
 * without opening a socket. Base paths, host names and allowed hosts are first tested as plain
 * functions; the router tests then send requests made by get through Router::answer. The expected
 * order there is target syntax, then the host check, then the path, then the method, and an
 * earlier refusal hides the later ones. The last test covers the headers added to the answers.
 */
#include "server/server_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace nuv_web::server;
using server_support::get;

// Gives state and router the same options, so the allowed hosts and the base path come from one
// place.
std::shared_ptr<const Router> router_for(const ServeOptions& options) {
  return router_with_state(new_state(server_support::small_snapshot(), options), options);
}

TEST(ServeBasePath, TextsAreTrimmedAndCheckedSegmentBySegment) {
  const ServeOptions options = server_support::loopback_options();
  // Outer slashes are trimmed, however many, and one leading slash is put back: "//nuv//" becomes
  // "/nuv". Text with nothing left becomes the empty base, not "/". "..." is an ordinary segment,
  // as only "." and ".." are refused.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"/nuv/", "/nuv"}, {"nuv", "/nuv"},   {"//nuv//", "/nuv"},  {"/", ""},
      {"//", ""},        {"", ""},          {"/a/.../b", "/a/.../b"}, {"tools/nuv", "/tools/nuv"},
      {"a-b_c~d.e", "/a-b_c~d.e"}};
  for (const auto& [text, base] : accepted) {
    auto made = options.with_base_path(text);
    ASSERT_TRUE(made.has_value()) << text;
    EXPECT_EQ(made->base_path, base) << text;
  }
  // What trimming doesn't mend is refused: an empty segment in the middle, dot segments, and
  // characters outside the allowed set. "%" is one of those, so "%2e" is refused as written and
  // isn't decoded first.
  for (const std::string text : {"a//b", "/a/./b", "/a/../b", "/a b/", "/caf\xc3\xa9", "..", "/a/%2e"}) {
    auto made = options.with_base_path(text);
    ASSERT_FALSE(made.has_value()) << text;
    ASSERT_TRUE(std::holds_alternative<InvalidBasePath>(made.error()));
    // The error keeps the text as it was given, with its slashes: "/a b/" comes back as "/a b/".
    EXPECT_EQ(std::get<InvalidBasePath>(made.error()).path, text);
    EXPECT_EQ(to_string(made.error()), "invalid base path `" + text +
                                           "`: use segments of letters, digits, `-`, `.`, `_` or `~`, e.g. /nuv");
  }
}

TEST(ServeHostName, KeepsTheHostPartLowerCased) {
  // The port is cut at the last colon, so "a:b:c" gives "a:b". A bracketed IPv6 address keeps its
  // inner colons, and one without its closing bracket is returned whole. Only ASCII letters are
  // lowered: the bytes c3 89 stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost:8765", "localhost"}, {"LOCALHOST", "localhost"}, {"[::1]:8765", "[::1]"}, {"[::1]", "[::1]"},
      {"[::1]:80", "[::1]"},           {"[::1", "[::1"},           {":8765", ""},          {"a:b:c", "a:b"},
      {"Caf\xc3\x89:1", "caf\xc3\x89"},  {"", ""}};
  for (const auto& [value, host] : cases) EXPECT_EQ(host_name(value), host) << value;
}

TEST(ServeHostCheck, AllowedListsFollowTheListeningAddress) {
  ServeOptions loopback = server_support::loopback_options();
  // Listening on loopback brings the three local names along; configured names are put before them
  // and don't replace them.
  EXPECT_EQ(allowed_host_list(loopback), (std::vector<std::string>{"localhost", "127.0.0.1", "[::1]"}));
  loopback.allowed_hosts = {"proxy.test"};
  EXPECT_EQ(allowed_host_list(loopback), (std::vector<std::string>{"proxy.test", "localhost", "127.0.0.1", "[::1]"}));
  ServeOptions any(SocketAddress{*parse_ip("0.0.0.0"), 80});
  EXPECT_TRUE(allowed_host_list(any).empty());  // beyond loopback without names: nothing passes
  any.allowed_hosts = {"nuv.test"};
  // Beyond loopback the list is just what was configured, so localhost has to be named to be
  // accepted.
  EXPECT_EQ(allowed_host_list(any), (std::vector<std::string>{"nuv.test"}));
  for (const char* text : {"::1", "127.0.0.2", "127.255.0.1"}) EXPECT_TRUE(is_loopback(*parse_ip(text))) << text;
  for (const char* text : {"0.0.0.0", "::", "::ffff:127.0.0.1", "10.0.0.1", "::2"}) {
    EXPECT_FALSE(is_loopback(*parse_ip(text))) << text;
  }
  // parse_ip takes address literals and looks up no names.
  EXPECT_FALSE(parse_ip("localhost").has_value());
}

TEST(ServeHostCheck, RefusesWithMisdirectedRequest) {
  const auto loopback = router_for(server_support::loopback_options());
  struct Case {
    std::optional<std::string> host;
    unsigned status;
  };
  // Letter case and port play no part in the comparison; everything else must match exactly. A
  // trailing dot, a control byte or a non-ASCII letter makes another name, and a missing or empty
  // host matches none.
  const std::vector<Case> cases = {{"localhost:8765", 200},  {"LOCALHOST", 200},      {"127.0.0.1:8765", 200},
                                   {"[::1]:8765", 200},      {"[::1]", 200},          {"example.com", 421},
                                   {":8765", 421},           {std::nullopt, 421},     {"local\xc3\xa9host", 421},
                                   {"localhost\x7f", 421},   {"localhost.:8765", 421}};
  for (const Case& item : cases) {
    const Response response = loopback->answer(get("/healthz", item.host));
    EXPECT_EQ(response.status, item.status) << item.host.value_or("(none)");
    if (item.status == 421) {
      EXPECT_EQ(response.body, "host not allowed; see `nuv serve --allow-host`");
      EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  ServeOptions exposed(SocketAddress{*parse_ip("0.0.0.0"), 8765});
  exposed.allowed_hosts = {"nuv.test"};
  const auto named = router_for(exposed);
  EXPECT_EQ(named->answer(get("/healthz", "nuv.test")).status, 200u);
  EXPECT_EQ(named->answer(get("/healthz", "NUV.test:8765")).status, 200u);
  EXPECT_EQ(named->answer(get("/healthz", "localhost:8765")).status, 421u);
  // The host check comes before routing: an unknown path on a refused host is 421, not 404.
  EXPECT_EQ(named->answer(get("/nothing", "localhost")).status, 421u);
}

TEST(ServeRouter, MatchesExactPathsUnderTheBasePath) {
  auto options = server_support::loopback_options().with_base_path("/nuv/");
  ASSERT_TRUE(options.has_value());
  const auto router = router_for(*options);
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string location;
  };
  // The base path itself redirects to its slash form and the catalog page to its form without one,
  // but "/nuv/healthz/" gets no redirect and "//" isn't collapsed. The path is matched before the
  // method: POST to an unknown path is 404, to a known one 405. The small project has two nodes
  // named "orders", and asking for that name gives 400.
  const std::vector<Case> cases = {
      {"GET", "/nuv", 308, "/nuv/"},           {"GET", "/nuv/catalog/", 308, "/nuv/catalog"},
      {"GET", "/", 404, ""},                   {"GET", "/healthz", 404, ""},
      {"GET", "/nuv/healthz", 200, ""},        {"GET", "/nuv/healthz?x=1", 200, ""},
      {"GET", "/nuv/healthz/", 404, ""},       {"GET", "/nuv//healthz", 404, ""},
      {"HEAD", "/nuv/healthz", 200, ""},       {"POST", "/nuv/healthz", 405, ""},
      {"DELETE", "/nuv", 405, ""},             {"POST", "/nuv/nothing", 404, ""},
      {"GET", "/nuv/api/node?id=orders", 400, ""}};
  for (const Case& item : cases) {
    const Response response = router->answer(get(item.target, "localhost", item.method));
    EXPECT_EQ(response.status, item.status) << item.method << " " << item.target;
    if (!item.location.empty()) {
      EXPECT_EQ(response.header("Location"), item.location) << item.target;
    }
    // HEAD is listed beside GET, as it is answered wherever GET is.
    if (item.status == 405) {
      EXPECT_EQ(response.header("Allow"), "GET,HEAD");
    }
    // Answers made by the routing itself carry no text; the 400 of the node handler is left out of
    // this check.
    if (item.status == 404 || item.status == 405 || item.status == 308) {
      EXPECT_TRUE(response.body.empty());
    }
  }
  EXPECT_TRUE(router->answer(get("/nuv/healthz", "localhost", "HEAD")).body.empty());
  EXPECT_EQ(router->answer(get("/nuv/healthz")).body, "ok");

  const auto bare = router_for(server_support::loopback_options());
  // The target is a path from the root: a leading "//" names no host, so "//healthz" is the path
  // with an empty first segment; a target that is no such path is refused.
  const std::vector<std::pair<std::string, unsigned>> targets = {
      {"//healthz", 404},          {"//x/api/graph", 404},  {"//", 404},   {"//x/", 404},
      {"/healthz", 200},           {"healthz", 400},        {"*", 400},    {"http://localhost/healthz", 200},
      {"/healthz#top", 400},       {"/%zz", 400}};
  for (const auto& [target, status] : targets) {
    EXPECT_EQ(bare->answer(get(target)).status, status) << target;
  }
  // The redirect target follows the base path: "/catalog" here, "/nuv/catalog" above.
  EXPECT_EQ(bare->answer(get("/catalog/")).status, 308u);
  EXPECT_EQ(bare->answer(get("/catalog/")).header("Location"), "/catalog");
  // No bare base-path redirect without a base path: "/" is the home page itself.
  EXPECT_EQ(bare->answer(get("/")).status, 200u);
  EXPECT_FALSE(bare->answer(get("/")).header("Location"));
}

// A client may send the whole URL as the target: its path is routed, and its authority is the
// host the check judges, whatever Host says.
TEST(ServeRouter, AnAbsoluteTargetIsRoutedByItsPathAndJudgedByItsAuthority) {
  const auto router = router_for(server_support::loopback_options());
  struct Case {
    std::string target;
    std::optional<std::string> host;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"http://localhost/healthz", "localhost", 200},
      {"http://127.0.0.1:8765/healthz", std::nullopt, 200},
      {"HTTP://LOCALHOST:1/healthz", "localhost", 200},
      {"https://[::1]:8765/healthz", "localhost", 200},
      {"http://localhost/healthz", "evil.test", 200},    // Host is not what is judged
      {"http://evil.test/healthz", "localhost", 421},    // the authority is
      {"http://evil.test:8765/nothing", "localhost", 421},
      {"http://localhost", "localhost", 200},            // an empty path is the root
      {"http://localhost?x=1", "localhost", 200},
      {"http://localhost//x/api/graph", "localhost", 404},
      {"http://localhost/nothing", "localhost", 404},
      {"http://user@localhost/healthz", "localhost", 400},
      {"ftp://localhost/healthz", "localhost", 400},
      {"http:///healthz", "localhost", 400},
      {"http://localhost/healthz#top", "localhost", 400},
      {"http://localhost/%zz", "localhost", 400},
  };
  for (const Case& item : cases) {
    const Response response = router->answer(get(item.target, item.host));
    EXPECT_EQ(response.status, item.status) << item.target << " with Host " << item.host.value_or("(none)");
    // The root also answers 200, but with a page, so "ok" is expected of the health path alone.
    if (item.status == 200 && item.target.find("healthz") != std::string::npos) {
      EXPECT_EQ(response.body, "ok") << item.target;
    }
  }
}

TEST(ServeRouter, HeadGetsTheStatusAndHeadersOfGetAndNoBody) {
  auto options = server_support::loopback_options().with_base_path("/nuv");
  const auto router = router_for(*options);
  struct Case {
    std::string target;
    std::optional<std::string> host;
    unsigned status;
  };
  // Answers of a handler, of the routing itself and of the host check alike.
  const std::vector<Case> cases = {{"/nuv/healthz", "localhost", 200},        {"/nuv", "localhost", 308},
                                   {"/nope", "localhost", 404},               {"/nuv/healthz", "evil.test", 421},
                                   {"/nuv/healthz", std::nullopt, 421},       {"/nuv/%zz", "localhost", 400},
                                   {"/nuv/api/node?id=nothing", "localhost", 404}};
  for (const Case& item : cases) {
    const Response got = router->answer(get(item.target, item.host));
    // get takes the host before the method, so a HEAD request has to pass its host explicitly,
    // even when it is absent.
    const Response head = router->answer(get(item.target, item.host, "HEAD"));
    EXPECT_EQ(got.status, item.status) << item.target;
    EXPECT_EQ(head.status, got.status) << item.target;
    // The whole header lists are compared, so a header that is missing, added or changed for HEAD
    // fails here.
    EXPECT_EQ(head.headers, got.headers) << item.target;
    EXPECT_TRUE(head.body.empty()) << item.target << ": " << head.body;
  }
}

TEST(ServeRouter, ParametersTakeOneNonEmptyDecodedSegment) {
  Router router("/nuv");
  // A route of the test's own on a router without state; the handler sends back the decoded value
  // of {run}, so the body shows what was captured.
  router.add("/runs/{run}/events", [](const Call& call) { return plain(200, call.params.at(0).second); });
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // The target is split into segments before they are decoded. An empty segment doesn't fill
  // {run}, two segments don't either, and a trailing slash is one segment too many. "%ff" does
  // match the route, but the byte it decodes to is no UTF-8, so the answer is 400 and not 404.
  const std::vector<Case> cases = {{"/nuv/runs/r1/events", 200, "r1"},
                                   {"/nuv/runs/a%20b/events", 200, "a b"},
                                   {"/nuv/runs//events", 404, ""},
                                   {"/nuv/runs/a/b/events", 404, ""},
                                   {"/nuv/runs/r1/events/", 404, ""},
                                   {"/nuv/runs/%ff/events", 400, "Invalid URL"}};
  for (const Case& item : cases) {
    const Response response = router.answer(get(item.target));
    EXPECT_EQ(response.status, item.status) << item.target;
    EXPECT_EQ(response.body, item.body) << item.target;
  }
}

TEST(ServeSecurityHeaders, EveryAnswerLeavesWithThem) {
  auto options = server_support::loopback_options().with_base_path("nuv");
  const auto router = router_for(*options);
  // One request for each way an answer comes about: a handler's success, an unknown path, a wrong
  // method, a redirect, a refused host and a handler's own error.
  for (const auto& request : {get("/nuv/healthz"), get("/nope"), get("/nuv/healthz", "localhost", "PUT"), get("/nuv"),
                              get("/nuv/healthz", "evil.test"), get("/nuv/api/node?id=nothing")}) {
    const Response response = router->answer(request);
    EXPECT_EQ(response.header("Content-Security-Policy"),
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' data:; "
              "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'")
        << request.target;
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff") << request.target;
    EXPECT_EQ(response.header("Referrer-Policy"), "no-referrer") << request.target;
    EXPECT_EQ(response.header("Cache-Control"), "no-store") << request.target;
  }
  // A handler may choose its own caching but not its own policy. The lower-case cache-control is
  // kept and found under the usual spelling, and no-store isn't put over it. The two policies give
  // way to the server's single one.
  Response own = plain(200, "font");
  own.headers.emplace_back("cache-control", "public, max-age=31536000, immutable");
  own.headers.emplace_back("Content-Security-Policy", "default-src *");
  own.headers.emplace_back("content-security-policy", "script-src *");
  const Response secured = security_headers(own);
  EXPECT_EQ(secured.header("Cache-Control"), "public, max-age=31536000, immutable");
  // Counts the entries themselves, since a lookup by name would not show a second one.
  EXPECT_EQ(std::count_if(secured.headers.begin(), secured.headers.end(),
                          [](const auto& header) { return header.first == "Content-Security-Policy"; }),
            1);
  EXPECT_TRUE(secured.header("Content-Security-Policy")->starts_with("default-src 'none';"));
  // The message is escaped as JSON: the quote after x arrives as \" and the backticks stay as they
  // are.
  EXPECT_EQ(error(404, "no node `x\"`").body, R"({"error":"no node `x\"`"})");
  EXPECT_EQ(error(404, "x").header("Content-Type"), "application/json");
}

}  // namespace
