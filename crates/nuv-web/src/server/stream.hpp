#pragma once
// Routes that answer asynchronously, and answers whose body is sent bit by bit as it is made
// (a live event stream). The connection code drives them; Asio stays out of the public headers.

#include <nuv_web/server/router.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace nuv_web::server {

// The body of a streamed answer. Both calls are made on the connection's strand.
class StreamBody {
 public:
  StreamBody() = default;
  StreamBody(const StreamBody&) = delete;
  StreamBody& operator=(const StreamBody&) = delete;
  virtual ~StreamBody() = default;

  // The next stretch of the body, or none once the body has ended.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // The client went away, or the server stops: the body ends at once (the next `next` gives
  // none) and gives back what it holds.
  virtual void cancel() = 0;
};

// An asynchronous route's answer: a whole response, or the status and headers of `response`
// followed by the body `stream` makes.
struct Reply {
  Response response;
  std::shared_ptr<StreamBody> stream;
};

// What an asynchronous handler may use beside its own executor: the blocking pool, and the one
// for work that reads run journals.
struct Runtime {
  boost::asio::thread_pool& pool;
  boost::asio::thread_pool& journals;
};

struct AsyncRoute {
  std::function<boost::asio::awaitable<Reply>(const Call& call, Runtime runtime)> handler;
};

namespace pool_work {

inline std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "the task failed";
  }
}

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> call_work(F& work) {
  co_return std::optional<std::invoke_result_t<F&>>(work());
}

}  // namespace pool_work

// Runs `work` on the blocking pool and resumes on the caller's executor with its result, or with
// the text of the exception it ended with. (The optional: a coroutine's result must have a
// default value.) `work` must outlive the call.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_pool(boost::asio::thread_pool& pool,
                                                                                     F& work) {
  try {
    auto result =
        co_await boost::asio::co_spawn(pool, pool_work::call_work(work), boost::asio::use_awaitable);
    co_return std::move(*result);
  } catch (...) {
    co_return std::unexpected(pool_work::failure_text(std::current_exception()));
  }
}

}  // namespace nuv_web::server
