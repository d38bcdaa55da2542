// The server's life on the runtime: the first snapshot from the blocking pool, the listener,
// HTTP/1.1 connections (Beast over Asio, one coroutine per connection on a strand of its own),
// the reload loop, the stop signals and the graceful stop.
//
// The graceful stop: the listener closes, connections waiting for a request (idle keep-alive
// ones, and those whose request has not fully arrived) close at once, and answers in flight get
// the grace period to finish before their connections are closed too. A connection that sends
// no complete request within the header timeout is closed.

#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>
#include <nuv_web/server/watch.hpp>

#include "server/gzip.hpp"
#include "server/stream.hpp"

#include <nuv_core/log/hook.hpp>
#include <nuv_core/util/free_memory.hpp>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/write.hpp>

#include <array>
#include <csignal>
#include <exception>
#include <set>
#include <span>
#include <thread>
#include <type_traits>

namespace nuv_web::server {

// Not an unnamed namespace: coroutine frames of functions without linkage make g++ 12 warn.
namespace wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view k_target = "nuv_web::server";
constexpr std::size_t k_header_limit = 16 * 1024;
constexpr std::size_t k_body_limit = 64 * 1024;

tcp::endpoint endpoint_of(const SocketAddress& address) {
  if (address.ip.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.ip.bytes.begin(), address.ip.bytes.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), address.port};
  }
  asio::ip::address_v4::bytes_type bytes;
  std::copy(address.ip.bytes.begin(), address.ip.bytes.begin() + 4, bytes.begin());
  return {asio::ip::address_v4(bytes), address.port};
}

SocketAddress address_of(const tcp::endpoint& endpoint) {
  SocketAddress address;
  address.port = endpoint.port();
  if (endpoint.address().is_v6()) {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    address.ip.v6 = true;
    std::copy(bytes.begin(), bytes.end(), address.ip.bytes.begin());
  } else {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.ip.bytes.begin());
  }
  return address;
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Read and written only on the connection's strand:
  bool waiting = true;                     // for a request
  std::shared_ptr<StreamBody> streaming;  // the body being streamed, if one is
};

// Threads of the pool for work that reads run journals: half the processors, at least two. A
// page that reads a journal of hundreds of MB waits for one of them, never for the threads the
// other routes use.
std::size_t journal_threads() { return std::max(2U, std::thread::hardware_concurrency() / 2); }

struct Server {
  Server(asio::io_context& io_in, asio::thread_pool& pool_in, ServeOptions options_in)
      : io(io_in), pool(pool_in), journals(journal_threads()), options(std::move(options_in)),
        strand(asio::make_strand(io_in)), acceptor(strand), drained(strand) {}

  asio::io_context& io;
  asio::thread_pool& pool;
  asio::thread_pool journals;
  const ServeOptions options;
  Strand strand;  // the listener, the stop and the drain timer
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  std::shared_ptr<const Router> router;
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::set<std::shared_ptr<Connection>> open;

  [[nodiscard]] bool idle() {
    const std::lock_guard<std::mutex> guard(lock);
    return open.empty();
  }

  // Closes the connections waiting for a request, or every one.
  void close_connections(bool all) {
    std::vector<std::shared_ptr<Connection>> connections;
    {
      const std::lock_guard<std::mutex> guard(lock);
      connections.assign(open.begin(), open.end());
    }
    for (const std::shared_ptr<Connection>& connection : connections) {
      asio::post(connection->stream.get_executor(), [connection, all] {
        // A stream ends at once; its connection closes once the body's end is written.
        if (connection->streaming && !all) {
          connection->streaming->cancel();
          return;
        }
        if (!all && !connection->waiting) return;
        beast::error_code ignored;
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        connection->stream.socket().close(ignored);
      });
    }
  }

  void closed(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Server>& self) {
    bool last = false;
    {
      const std::lock_guard<std::mutex> guard(lock);
      open.erase(connection);
      last = open.empty();
    }
    if (last && stopping) asio::post(strand, [self] { self->drained.cancel(); });
  }
};

asio::awaitable<Reply> respond(Server& server, const Request& request) {
  std::variant<Response, Router::Matched> routed = server.router->route(request);
  if (Response* answered = std::get_if<Response>(&routed)) co_return Reply{security_headers(std::move(*answered)), nullptr};
  Router::Matched& matched = std::get<Router::Matched>(routed);
  const std::optional<std::string_view> query =
      matched.query ? std::optional<std::string_view>(*matched.query) : std::nullopt;
  const Call call_of{request, matched.params, query};
  if (matched.async != nullptr) {
    Reply reply;
    try {
      reply = co_await matched.async->handler(call_of, Runtime{server.pool, server.journals});
    } catch (...) {
      reply = Reply{Response{500, {}, {}}, nullptr};
    }
    reply.response = security_headers(std::move(reply.response));
    co_return reply;
  }
  std::function<Response()> call = [&] { return (*matched.handler)(call_of); };
  Response response;
  if (matched.work != Work::Worker) {
    std::expected<Response, std::string> made =
        co_await on_pool(matched.work == Work::Journals ? server.journals : server.pool, call);
    if (made) response = std::move(*made);
    else response.status = 500;
  } else {
    try {
      response = call();
    } catch (...) {
      response = Response{500, {}, {}};
    }
  }
  co_return Reply{security_headers(std::move(response)), nullptr};
}

// The answer to a request the parser refused, each status with its own text.
Response refusal(const beast::error_code& error) {
  if (error == http::error::header_limit) {
    return plain(431, fmt::format("request header too large: at most {} KiB", k_header_limit / 1024));
  }
  if (error == http::error::body_limit) {
    return plain(413, fmt::format("request body too large: at most {} KiB", k_body_limit / 1024));
  }
  return plain(400, "bad request");
}

http::response<http::string_body> wire_response(Response response, unsigned version, bool head, bool keep_alive) {
  http::response<http::string_body> reply{static_cast<http::status>(response.status), version};
  for (auto& [name, value] : response.headers) reply.insert(name, value);
  if (head) {
    reply.content_length(response.body.size());
  } else {
    reply.body() = std::move(response.body);
    reply.prepare_payload();
  }
  reply.keep_alive(keep_alive);
  return reply;
}

// An answer whose body is shared bytes: written from where they are, without a copy.
http::response<http::span_body<const char>> shared_response(const Response& response, unsigned version, bool head,
                                                            bool keep_alive) {
  http::response<http::span_body<const char>> reply{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers) reply.insert(name, value);
  if (head) {
    reply.content_length(response.shared->size());
  } else {
    reply.body() = boost::beast::span<const char>(response.shared->data(), response.shared->size());
    reply.prepare_payload();
  }
  reply.keep_alive(keep_alive);
  return reply;
}

// An answer whose body is kept as gzip, for a client that doesn't take gzip: the header with the
// inflated length, then the body inflated a piece at a time into one buffer of this answer's, each
// piece written before the next is made. A member that can't be read is a 500 before the header,
// and after it an error that closes the connection.
asio::awaitable<boost::system::error_code> inflated_answer(Server& server, Connection& connection, Response response,
                                                           unsigned version, bool head, bool keep_alive) {
  constexpr std::size_t k_piece = std::size_t{256} << 10;
  const Inflated body = std::move(*response.inflated);
  response.inflated.reset();
  Gunzip reader(*body.gzip);
  if (!reader.ready()) {
    auto reply = wire_response(security_headers(Response{500, {}, {}}), version, head, keep_alive);
    connection.stream.expires_after(server.options.header_timeout);
    auto [error, written] = co_await http::async_write(connection.stream, reply, k_tuple);
    co_return error;
  }
  http::response<http::empty_body> header{static_cast<http::status>(response.status), version};
  for (auto& [name, value] : response.headers) header.insert(name, value);
  header.content_length(body.size);
  header.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer{header};
  connection.stream.expires_after(server.options.header_timeout);
  auto [header_error, header_written] = co_await http::async_write_header(connection.stream, serializer, k_tuple);
  if (header_error || head) co_return header_error;
  std::vector<char> buffer(std::min(k_piece, body.size));
  for (std::size_t left = body.size; left > 0;) {
    const std::optional<std::size_t> made = reader.next(std::span<char>(buffer.data(), std::min(buffer.size(), left)));
    if (!made || *made == 0) co_return make_error_code(boost::system::errc::io_error);
    connection.stream.expires_after(server.options.header_timeout);
    auto [error, written] = co_await asio::async_write(connection.stream, asio::buffer(buffer.data(), *made), k_tuple);
    if (error) co_return error;
    left -= *made;
  }
  co_return boost::system::error_code{};
}

// Until the peer closes or resets the connection (or sends junk, or the socket is closed): then
// the stream is cancelled at once, so its permit is free without waiting for the next write.
asio::awaitable<void> watch_peer(std::shared_ptr<Connection> connection, std::shared_ptr<StreamBody> body) {
  std::array<char, 512> scratch{};
  while (true) {
    auto [error, read] = co_await connection->stream.socket().async_read_some(asio::buffer(scratch), k_tuple);
    if (error) break;
  }
  body->cancel();
}

// Writes a streamed answer: the header, then each stretch of the body as a chunk (HTTP/1.1) or as
// it is (HTTP/1.0), then the end. The connection closes afterwards.
asio::awaitable<void> stream_answer(Server& server, const std::shared_ptr<Connection>& connection, Reply reply,
                                    unsigned version, bool head) {
  std::shared_ptr<StreamBody> body = std::move(reply.stream);
  http::response<http::empty_body> header{static_cast<http::status>(reply.response.status), version};
  for (auto& [name, value] : reply.response.headers) header.insert(name, value);
  header.keep_alive(false);
  const bool chunked = version >= 11 && !head;
  if (chunked) header.chunked(true);
  if (head) body->cancel();
  connection->streaming = body;
  if (server.stopping) body->cancel();
  http::response_serializer<http::empty_body> serializer{header};
  connection->stream.expires_after(server.options.header_timeout);
  auto [header_error, header_written] = co_await http::async_write_header(connection->stream, serializer, k_tuple);
  if (!header_error && !head) {
    asio::co_spawn(connection->stream.get_executor(), watch_peer(connection, body), asio::detached);
    while (true) {
      std::optional<std::string> text = co_await body->next();
      connection->stream.expires_after(server.options.header_timeout);
      if (!text) {
        if (chunked) co_await asio::async_write(connection->stream, http::make_chunk_last(), k_tuple);
        break;
      }
      if (text->empty()) continue;
      boost::system::error_code error;
      if (chunked) {
        std::tie(error, std::ignore) =
            co_await asio::async_write(connection->stream, http::make_chunk(asio::buffer(*text)), k_tuple);
      } else {
        std::tie(error, std::ignore) = co_await asio::async_write(connection->stream, asio::buffer(*text), k_tuple);
      }
      if (error) break;
    }
  }
  body->cancel();
  connection->streaming.reset();
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection) {
  beast::flat_buffer buffer;
  while (!server->stopping) {
    connection->waiting = true;
    http::request_parser<http::string_body> parser;
    parser.header_limit(k_header_limit);
    parser.body_limit(k_body_limit);
    connection->stream.expires_after(server->options.header_timeout);
    auto [read_error, read] = co_await http::async_read(connection->stream, buffer, parser, k_tuple);
    if (read_error) {
      // A request the parser refuses gets a plain answer; a closed, reset or timed-out
      // connection gets nothing.
      if (read_error.category() == http::make_error_code(http::error::end_of_stream).category() &&
          read_error != http::error::end_of_stream &&
          read_error != http::error::partial_message) {
        const bool head = parser.is_header_done() && parser.get().method() == http::verb::head;
        auto reply = wire_response(security_headers(refusal(read_error)), 11, head, false);
        connection->stream.expires_after(server->options.header_timeout);
        co_await http::async_write(connection->stream, reply, k_tuple);
      }
      break;
    }
    connection->waiting = false;
    connection->stream.expires_never();
    const http::request<http::string_body>& message = parser.get();
    Request request{std::string(message.method_string()), std::string(message.target()), std::nullopt};
    if (auto host = message.find(http::field::host); host != message.end()) request.host = std::string(host->value());
    if (auto id = message.find("Last-Event-ID"); id != message.end()) request.last_event_id = std::string(id->value());
    for (auto [field, end] = message.equal_range(http::field::accept_encoding); field != end; ++field) {
      std::string& joined = request.accept_encoding ? *request.accept_encoding : request.accept_encoding.emplace();
      if (!joined.empty()) joined += ',';
      joined += std::string_view(field->value());
    }
    const bool head = is_head(request);
    Reply answered = co_await respond(*server, request);
    if (answered.stream) {
      co_await stream_answer(*server, connection, std::move(answered), message.version(), head);
      break;
    }
    const bool keep_alive = message.keep_alive() && !server->stopping;
    boost::system::error_code write_error;
    if (answered.response.inflated) {
      write_error = co_await inflated_answer(*server, *connection, std::move(answered.response), message.version(), head,
                                             keep_alive);
    } else if (answered.response.shared) {
      // The shared bytes live in the answer until the write is done.
      const Response kept = std::move(answered.response);
      auto reply = shared_response(kept, message.version(), head, keep_alive);
      connection->stream.expires_after(server->options.header_timeout);
      std::tie(write_error, std::ignore) = co_await http::async_write(connection->stream, reply, k_tuple);
    } else {
      auto reply = wire_response(std::move(answered.response), message.version(), head, keep_alive);
      connection->stream.expires_after(server->options.header_timeout);
      std::tie(write_error, std::ignore) = co_await http::async_write(connection->stream, reply, k_tuple);
    }
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection->stream.socket().close(ignored);
}

bool out_of_descriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server) {
  asio::steady_timer pause(server->strand);
  while (!server->stopping) {
    tcp::socket socket(asio::make_strand(server->io));
    auto [error] = co_await server->acceptor.async_accept(socket, k_tuple);
    if (server->stopping || error == asio::error::operation_aborted) break;
    if (error) {
      // Out of descriptors: wait for connections to close rather than spin.
      if (out_of_descriptors(error)) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(k_tuple);
      }
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      const std::lock_guard<std::mutex> guard(server->lock);
      server->open.insert(connection);
    }
    asio::co_spawn(connection->stream.get_executor(), serve_connection(server, connection),
                   [server, connection](const std::exception_ptr&) { server->closed(connection, server); });
  }
}

// Installs the handlers of SIGINT and SIGTERM, whose first delivery the stop waits for. A
// handler that can't be installed is logged and its branch never completes, so the other signal
// still stops the server. Installed before anything is reported, so that a signal sent as soon as
// the report is read is never the default action's.
void install_stop_signals(asio::signal_set& signals) {
  boost::system::error_code error;
  signals.add(SIGINT, error);
  if (error) {
    const std::string text = error.message();
    nuv_core::log::event(nuv_core::log::Level::Warn, k_target,
                         "the Ctrl-C handler can't be installed; stop the server with SIGTERM", {{"error", text}});
  }
  signals.add(SIGTERM, error);
  if (error) {
    const std::string text = error.message();
    nuv_core::log::event(nuv_core::log::Level::Warn, k_target,
                         "the SIGTERM handler can't be installed; stop the server with Ctrl-C", {{"error", text}});
  }
}

// After a load: the load's working parts are freed, and so is the snapshot it replaced unless a
// request still holds it. Their pages go back to the system on the pool, so that what stays
// resident is what is served and the next load doesn't start from the last one's peak.
bool returned_free_memory() {
  nuv_core::util::return_free_memory();
  return true;
}

asio::awaitable<void> return_free_memory(Server& server) {
  auto work = &returned_free_memory;
  co_await on_pool(server.pool, work);
}

asio::awaitable<void> watch(std::shared_ptr<Server> server, std::shared_ptr<AppState> state, SnapshotLoader loader) {
  const Watch& setting = *server->options.watch;
  Debounce debounce_state{setting.initial ? *setting.initial : signature(setting.paths), std::nullopt};
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  // Deadlines from the start: the first tick is at once, and ticks that fell due during a reload
  // come back to back after it.
  auto next = std::chrono::steady_clock::now();
  while (true) {
    ticker.expires_at(next);
    auto [cancelled] = co_await ticker.async_wait(k_tuple);
    if (cancelled) co_return;
    next += setting.period;
    DebounceStep step = debounce(debounce_state, signature(setting.paths));
    debounce_state = std::move(step.next);
    if (!step.reload) continue;
    if (server->stopping) co_return;  // no new work for the pool once the stop has begun
    state->drop_views();
    std::expected<std::expected<Snapshot, std::string>, std::string> loaded = co_await on_pool(server->pool, loader);
    if (loaded && *loaded) {
      state->replace(std::make_shared<const Snapshot>(std::move(**loaded)));
      nuv_core::log::event(nuv_core::log::Level::Info, k_target, "reloaded lineage");
      state->clear_error();
    } else {
      std::string text = loaded ? std::move(loaded->error()) : std::move(loaded.error());
      nuv_core::log::event(nuv_core::log::Level::Warn, k_target, "reload failed; serving the last good lineage",
                           {{"error", text}});
      state->failed(std::move(text));
    }
    co_await return_free_memory(*server);
  }
}

asio::awaitable<std::expected<void, WebError>> run(std::shared_ptr<Server> server, SnapshotLoader loader,
                                                   OnListening on_listening) {
  const ServeOptions& options = server->options;
  asio::signal_set stop_signals(server->strand);
  install_stop_signals(stop_signals);
  std::expected<std::expected<Snapshot, std::string>, std::string> first = co_await on_pool(server->pool, loader);
  if (!first) co_return std::unexpected(WebError{LoadError{std::move(first.error())}});
  if (!*first) co_return std::unexpected(WebError{LoadError{std::move(first->error())}});
  std::shared_ptr<AppState> state = new_state(std::move(**first), options);
  server->router = router_with_state(state, options);
  co_await return_free_memory(*server);

  const tcp::endpoint endpoint = endpoint_of(options.addr);
  boost::system::error_code error;
  server->acceptor.open(endpoint.protocol(), error);
  if (!error) server->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) server->acceptor.bind(endpoint, error);
  if (!error) server->acceptor.listen(asio::socket_base::max_listen_connections, error);
  tcp::endpoint bound;
  if (!error) bound = server->acceptor.local_endpoint(error);
  if (error) {
    boost::system::error_code ignored;
    server->acceptor.close(ignored);
    co_return std::unexpected(WebError{BindError{options.addr, error.message()}});
  }

  if (options.watch) asio::co_spawn(server->io, watch(server, state, loader), asio::detached);
  try {
    on_listening(address_of(bound));
  } catch (...) {
    // The caller keeps its own failure; the server serves either way.
  }
  asio::co_spawn(server->strand, accept_loop(server), asio::detached);

  co_await stop_signals.async_wait(k_tuple);
  server->stopping = true;
  server->acceptor.close(error);
  server->close_connections(false);
  server->drained.expires_after(options.grace);
  if (!server->idle()) co_await server->drained.async_wait(k_tuple);
  server->close_connections(true);
  server->drained.expires_after(std::chrono::seconds(1));
  if (!server->idle()) co_await server->drained.async_wait(k_tuple);
  // Work still running on the blocking pools (a reload, a journal read) finishes while the runtime
  // it hands its result to still exists; the pools' threads then end.
  server->journals.join();
  server->pool.join();
  co_return std::expected<void, WebError>{};
}

}  // namespace wire

namespace asio = boost::asio;

void start(asio::io_context& runtime, asio::thread_pool& pool, ServeOptions options, SnapshotLoader loader,
           OnListening on_listening, Finished finished) {
  using wire::Server;
  auto server = std::make_shared<Server>(runtime, pool, std::move(options));
  asio::co_spawn(server->strand, wire::run(server, std::move(loader), std::move(on_listening)),
                 [server, finished = std::move(finished)](const std::exception_ptr& failure,
                                                          std::expected<void, WebError> result) {
                   if (failure) {
                     finished(std::unexpected(WebError{BindError{server->options.addr, pool_work::failure_text(failure)}}));
                   } else {
                     finished(std::move(result));
                   }
                 });
}

}  // namespace nuv_web::server
