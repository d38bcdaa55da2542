#pragma once
// The runtime `serve` runs its server on: a multi-threaded asynchronous I/O context with timers,
// one worker per hardware thread, kept running until the server says it has ended.

#include <nuv_web/server/server.hpp>

#include <expected>
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace nuv_cli::commands::serve {

// The server's result: success, or why it ended badly.
using ServerResult = std::expected<void, std::string>;

// Starts the server's work on the runtime and returns at once; the server calls `finish` once,
// from any worker, when it has ended.
using ServerStart = std::function<void(boost::asio::io_context& runtime, std::function<void(ServerResult)> finish)>;

// Builds the runtime, starts the server on it and runs it to its end, returning the server's
// result; a server whose work runs out without a result has ended normally. When the runtime
// cannot be built the error says why and nothing is started. `before_teardown`, when given, is
// called once the workers have stopped (or the start failed), while the runtime still exists: what
// still holds work of the runtime (a pool's queued jobs) must go then, not after it.
[[nodiscard]] ServerResult run_server(const ServerStart& start, const std::function<void()>& before_teardown = {});

// `nuv serve`'s server on that runtime, with a blocking pool of its own beside the I/O workers:
// runs `nuv_web::server::start` to its end and gives its result. A runtime or pool that can't be
// built is a `BindError` for the configured address, and nothing is started.
[[nodiscard]] std::expected<void, nuv_web::server::WebError> run_server(nuv_web::server::ServeOptions options,
                                                                       nuv_web::server::SnapshotLoader loader,
                                                                       nuv_web::server::OnListening on_listening);

}  // namespace nuv_cli::commands::serve
