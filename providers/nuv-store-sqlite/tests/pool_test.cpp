#include "pool.hpp"

#include "store_fixture.hpp"

#include <thread>

namespace nuv_store_sqlite {
namespace {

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

}  // namespace
}  // namespace nuv_store_sqlite
