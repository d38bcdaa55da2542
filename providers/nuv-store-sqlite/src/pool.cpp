/*
 * Lends one connection through a queue of tickets: acquire draws a number, waits until it is at
 * the front and nobody holds the connection, and returns a Lease whose destructor hands the
 * connection back. lent_ stands for the right to hold or open the connection, so acquire can close
 * a stale one and open another outside the mutex. Whoever leaves the queue or ends a loan wakes
 * all waiters, because only the front one can go on. Leases keep a plain pointer to the pool,
 * which must outlive them.
 */
#include "pool.hpp"

#include <nuv_core/log/hook.hpp>

#include <string>

namespace nuv_store_sqlite {

DbResult<std::unique_ptr<Pool>> Pool::create(const std::filesystem::path& file, const ConnectSettings& connect,
                                             const PoolSettings& settings) {
  auto connection = Connection::open(file, connect);
  if (!connection) return std::unexpected(connection.error());
  std::unique_ptr<Pool> pool(new Pool(file, connect, settings));
  pool->idle_ = std::move(*connection);
  pool->idle_since_ = std::chrono::steady_clock::now();
  return pool;
}

DbResult<std::unique_ptr<Lease>> Pool::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const auto asked_at = std::chrono::steady_clock::now();
  const bool served = changed_.wait_until(lock, asked_at + settings_.acquire_timeout,
                                          [&] { return closed_ || (!lent_ && waiting_.front() == ticket); });
  // Removed by value, not from the front: a caller that timed out may stand anywhere in the queue.
  std::erase(waiting_, ticket);
  if (!served || closed_) {
    lock.unlock();
    changed_.notify_all();  // the next waiter may be first now
    return std::unexpected(driver_error(
        served ? "the connection pool was closed" : "timed out waiting for the database connection", path_));
  }
  // From here idle_since_ is this caller's alone until the loan ends, so it is read below without
  // the mutex.
  lent_ = true;
  std::unique_ptr<Connection> connection = std::move(idle_);
  lock.unlock();
  changed_.notify_all();

  const auto now = std::chrono::steady_clock::now();
  if (now - asked_at > settings_.slow_wait) log_slow_wait(now - asked_at);
  if (connection != nullptr && (now - idle_since_ > settings_.idle_timeout ||
                                now - connection->opened_at() > settings_.max_lifetime || !connection->is_idle())) {
    connection.reset();
  }
  if (connection == nullptr) {
    auto opened = Connection::open(file_, connect_);
    if (!opened) {
      // Without this a failed open would leave lent_ set, and later callers would wait until they
      // time out.
      forget();
      return std::unexpected(opened.error());
    }
    connection = std::move(*opened);
  }
  return std::make_unique<Lease>(*this, std::move(connection));
}

void Pool::log_slow_wait(std::chrono::steady_clock::duration waited) const {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  const std::string waited_text = std::to_string(milliseconds);
  nuv_core::log::event(nuv_core::log::Level::Warn, "nuv_store_sqlite::pool",
                       "slow wait for the state database connection",
                       {{"database", path_}, {"waited_ms", waited_text}});
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard lock(mutex_);
    lent_ = false;
    if (closed_) {
      connection.reset();
    } else {
      idle_ = std::move(connection);
      idle_since_ = std::chrono::steady_clock::now();
    }
  }
  changed_.notify_all();
}

void Pool::forget() {
  {
    std::lock_guard lock(mutex_);
    lent_ = false;
  }
  changed_.notify_all();
}

void Pool::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  // No time limit here: a thread that still holds a lease would wait for itself.
  changed_.wait(lock, [&] { return !lent_; });
  idle_.reset();
}

Lease::~Lease() {
  if (connection_ != nullptr) pool_->give_back(std::move(connection_));
}

void Lease::detach() {
  // Closed before the pool hears of it, so the next caller can't open a second connection beside
  // this one.
  connection_.reset();
  pool_->forget();
}

}  // namespace nuv_store_sqlite
