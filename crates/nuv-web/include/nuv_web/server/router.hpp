#pragma once
// The front door of the web server: requests and answers as plain records, the route table
// under the base path, the host check and the security headers every answer leaves with. The
// HTTP connection code turns the wire format into these records and back.

#include <nuv_web/server/server.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuv_web::server {

struct Request {
  std::string method;                // as sent, e.g. "GET"
  std::string target;                // the request target, e.g. "/nuv/api/node?id=x"
  std::optional<std::string> host;   // the first Host header's value, bytes as sent
  std::optional<std::string> last_event_id{};  // the first Last-Event-ID header's value
  std::optional<std::string> accept_encoding{};  // the Accept-Encoding headers' values, joined by ","
};

// A body kept as gzip and sent inflated: `size` bytes, inflated piece by piece as they are
// written, so an answer never holds the whole of them.
struct Inflated {
  std::shared_ptr<const std::string> gzip;  // one member
  std::size_t size = 0;                     // inflated
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // names compared without case
  std::string body;
  // When set, the body is these bytes instead, shared with what made them (a document written
  // once per snapshot) rather than copied for each answer; `body` is then empty.
  std::shared_ptr<const std::string> shared{};
  // When set, the body is these bytes inflated instead; `body` is then empty and `shared` unset.
  std::optional<Inflated> inflated{};

  // The header's value, or none.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header of that name with one.
  void set_header(std::string_view name, std::string value);
};

// The JSON error answer: the status, "application/json" and {"error":message} on one line.
[[nodiscard]] Response error(unsigned status, std::string_view message);
// A JSON answer of status 200 from compact JSON text.
[[nodiscard]] Response json(std::string body);
// Whether an Accept-Encoding value takes gzip: "gzip" (or "x-gzip"), else "*", listed without a
// quality of zero. No header takes none.
[[nodiscard]] bool accepts_gzip(std::optional<std::string_view> accept_encoding);
// A plain-text answer, "text/plain; charset=utf-8".
[[nodiscard]] Response plain(unsigned status, std::string body);

// Content-Security-Policy, X-Content-Type-Options and Referrer-Policy set (replacing any value),
// and Cache-Control "no-store" added unless the answer has its own.
[[nodiscard]] Response security_headers(Response response);

// The host part of a Host value, ASCII letters lower-cased: a bracketed IPv6 literal up to its
// "]", else everything before the last ":".
[[nodiscard]] std::string host_name(std::string_view value);

// The names the host check accepts: on a loopback address the configured names and then
// "localhost", "127.0.0.1" and "[::1]"; beyond loopback exactly the configured names (none
// configured lets no Host through: the serve command refuses to listen so).
[[nodiscard]] std::vector<std::string> allowed_host_list(const ServeOptions& options);

// The host check: nothing when the host the request names passes (present, visible ASCII only,
// and one of the names), else the 421 answer "host not allowed; see `nuv serve --allow-host`".
// The host is the Host header's, or the target's authority when the target is in absolute form.
[[nodiscard]] std::optional<Response> check_host(const std::vector<std::string>& allowed,
                                                 std::optional<std::string_view> host);

// Whether the request is answered without a body: HEAD gets the status and headers of GET, on
// every answer, the router's own refusals included.
[[nodiscard]] bool is_head(const Request& request);

// The path parameters of a matched route, in path order, percent-decoded.
using Params = std::vector<std::pair<std::string, std::string>>;

// What a route's handler receives: the request, its parameters and the raw query string (none
// when the target has no "?").
struct Call {
  const Request& request;
  const Params& params;
  std::optional<std::string_view> query;
};

using Handler = std::function<Response(const Call& call)>;

// Where a handler runs: on the request's asynchronous worker, on the blocking pool, or on the
// blocking pool kept for work that reads run journals, so that however long such work takes, the
// other routes' work still finds threads.
enum class Work : std::uint8_t { Worker, Pool, Journals };

// What a path parameter that can't be decoded (a bad escape, or bytes that are not UTF-8) does:
// refuse the request with 400, or reach the handler left out of its parameters.
enum class BadSegment : std::uint8_t { Refuse, Omit };
// A route whose handler is a coroutine on the request's worker, and may answer with a stream
// (server/stream.hpp).
struct AsyncRoute;

class Router {
 public:
  explicit Router(std::string base_path);

  // Registers the route at the base path followed by `path`; "{name}" segments each match one
  // non-empty segment.
  void add(std::string_view path, Handler handler, Work work = Work::Worker, BadSegment bad = BadSegment::Refuse);
  void add_async(std::string_view path, std::shared_ptr<const AsyncRoute> route);
  // A route that answers 308 with Location the base path followed by `location`.
  void redirect(std::string_view path, std::string_view location);
  // The route at the bare base path, redirecting to the base path and "/"; nothing for an empty
  // base path.
  void redirect_bare_base();
  void set_allowed_hosts(std::vector<std::string> names);

  // The base path followed by the route path.
  [[nodiscard]] std::string registered(std::string_view path) const;

  // A route's handler to call, with what it receives.
  struct Matched {
    const Handler* handler;  // none for an asynchronous route
    Work work;
    Params params;
    std::optional<std::string> query;
    bool head;  // answer without a body
    const AsyncRoute* async = nullptr;
  };
  // The host check, then the route: either the answer itself (421, 404, 405, a redirect, 400
  // for a target that is no path from the root with an optional query) or the handler to call.
  // Security headers are not set yet, and the body of the answer is there for HEAD too.
  [[nodiscard]] std::variant<Response, Matched> route(const Request& request) const;
  // The whole chain on the calling thread, security headers included, a shared body copied into
  // `body` (an inflated one inflated into it); the body is dropped for HEAD, whatever gave the answer, but Content-Length, when the
  // caller sets it, is the GET body's. An asynchronous route runs on a runtime of its own, and a
  // streamed body is gathered until it ends.
  [[nodiscard]] Response answer(const Request& request) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // of the registered path; "{...}" for a parameter
    std::vector<std::string> names;     // parameter names in order
    Handler handler;
    Work work = Work::Worker;
    BadSegment bad = BadSegment::Refuse;
    std::shared_ptr<const AsyncRoute> async;
  };
  std::string base_path_;
  std::vector<Route> routes_;
  std::optional<std::vector<std::string>> allowed_;
};

// The router of one server: this server's routes under the base path, the /catalog/ and bare
// base-path redirects, and the allowed-host list, with the shared state in every handler.
[[nodiscard]] std::shared_ptr<const Router> router_with_state(std::shared_ptr<AppState> state,
                                                              const ServeOptions& options);

}  // namespace nuv_web::server
