// The live-runs cache's lock: one holder at a time across strands and threads, every waiter
// served, none blocking a thread while it waits.

#include "live/live_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace live_lock_test {

namespace asio = boost::asio;

asio::awaitable<void> hold(nuv_web::live::AsyncLock& lock, std::atomic<int>& holders, std::atomic<int>& most,
                           std::atomic<int>& done) {
  co_await lock.lock();
  const int now = ++holders;
  int seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  --holders;
  lock.unlock();
  ++done;
}

TEST(LiveCacheLock, OneHolderAtATimeAndEveryWaiterServed) {
  asio::io_context io;
  nuv_web::live::AsyncLock lock;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int waiter = 0; waiter < 40; ++waiter) {
    asio::co_spawn(asio::make_strand(io), hold(lock, holders, most, done), asio::detached);
  }
  // Fewer threads than waiters: a waiter that blocked its thread would stall the rest.
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 3; ++thread) threads.emplace_back([&io] { io.run(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 40);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace live_lock_test
