#include <nuv_cli/commands/shared/interrupts.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace nuv_cli::commands {

namespace {

constexpr int k_handled[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may only store the signal and write a byte; the watcher thread does the rest.
std::atomic<int> g_received{0};
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_interrupt(int signal) {
  const int saved = errno;
  int none = 0;
  g_received.compare_exchange_strong(none, signal);
  const char byte = 1;
  if (const int fd = g_signal_pipe.load(); fd >= 0) [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  errno = saved;
}

// The state of the handlers in place, made by the outermost guard.
struct Installed {
  std::stop_source source;
  int pipe[2] = {-1, -1};  // signal byte in, watcher out
  int wake[2] = {-1, -1};  // ends the watcher
  struct sigaction previous[std::size(k_handled)] = {};
  std::jthread watcher;
};

std::mutex g_lock;
Installed* g_installed = nullptr;

void close_pair(int ends[2]) {
  for (int i = 0; i < 2; ++i) {
    if (ends[i] >= 0) ::close(ends[i]);
    ends[i] = -1;
  }
}

}  // namespace

Interrupts::Interrupts() {
  const std::lock_guard guard(g_lock);
  if (g_installed != nullptr) return;
  auto installed = std::make_unique<Installed>();
  if (::pipe2(installed->pipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(installed->wake, O_CLOEXEC) != 0) {
    close_pair(installed->pipe);
    close_pair(installed->wake);
    // Without the pipes the signals keep their usual effect: the process ends.
    g_installed = installed.release();
    owner_ = true;
    return;
  }
  g_received.store(0);
  g_signal_pipe.store(installed->pipe[1]);
  const int from_signals = installed->pipe[0];
  const int from_owner = installed->wake[0];
  std::stop_source source = installed->source;
  installed->watcher = std::jthread([from_signals, from_owner, source]() mutable {
    pollfd fds[2] = {{from_signals, POLLIN, 0}, {from_owner, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        char drained[16];
        while (::read(from_signals, drained, sizeof drained) > 0) {
        }
        source.request_stop();
      }
      if (fds[1].revents != 0) return;
    }
  });
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t at = 0; at < std::size(k_handled); ++at) {
    ::sigaction(k_handled[at], nullptr, &installed->previous[at]);
    // A signal this process was started ignoring (`nohup`, a background job) stays ignored.
    if (installed->previous[at].sa_handler == SIG_IGN) continue;
    ::sigaction(k_handled[at], &action, nullptr);
  }
  g_installed = installed.release();
  owner_ = true;
}

Interrupts::~Interrupts() {
  if (!owner_) return;
  const std::lock_guard guard(g_lock);
  std::unique_ptr<Installed> installed(g_installed);
  g_installed = nullptr;
  if (installed->pipe[1] < 0) return;
  // Once a signal came, the command ends with its report of it: a second one (a key pressed again)
  // while that report is written is taken in as the first was rather than ending the process
  // unreported. The handler then only stores the signal.
  g_signal_pipe.store(-1);
  if (g_received.load() == 0) {
    for (std::size_t at = 0; at < std::size(k_handled); ++at) {
      ::sigaction(k_handled[at], &installed->previous[at], nullptr);
    }
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(installed->wake[1], &byte, 1);
  if (installed->watcher.joinable()) installed->watcher.join();
  close_pair(installed->pipe);
  close_pair(installed->wake);
}

std::stop_token Interrupts::token() const {
  const std::lock_guard guard(g_lock);
  return g_installed != nullptr ? g_installed->source.get_token() : std::stop_token();
}

std::optional<int> Interrupts::received() const {
  const int signal = g_received.load();
  if (signal == 0) return std::nullopt;
  return signal;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return fmt::format("signal {}", signal);
  }
}

exit::CliError interrupted_error(int signal) {
  exit::CliError error = exit::CliError::make(
      exit::ExitCode::Failure, "NUV-E0404",
      fmt::format("interrupted by {}: dbt was stopped and nothing was recorded", signal_name(signal)));
  error.exit = static_cast<exit::ExitCode>(128 + signal);
  return error;
}

exit::CliError interrupted(int signal, bool dbt_stopped, exit::CliError failure) {
  if (dbt_stopped) return interrupted_error(signal);
  failure.exit = static_cast<exit::ExitCode>(128 + signal);
  return failure;
}

exit::CliError interrupted_after_build_error(int signal) {
  exit::CliError error =
      exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404",
                           fmt::format("interrupted by {} during the compile after the build: dbt was stopped; the "
                                       "build's results were recorded",
                                       signal_name(signal)))
          .with_hint("they are recorded with the code the build compiled: the next `nuv state build` builds once more "
                     "an incremental model built from scratch here");
  error.exit = static_cast<exit::ExitCode>(128 + signal);
  return error;
}

}  // namespace nuv_cli::commands
