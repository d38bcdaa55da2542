#pragma once
// The live-runs list of the moment, kept briefly, behind a lock whose waiters give up their
// thread while they wait.

#include <nuv_web/live/live_run.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nuv_web::live {

// One holder at a time; the others wait their turn in order, suspended, not blocking a thread.
// A waiter sleeps on a timer of its own that the holder, on leaving, makes due at once (on the
// waiter's executor, so that it can't come before the wait has begun).
class AsyncLock {
 public:
  boost::asio::awaitable<void> lock() {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto turn = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      waiters_.push_back(turn);
    }
    while (turn->expiry() != boost::asio::steady_timer::time_point::min()) {
      co_await turn->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // Hands the lock to the first waiter, or frees it.
  void unlock() {
    std::shared_ptr<boost::asio::steady_timer> next;
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    boost::asio::post(next->get_executor(),
                      [next] { next->expires_at(boost::asio::steady_timer::time_point::min()); });
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

struct LiveCache {
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::uint64_t generation = 0;
    std::shared_ptr<const LiveRuns> runs;
  };
  AsyncLock lock;
  std::optional<Entry> entry;  // read and written only by the lock's holder
};

// A cached list is reused while it is of the current generation and younger than this.
inline constexpr std::chrono::milliseconds k_live_cache_age{1500};

}  // namespace nuv_web::live
