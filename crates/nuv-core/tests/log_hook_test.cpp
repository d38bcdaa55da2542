/*
 * Checks that log events go to the installed sink with level, target, message and fields, and are
 * dropped when there is none. The sink is process-wide, so the test removes it again.
 */
#include <nuv_core/log/hook.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A global, because the sink is a plain function that carries no state.
std::vector<std::string> g_seen;

void capture(nuv_core::log::Level level, std::string_view target, std::string_view message,
             std::span<const nuv_core::log::Field> fields) {
  std::string line = std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " + std::string(message);
  for (const nuv_core::log::Field& field : fields) line += " " + std::string(field.name) + "=" + std::string(field.value);
  g_seen.push_back(line);
}

TEST(LogHook, EventsReachTheInstalledSinkAndAreDroppedWithoutOne) {
  g_seen.clear();
  nuv_core::log::event(nuv_core::log::Level::Info, "nuv_test", "before any sink");
  nuv_core::log::install(&capture);
  nuv_core::log::event(nuv_core::log::Level::Warn, "nuv_test", "slow", {{"seconds", "2.5"}});
  nuv_core::log::install(nullptr);
  nuv_core::log::event(nuv_core::log::Level::Warn, "nuv_test", "after removal");
  // Only the middle event was sent while a sink was installed.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"2 nuv_test slow seconds=2.5"}));
}

}  // namespace
