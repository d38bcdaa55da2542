#pragma once
// The store's pool: at most one connection, handed to one caller at a time in arrival order.
// A caller waits at most 30 seconds for it. The connection is opened when the pool is built, and
// opened again on demand after it was detached, had been idle for 10 minutes, had lived for 30
// minutes, or was found with a transaction still open. There is no upkeep thread: those limits
// are applied when the connection is handed out. A wait of more than 2 seconds is logged as a
// warning (target "nuv_store_sqlite::pool"), since it means another operation of the same store
// held the connection that long.

#include "connection.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace nuv_store_sqlite {

struct PoolSettings {
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
  std::chrono::milliseconds max_lifetime{30 * 60'000};
  std::chrono::milliseconds slow_wait{2'000};  // a longer wait is logged
};

class Pool {
 public:
  // Opens the connection before returning.
  [[nodiscard]] static DbResult<std::unique_ptr<Pool>> create(const std::filesystem::path& file,
                                                              const ConnectSettings& connect,
                                                              const PoolSettings& settings = {});

  // Waits for the connection in arrival order.
  [[nodiscard]] DbResult<std::unique_ptr<Lease>> acquire();
  // From then on no connection is handed out; returns once the connection is closed.
  void close();

 private:
  friend class Lease;
  Pool(std::filesystem::path file, ConnectSettings connect, PoolSettings settings)
      : file_(std::move(file)), path_(display_path(file_)), connect_(connect), settings_(settings) {}

  void give_back(std::unique_ptr<Connection> connection);
  void log_slow_wait(std::chrono::steady_clock::duration waited) const;
  void forget();  // the lent connection was closed by its holder

  std::filesystem::path file_;
  std::string path_;  // display text, for messages
  ConnectSettings connect_;
  PoolSettings settings_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Connection> idle_;  // the connection while nobody holds it
  std::chrono::steady_clock::time_point idle_since_;
  bool lent_ = false;
  bool closed_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets of the callers waiting, in arrival order
};

// The pool's connection while one caller holds it; given back when destroyed.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> connection) : pool_(&pool), connection_(std::move(connection)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  [[nodiscard]] Connection& connection() { return *connection_; }
  // Closes the connection instead of giving it back; the pool opens a new one when next asked.
  void detach();

 private:
  Pool* pool_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace nuv_store_sqlite
