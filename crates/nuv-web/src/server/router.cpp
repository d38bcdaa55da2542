// The route table under the base path, the host check and the security headers.

#include <nuv_web/lineage/routes.hpp>
#include <nuv_web/live/routes.hpp>
#include <nuv_web/server/api.hpp>
#include <nuv_web/server/catalog_routes.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/state_pages/routes.hpp>

#include "server/ascii.hpp"
#include "server/dashboard_routes.hpp"
#include "server/gzip.hpp"
#include "server/stream.hpp"

#include <nuv_core/json/value.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/text/utf8.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <span>

namespace nuv_web::server {

namespace {

// Builds the table of GET and HEAD routes and answers requests from it. A route is stored as
// segments, base path included; a request is checked for its host, split the same way and compared
// with the routes in the order they were added. The match then goes to a plain handler or to an
// asynchronous one, and the answer, like every refusal, leaves through the security headers.
// Routes and allowed hosts are set up before requests are served, since matches point into the
// table.
constexpr std::string_view k_csp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

// "/a/b" gives a, b; "/" gives one empty segment; "/a/" gives a and an empty segment.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  // Only one leading slash goes, so "//x" gives an empty segment and then x. An empty path gives
  // the same single empty segment as "/".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

// At least one character must stand between the braces; "{}" is a literal segment.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Gives none for a broken percent escape or for bytes that are not UTF-8. Decoding comes after the
// split at slashes, so "a%2Fb" is one value, "a/b".
std::optional<std::string> decode_segment(std::string_view segment) {
  const auto encoded = boost::urls::make_pct_string_view(segment);
  if (!encoded) return std::nullopt;
  std::string decoded = encoded->decode();
  if (!nuv_core::text::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

Response redirect_to(std::string location) {
  Response response;
  response.status = 308;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

}  // namespace

// The first header of that name wins. The view points into this response and lasts only as long as
// that header is left alone.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// Removes every header of that name, whatever its case, so exactly one is left, at the end of the
// list.
void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return ascii::equal_ignoring_case(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

// The JSON writer quotes the message, so it may hold any punctuation. The status is set last
// because json() leaves the default one.
Response error(unsigned status, std::string_view message) {
  nuv_core::json::Writer out;
  out.begin_object().key("error").string(message).end_object();
  Response response = json(out.take());
  response.status = status;
  return response;
}

Response json(std::string body) {
  Response response;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

// An entry that names gzip outranks "*" wherever it stands: "gzip;q=0, *" gives false, "br, *"
// gives true. A missing or empty header gives false.
bool accepts_gzip(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return false;
  std::optional<bool> gzip;
  std::optional<bool> any;
  std::string_view rest = *accept_encoding;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    const std::string_view coding = ascii::trimmed(item.substr(0, semicolon));
    bool taken = true;
    std::string_view parameters = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    while (!parameters.empty()) {
      const std::size_t next = parameters.find(';');
      const std::string_view parameter = ascii::trimmed(parameters.substr(0, next));
      parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
      // Parameters other than a quality are passed over; an entry without one stays accepted.
      if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
      // A quality is "0" or "1" with at most three decimals: only zeros after the "0" refuse.
      const std::string_view value = parameter.substr(2);
      // For "0" the search starts at the end and finds nothing, so the coding is refused, as for
      // "0.000"; in "0.001" it finds the 1 and the coding is accepted.
      taken = !(value.starts_with('0') && value.find_first_not_of("0.", 1) == std::string_view::npos);
    }
    if (ascii::equal_ignoring_case(coding, "gzip") || ascii::equal_ignoring_case(coding, "x-gzip")) {
      // With repeated entries one acceptance is enough: "gzip;q=0, x-gzip" gives true.
      gzip = gzip.value_or(false) || taken;
    } else if (coding == "*") {
      any = any.value_or(false) || taken;
    }
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

Response plain(unsigned status, std::string body) {
  Response response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

// The first three headers override what a handler set; Cache-Control is only a default, so a
// handler that wants its answer cached sets its own.
Response security_headers(Response response) {
  response.set_header("Content-Security-Policy", std::string(k_csp));
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  if (!response.header("Cache-Control")) response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

// Lowers the case and drops the port: "Example.com:80" gives "example.com" and "[::1]:8080" gives
// "[::1]". A bracketed address is cut at its bracket, since its own colons would mislead the
// search for the port.
std::string host_name(std::string_view value) {
  const std::string lowered = ascii::lowered(value);
  if (!lowered.empty() && lowered.front() == '[') {
    const std::size_t close = lowered.find(']');
    return close == std::string::npos ? lowered : lowered.substr(0, close + 1);
  }
  const std::size_t colon = lowered.rfind(':');
  return colon == std::string::npos ? lowered : lowered.substr(0, colon);
}

std::vector<std::string> allowed_host_list(const ServeOptions& options) {
  std::vector<std::string> names = options.allowed_hosts;
  if (is_loopback(options.addr.ip)) {
    // Written as host_name() gives them: lower case, no port, brackets kept. Another form would
    // not compare equal.
    names.insert(names.end(), {"localhost", "127.0.0.1", "[::1]"});
  }
  return names;
}

namespace {

// A target in absolute form: an "http" or "https" URL (any case) with a host and no user
// information, its path empty or from the root; none for anything else.
std::optional<boost::urls::url_view> absolute_form(std::string_view target) {
  const auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return std::nullopt;
  const std::string scheme = ascii::lowered(url->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!url->has_authority() || url->encoded_host().empty() || url->has_userinfo()) return std::nullopt;
  // The view points into the target's text, so the request must outlive it.
  return *url;
}

// A missing host is refused. The comparison is exact against the lowered name without its port, so
// a list entry with capitals or a port never matches.
bool host_allowed(const std::vector<std::string>& allowed, std::optional<std::string_view> host) {
  if (!host) return false;
  const std::string_view value = *host;
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte < 127);
  });
  if (!visible) return false;
  const std::string name = host_name(value);
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

}  // namespace

// None means the request may go on; otherwise the result is the refusal to send.
std::optional<Response> check_host(const std::vector<std::string>& allowed, std::optional<std::string_view> host) {
  if (host_allowed(allowed, host)) return std::nullopt;
  return plain(421, "host not allowed; see `nuv serve --allow-host`");
}

bool is_head(const Request& request) { return request.method == "HEAD"; }

Router::Router(std::string base_path) : base_path_(std::move(base_path)) {}

std::string Router::registered(std::string_view path) const { return base_path_ + std::string(path); }

// With base "/nuv", "/healthz" is stored as the segments "nuv" and "healthz". Parameter names are
// kept in path order, which route() relies on to pair them with values. Where two routes fit the
// same path, the one added first answers.
void Router::add(std::string_view path, Handler handler, Work work, BadSegment bad) {
  Route route;
  const std::string full = registered(path);
  for (const std::string_view segment : path_segments(full)) {
    route.segments.emplace_back(segment);
    if (is_parameter(segment)) route.names.emplace_back(segment.substr(1, segment.size() - 2));
  }
  route.handler = std::move(handler);
  route.work = work;
  route.bad = bad;
  routes_.push_back(std::move(route));
}

// The plain handler stays empty: answer() looks at the asynchronous route first and does not call
// it. The route is attached to the entry that add() has just put at the back.
void Router::add_async(std::string_view path, std::shared_ptr<const AsyncRoute> async) {
  add(path, Handler{}, Work::Worker);
  routes_.back().async = std::move(async);
}

// Both paths get the base path in front. The location is fixed when the route is added, so a
// request's query is not carried over.
void Router::redirect(std::string_view path, std::string_view location) {
  add(path, [target = registered(location)](const Call&) { return redirect_to(target); });
}

// With base "/nuv" this sends "/nuv" to "/nuv/". Without a base the empty path would be the root
// itself, and "/" would redirect to "/" for ever.
void Router::redirect_bare_base() {
  if (base_path_.empty()) return;
  add("", [target = base_path_ + "/"](const Call&) { return redirect_to(target); });
}

// Once a list is set the host check runs for each request; an empty list refuses every host.
void Router::set_allowed_hosts(std::vector<std::string> names) { allowed_ = std::move(names); }

std::variant<Response, Router::Matched> Router::route(const Request& request) const {
  // A server's target is a path from its root with an optional query; "//x/y" is that path
  // too (an empty first segment), never the host "x" and the path "/y". A client may also send
  // the whole URL (the absolute form): its authority then names the host instead of Host.
  const auto origin = boost::urls::parse_origin_form(request.target);
  const std::optional<boost::urls::url_view> absolute =
      origin ? std::nullopt : absolute_form(request.target);
  // The host is checked before the target's form, so a request with a wrong host gets 421 even if
  // its target is malformed.
  if (allowed_) {
    const std::optional<std::string_view> host =
        absolute ? std::optional<std::string_view>(absolute->encoded_authority())
                 : (request.host ? std::optional<std::string_view>(*request.host) : std::nullopt);
    if (std::optional<Response> refused = check_host(*allowed_, host)) return std::move(*refused);
  }
  if (!origin && !absolute) return plain(400, "Invalid URL");
  const boost::urls::url_view target = origin ? *origin : *absolute;
  const std::string_view path = target.encoded_path().empty() ? std::string_view("/") : std::string_view(target.encoded_path());
  const std::vector<std::string_view> segments = path_segments(path);
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t index = 0; index < segments.size() && matches; ++index) {
      // A parameter takes any segment but an empty one. Literals are compared with the text still
      // encoded, so "%68ealthz" does not match "healthz".
      matches = is_parameter(route.segments[index]) ? !segments[index].empty() : route.segments[index] == segments[index];
    }
    if (!matches) continue;
    const bool head = is_head(request);
    // The method is judged only after the path has matched, so an unknown path gives 404 for any
    // method. The first matching route settles it; later ones are not tried.
    if (request.method != "GET" && !head) {
      Response refused;
      refused.status = 405;
      refused.headers.emplace_back("Allow", "GET,HEAD");
      return refused;
    }
    // The handler and async pointers lead into the route table, so the router must outlive the
    // match and take no new routes meanwhile.
    Matched matched{&route.handler, route.work, {}, std::nullopt, head, route.async.get()};
    std::size_t name = 0;
    for (std::size_t index = 0; index < segments.size(); ++index) {
      if (!is_parameter(route.segments[index])) continue;
      std::optional<std::string> value = decode_segment(segments[index]);
      // The name counter moves on even when a value can't be decoded, so the values after it keep
      // their own names. Without Refuse the bad parameter is left out and the handler must expect
      // it to be absent.
      const std::string& param = route.names[name++];
      if (value) {
        matched.params.emplace_back(param, std::move(*value));
      } else if (route.bad == BadSegment::Refuse) {
        return plain(400, "Invalid URL");
      }
    }
    // The query is passed on still encoded. "/a?" gives an empty query, "/a" gives none.
    if (target.has_query()) matched.query = std::string(target.encoded_query());
    return matched;
  }
  Response missing;
  missing.status = 404;
  return missing;
}

namespace {

// The route and the call are held by reference across suspensions, so the caller must keep both
// until this ends. The stream has to end too, as its pieces are joined until next() gives none.
boost::asio::awaitable<Response> gathered(const AsyncRoute& route, const Call& call, Runtime runtime) {
  Reply reply = co_await route.handler(call, runtime);
  if (reply.stream) {
    while (std::optional<std::string> text = co_await reply.stream->next()) reply.response.body += *text;
  }
  co_return std::move(reply.response);
}

// An asynchronous route on a runtime of its own, its stream gathered into the body.
Response answer_async(const AsyncRoute& route, const Call& call) {
  // Blocks the calling thread until the coroutine is done, which is why the references passed to
  // it stay valid.
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  // This answer stands if the coroutine throws; the completion handler replaces it only on
  // success.
  Response response{500, {}, {}};
  boost::asio::co_spawn(io, gathered(route, call, Runtime{pool, pool}),
                        [&](const std::exception_ptr& failure, Response made) {
                          if (!failure) response = std::move(made);
                        });
  io.run();
  pool.join();
  return response;
}

}  // namespace

Response Router::answer(const Request& request) const {
  std::variant<Response, Matched> routed = route(request);
  if (Response* answered = std::get_if<Response>(&routed)) {
    // A HEAD refusal keeps its status and headers but sends no body, as for a matched route.
    if (is_head(request)) answered->body.clear();
    return security_headers(std::move(*answered));
  }
  const Matched& matched = std::get<Matched>(routed);
  // The query and the parameters are lent to the handler; they live in the routed value, which
  // lasts until this method returns.
  const std::optional<std::string_view> query =
      matched.query ? std::optional<std::string_view>(*matched.query) : std::nullopt;
  Response response;
  if (matched.async != nullptr) {
    response = answer_async(*matched.async, Call{request, matched.params, query});
  } else {
    response = (*matched.handler)(Call{request, matched.params, query});
  }
  // Handlers may hand over a body as shared text or as gzip with its plain size. Both are turned
  // into an ordinary body here, so the caller finds the content in one place.
  if (response.shared) {
    response.body = *response.shared;
    response.shared.reset();
  }
  if (response.inflated) {
    // The buffer gets its full size first and is filled step by step: for a size of 100, steps of
    // 60 and 40 end the loop.
    response.body.resize(response.inflated->size);
    Gunzip reader(*response.inflated->gzip);
    std::size_t made = 0;
    while (made < response.body.size()) {
      const std::optional<std::size_t> step = reader.next(std::span<char>(response.body).subspan(made));
      // A failed step or one that yields nothing ends the loop early; the resize below then cuts
      // off the unfilled rest.
      if (!step || *step == 0) break;
      made += *step;
    }
    response.body.resize(made);
    response.inflated.reset();
  }
  // Cleared only after the handler has run, so HEAD gets the status and headers that the handler
  // made.
  if (matched.head) response.body.clear();
  return security_headers(std::move(response));
}

std::shared_ptr<const Router> router_with_state(std::shared_ptr<AppState> state, const ServeOptions& options) {
  auto router = std::make_shared<Router>(options.base_path);
  router->add("/healthz", [](const Call&) { return plain(200, "ok"); });
  add_lineage_api(*router, state);
  add_dashboard_routes(*router, state);
  state_pages::routes(*router, state);
  lineage::routes(*router, state);
  add_catalog_routes(*router, state);
  live::routes(*router, state);
  // "/catalog/" has an empty last segment and so does not match "/catalog"; it needs a route of
  // its own.
  router->redirect("/catalog/", "/catalog");
  router->redirect_bare_base();
  // The router is handed out as const, so the host list and the routes must be complete by here.
  router->set_allowed_hosts(allowed_host_list(options));
  return router;
}

}  // namespace nuv_web::server
