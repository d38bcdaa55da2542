#pragma once
// A pseudo-terminal for tests of what nuv draws on a terminal: a shell command runs with a
// terminal of a chosen width as its standard output (and controlling terminal), and what it
// drew comes back as text. Output processing is off, so a line ends in "\n" alone, as written.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace nuv_testing {

struct TerminalRun {
  int status = -1;      // the exit status, or -1 when the command didn't exit by itself
  std::string drawn;    // everything written to the terminal
  std::string failure;  // why the terminal couldn't be made or read, when it couldn't
};

// Runs `/bin/sh -c command` with standard output on a pseudo-terminal `columns` wide and 50
// rows high, standard input from /dev/null and standard error where the command sends it (its
// own redirections, else the terminal too). A command still running after five minutes is
// killed and reported with what it had drawn.
inline TerminalRun run_in_terminal(const std::string& command, unsigned short columns) {
  TerminalRun run;
  int controller = -1;
  int terminal = -1;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 50;
  if (::openpty(&controller, &terminal, nullptr, nullptr, &size) != 0) {
    run.failure = std::string("openpty: ") + std::strerror(errno);
    return run;
  }
  termios modes{};
  if (::tcgetattr(terminal, &modes) == 0) {
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(terminal, TCSANOW, &modes);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    ::close(controller);
    ::close(terminal);
    return run;
  }
  if (child == 0) {
    ::setsid();
    ::ioctl(terminal, TIOCSCTTY, 0);
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(terminal, STDOUT_FILENO);
    ::dup2(terminal, STDERR_FILENO);
    ::close(controller);
    ::close(terminal);
    ::close(nothing);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(terminal);
  // The terminal ends (a read fails with EIO) once every process holding it has closed it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  char buffer[65536];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.failure = "the command was still running after five minutes";
      ::kill(child, SIGKILL);
      break;
    }
    pollfd ready{controller, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    const ssize_t count = ::read(controller, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    run.drawn.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(controller);
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

}  // namespace nuv_testing
