#include "commands/serve/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace nuv_cli::commands::serve {

namespace {

// The processors this process may run on (taskset narrows them), else the machine's.
unsigned worker_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

ServerResult run_server(const ServerStart& start, const std::function<void()>& before_teardown) {
  const unsigned workers = worker_count();
  std::unique_ptr<boost::asio::io_context> runtime;
  try {
    runtime = std::make_unique<boost::asio::io_context>(static_cast<int>(workers));
  } catch (const std::exception& failure) {
    return std::unexpected(fmt::format("cannot build the server runtime: {}", failure.what()));
  }
  // Declared after the runtime, so it runs before the runtime goes, on every way out.
  struct Teardown {
    const std::function<void()>& call;
    ~Teardown() {
      if (call) call();
    }
  } const teardown{before_teardown};

  std::mutex result_lock;
  std::optional<ServerResult> result;
  auto finish = [&](ServerResult outcome) {
    {
      const std::lock_guard<std::mutex> guard(result_lock);
      if (!result) result = std::move(outcome);
    }
    runtime->stop();
  };

  // Asio reports failures inside handlers as exceptions; they end the server with their text.
  const auto run_worker = [&] {
    while (!runtime->stopped()) {
      try {
        runtime->run();
      } catch (const std::exception& failure) {
        finish(std::unexpected(fmt::format("server worker failed: {}", failure.what())));
      }
    }
  };

  try {
    start(*runtime, finish);
  } catch (const std::exception& failure) {
    return std::unexpected(fmt::format("cannot start the server: {}", failure.what()));
  }

  std::vector<std::thread> threads;
  try {
    for (unsigned index = 1; index < workers; ++index) threads.emplace_back(run_worker);
  } catch (const std::system_error& failure) {
    finish(std::unexpected(fmt::format("cannot start a server worker: {}", failure.what())));
  }
  run_worker();
  for (std::thread& thread : threads) thread.join();

  const std::lock_guard<std::mutex> guard(result_lock);
  return result ? std::move(*result) : ServerResult{};
}

std::expected<void, nuv_web::server::WebError> run_server(nuv_web::server::ServeOptions options,
                                                         nuv_web::server::SnapshotLoader loader,
                                                         nuv_web::server::OnListening on_listening) {
  using nuv_web::server::BindError;
  using nuv_web::server::WebError;
  const nuv_web::server::SocketAddress addr = options.addr;
  std::unique_ptr<boost::asio::thread_pool> pool;
  try {
    pool = std::make_unique<boost::asio::thread_pool>(std::max(2u, worker_count()));
  } catch (const std::exception& failure) {
    return std::unexpected(WebError{BindError{addr, fmt::format("cannot build the blocking pool: {}", failure.what())}});
  }
  std::optional<std::expected<void, WebError>> outcome;  // written by `finished` before the runtime stops
  // Jobs the pool never started are coroutines of the runtime parked on it: they are destroyed
  // with the pool, which must happen while the runtime they hold work of is still there.
  const auto end_pool = [&pool] {
    pool->stop();
    pool->join();
    pool.reset();
  };
  const ServerResult ended = run_server(
      [&](boost::asio::io_context& runtime, std::function<void(ServerResult)> finish) {
        nuv_web::server::start(runtime, *pool, std::move(options), std::move(loader), std::move(on_listening),
                               [&outcome, &pool, finish](std::expected<void, WebError> result) {
                                 outcome = std::move(result);
                                 // Blocking work still running (a reload) ends while the runtime its
                                 // answer goes to still exists; work not yet started is dropped.
                                 pool->stop();
                                 pool->join();
                                 finish({});
                               });
      },
      end_pool);
  if (outcome) return std::move(*outcome);
  if (!ended) return std::unexpected(WebError{BindError{addr, ended.error()}});
  return {};
}

}  // namespace nuv_cli::commands::serve
