#include "pool.hpp"

#include "store_fixture.hpp"

#include <nuv_core/log/hook.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nuv_store_sqlite {
namespace {

struct SeenEvent {
  nuv_core::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

std::mutex g_seen_mutex;
std::vector<SeenEvent> g_seen;

void capture(nuv_core::log::Level level, std::string_view target, std::string_view message,
             std::span<const nuv_core::log::Field> fields) {
  SeenEvent event{level, std::string(target), std::string(message), {}};
  for (const auto& field : fields) event.fields.emplace_back(field.name, field.value);
  std::lock_guard lock(g_seen_mutex);
  g_seen.push_back(std::move(event));
}

TEST(Pool, OneConnectionTakenInTurn) {
  testing::TempDir dir;
  auto pool = Pool::create(dir / "state.db", ConnectSettings::for_writing(),
                           PoolSettings{.acquire_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(pool.has_value());
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held.has_value());
  auto waiting = (*pool)->acquire();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(to_string(db_error(waiting.error())),
            "state database `" + (dir / "state.db").string() + "`: timed out waiting for the database connection");

  // A detached connection is replaced by a new one on the next request.
  (*held)->detach();
  held->reset();
  auto fresh = (*pool)->acquire();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE((*fresh)->connection().execute("SELECT 1").has_value());

  // Closing waits for the holder, and afterwards nothing is handed out.
  std::thread holder([lease = std::move(*fresh)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lease.reset();
  });
  (*pool)->close();
  holder.join();
  auto after = (*pool)->acquire();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "the connection pool was closed");
}

// Whether the thread `id` of this process comes to sleep (state S) within five minutes, once it has
// said who it is.
bool asleep(const std::atomic<pid_t>& id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < until) {
    if (const pid_t thread = id.load(); thread != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const std::size_t name_end = text.rfind(')');
      if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A caller that waits longer than the slow-wait limit for the connection is logged once, as a
// warning naming the database and the wait; a quick hand-over is not.
TEST(Pool, SlowWaitIsLoggedAsAWarning) {
  testing::TempDir dir;
  auto pool = Pool::create(dir / "state.db", ConnectSettings::for_writing(),
                           PoolSettings{.slow_wait = std::chrono::milliseconds(100)});
  ASSERT_TRUE(pool.has_value());
  g_seen.clear();
  nuv_core::log::install(&capture);
  { auto quick = (*pool)->acquire(); }
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held.has_value());
  std::atomic<pid_t> waiter_id{0};
  std::optional<DbResult<std::unique_ptr<Lease>>> slow;
  std::thread waiter([&] {
    waiter_id = ::gettid();
    slow = (*pool)->acquire();
  });
  // The holder lets go once the waiter sleeps in its wait for the connection, and then only after
  // longer than the slow-wait limit, so that the wait is slow however late either thread runs.
  ASSERT_TRUE(asleep(waiter_id)) << "the waiter never waited";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held->reset();
  waiter.join();
  nuv_core::log::install(nullptr);
  ASSERT_TRUE(slow.has_value() && slow->has_value());
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].level, nuv_core::log::Level::Warn);
  EXPECT_EQ(g_seen[0].target, "nuv_store_sqlite::pool");
  EXPECT_EQ(g_seen[0].message, "slow wait for the state database connection");
  ASSERT_EQ(g_seen[0].fields.size(), 2u);
  EXPECT_EQ(g_seen[0].fields[0], std::make_pair(std::string("database"), (dir / "state.db").string()));
  EXPECT_EQ(g_seen[0].fields[1].first, "waited_ms");
  EXPECT_GE(std::stoi(g_seen[0].fields[1].second), 250);
}

}  // namespace
}  // namespace nuv_store_sqlite
