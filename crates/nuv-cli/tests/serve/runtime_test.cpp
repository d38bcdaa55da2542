#include "commands/serve/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using nuv_cli::commands::serve::run_server;
using nuv_cli::commands::serve::ServerResult;

TEST(ServeRuntime, RunsUntilTheServerFinishesAndReturnsItsResult) {
  const ServerResult ended = run_server([](boost::asio::io_context& runtime, auto finish) {
    // The handler owns the timer, so it goes before the runtime does.
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime, std::chrono::milliseconds(20));
    timer->async_wait([timer, finish](const boost::system::error_code&) {
      finish(std::unexpected(std::string("port closed")));
    });
  });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "port closed");

  EXPECT_TRUE(run_server([](boost::asio::io_context& runtime, auto finish) {
    boost::asio::post(runtime, [finish] { finish({}); });
  }));
}

TEST(ServeRuntime, WorkIsSpreadOverSeveralThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread";
  std::mutex lock;
  std::set<std::thread::id> seen;
  std::atomic<int> left{64};
  const ServerResult ended = run_server([&](boost::asio::io_context& runtime, auto finish) {
    for (int task = 0; task < 64; ++task) {
      boost::asio::post(runtime, [&, finish] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
          const std::lock_guard<std::mutex> guard(lock);
          seen.insert(std::this_thread::get_id());
        }
        if (--left == 0) finish({});
      });
    }
  });
  EXPECT_TRUE(ended);
  EXPECT_GT(seen.size(), 1u);
}

// A job queued on a pool that never ran it (the server stopped first) holds work of the runtime
// its answer would go to: it is destroyed with the pool, which the teardown hook ends while the
// runtime is still there (after it, the sanitizer sees the runtime used once freed).
TEST(ServeRuntime, APoolsQueuedJobsGoBeforeTheRuntime) {
  auto pool = std::make_unique<boost::asio::thread_pool>(1);
  pool->stop();
  pool->join();
  bool ran = false;
  const ServerResult ended = run_server(
      [&](boost::asio::io_context& runtime, auto finish) {
        boost::asio::co_spawn(
            *pool, [&ran]() -> boost::asio::awaitable<void> {
              ran = true;
              co_return;
            },
            boost::asio::bind_executor(runtime.get_executor(), [](const std::exception_ptr&) {}));
        finish({});
      },
      [&pool] { pool.reset(); });
  EXPECT_TRUE(ended);
  EXPECT_EQ(pool, nullptr);
  EXPECT_FALSE(ran);
}

TEST(ServeRuntime, AServerWithoutWorkEndsNormally) {
  EXPECT_TRUE(run_server([](boost::asio::io_context&, auto) {}));
}

}  // namespace
