// The handlers a running command puts in place for SIGINT, SIGTERM and SIGHUP, and what stays of
// them once the command is done.

#include <nuv_cli/commands/shared/interrupts.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace interrupts_test {

using nuv_cli::commands::Interrupts;

bool handled_by_default(int signal) {
  struct sigaction current = {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

// Waits (up to two minutes) for the watcher to stop the token.
bool stopped(const std::stop_token& token) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!token.stop_requested() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return token.stop_requested();
}

TEST(Interrupts, WithoutASignalTheUsualHandlingComesBack) {
  ASSERT_TRUE(handled_by_default(SIGTERM));
  {
    const Interrupts interrupts;
    EXPECT_FALSE(handled_by_default(SIGTERM));
    EXPECT_EQ(interrupts.received(), std::nullopt);
  }
  EXPECT_TRUE(handled_by_default(SIGTERM));
}

TEST(Interrupts, OnceASignalCameAnotherWhileTheCommandEndsIsOnlyNoted) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    {
      const Interrupts interrupts;
      const std::stop_token token = interrupts.token();
      ASSERT_EQ(::raise(signal), 0);
      ASSERT_TRUE(stopped(token));
      EXPECT_EQ(interrupts.received(), signal);
      // A nested guard shares the outer one's stop source.
      const Interrupts inner;
      EXPECT_TRUE(inner.token().stop_requested());
    }
    // The command now reports the first signal: a second one must not end the process.
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_FALSE(handled_by_default(signal));
  }
}

}  // namespace interrupts_test
