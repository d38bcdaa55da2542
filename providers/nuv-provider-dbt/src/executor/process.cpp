#include <nuv_provider_dbt/executor/process.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nuv_provider_dbt::executor::process {

namespace {

// One read of a pipe: a pipe never hands out more than its capacity (64 KiB by default) at once.
constexpr std::size_t k_read_size = 65536;
// After the child exited, what it left in a pipe is read up to this much; a process it started
// may keep writing, and that output is not waited for.
constexpr std::size_t k_drain_limit = std::size_t{16} << 20;
// Without a pidfd the exit is looked for this often.
constexpr int k_exit_poll_ms = 20;
// How long a stopped child has to end after SIGTERM before it is killed.
constexpr std::chrono::milliseconds k_stop_grace{1000};

std::error_code last_error() {
  return {errno, std::system_category()};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of the pipes of one start; what is still open when it ends is closed.
struct PipeEnds {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int exec_pipe[2] = {-1, -1};  // the child reports a failed exec through it

  ~PipeEnds() {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &exec_pipe[0], &exec_pipe[1]}) close_fd(*fd);
  }
};

// A close-on-exec pipe whose read end, ours, doesn't block; the child's end stays blocking.
int open_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  const int flags = ::fcntl(ends[0], F_GETFL);
  if (flags < 0 || ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return 0;
}

// The file the program names: itself when it holds a slash, else the first executable of that
// name on this process's search path (as the shell finds it); none when there is none.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? std::string_view(path) : std::string_view("/usr/local/bin:/usr/bin:/bin");
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::error_code> check_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) return std::unexpected(last_error());
    return {};
  }
  if (!resolve_program(program)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return {};
}

namespace {

// Everything the forked child does before it becomes the program: only calls that are safe
// between fork and exec. On failure it writes errno to `report` and exits.
[[noreturn]] void become_child(const char* file, char* const* argv, char* const* envp, Stream out, Stream err,
                               int out_write, int err_write, int report, pid_t parent) {
  auto fail = [report]() {
    const int code = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &code, sizeof code);
    ::_exit(127);
  };
  // Its own process group: a stop reaches dbt and whatever dbt started, and the terminal's
  // Ctrl-C reaches only this process, which then ends dbt itself.
  if (::setpgid(0, 0) != 0) fail();
  // dbt ends with this process even when this process is killed outright; the parent may have
  // died before the request took effect, and then the child is already an orphan.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);
  // Handlers are reset by exec, and a signal this process ignores (`nohup`) stays ignored, as it
  // would for any child; only the mask is made plain, so that a stop's SIGTERM is never blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, STDIN_FILENO) < 0) fail();
  if (null_in != STDIN_FILENO) ::close(null_in);
  auto route = [&](Stream stream, int target, int pipe_write) {
    switch (stream) {
      case Stream::Pipe:
        if (::dup2(pipe_write, target) < 0) fail();
        break;
      case Stream::Stderr:
        if (target != STDERR_FILENO && ::dup2(STDERR_FILENO, target) < 0) fail();
        break;
      case Stream::Null: {
        const int null_out = ::open("/dev/null", O_WRONLY);
        if (null_out < 0 || ::dup2(null_out, target) < 0) fail();
        if (null_out != target) ::close(null_out);
        break;
      }
    }
  };
  route(out, STDOUT_FILENO, out_write);
  route(err, STDERR_FILENO, err_write);
  ::execve(file, argv, envp);
  fail();
  ::_exit(127);
}

// An eventfd that becomes readable when stop is requested, so the poll loop wakes for it.
class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
      failed_ = last_error();
      return;
    }
    callback_.emplace(std::move(stop), Notify{fd_});
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal() {
    callback_.reset();  // no request can write to the descriptor once it is closed
    close_fd(fd_);
  }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::error_code& failed() const { return failed_; }

 private:
  // Runs on the thread that requests the stop; a write to an eventfd is safe from any thread.
  struct Notify {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
  };
  int fd_ = -1;
  std::error_code failed_;
  std::optional<std::stop_callback<Notify>> callback_;
};

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::expected<Child, std::error_code> Child::start(const Spawn& spawn) {
  PipeEnds pipes;
  if (spawn.out == Stream::Pipe && open_pipe(pipes.out_pipe) != 0) return std::unexpected(last_error());
  if (spawn.err == Stream::Pipe && open_pipe(pipes.err_pipe) != 0) return std::unexpected(last_error());
  if (::pipe2(pipes.exec_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  const std::optional<std::string> file = resolve_program(spawn.program);
  if (!file) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

  // Everything the child needs is made before the fork: after it, the child may not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spawn.program.c_str()));
  for (const std::string& arg : spawn.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : spawn.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_error());
  if (pid == 0) {
    become_child(file->c_str(), argv.data(), envp.data(), spawn.out, spawn.err, pipes.out_pipe[1], pipes.err_pipe[1],
                 pipes.exec_pipe[1], parent);
  }
  // Set here too, so that a stop right after the start finds the group.
  ::setpgid(pid, pid);
  close_fd(pipes.exec_pipe[1]);
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(pipes.exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(exec_errno, std::system_category()));
  }

  // The pid can't be reused before we reap it, so the pidfd names this child for sure.
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  close_fd(pipes.out_pipe[1]);
  close_fd(pipes.err_pipe[1]);
  Child child(pid, pid_fd, pipes.out_pipe[0], pipes.err_pipe[0], std::clamp<std::size_t>(spawn.read_size, 1, k_read_size));
  pipes.out_pipe[0] = -1;
  pipes.err_pipe[0] = -1;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pid_fd_(other.pid_fd_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      read_size_(other.read_size_),
      reaped_(other.reaped_),
      exit_(other.exit_) {
  other.pid_ = -1;
  other.pid_fd_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
  other.reaped_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_and_reap();
  close_fds();
}

void Child::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pid_fd_);
}

void Child::kill() const {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

std::error_code Child::kill_and_reap() {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  auto reaped = reap(true);
  return reaped ? std::error_code() : reaped.error();
}

std::error_code Child::terminate_and_reap() {
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + k_stop_grace;
  while (true) {
    auto reaped = reap(false);
    if (reaped) break;
    if (reaped.error() != std::errc::resource_unavailable_try_again) return reaped.error();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kill_and_reap();
    if (pid_fd_ >= 0) {
      pollfd exited{pid_fd_, POLLIN, 0};
      ::poll(&exited, 1, static_cast<int>(left.count()));
    } else {
      ::poll(nullptr, 0, std::min<int>(k_exit_poll_ms, static_cast<int>(left.count())));
    }
  }
  // What dbt started and left behind in its group goes with it.
  ::kill(-pid_, SIGKILL);
  return {};
}

std::expected<Exit, std::error_code> Child::reap(bool block) {
  int status = 0;
  while (true) {
    const pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got == pid_) break;
    if (got == 0) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (errno != EINTR) return std::unexpected(last_error());
  }
  reaped_ = true;
  exit_ = WIFEXITED(status) ? Exit{WEXITSTATUS(status)} : Exit{std::nullopt};
  return *exit_;
}

std::expected<Exit, std::error_code> Child::run(const ChunkSink& on_chunk, std::stop_token stop,
                                               const ReadFailureSink* on_read_failure) {
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  StopSignal signal(stop);
  if (signal.failed()) return std::unexpected(signal.failed());
  char buffer[k_read_size];

  // One read of a ready pipe: how many bytes came; 0 at its end (then closed) or when it is empty.
  auto read_once = [&](int& fd, bool from_stderr) -> std::expected<std::size_t, std::error_code> {
    while (true) {
      const ssize_t got = ::read(fd, buffer, read_size_);
      if (got > 0) {
        on_chunk(from_stderr, std::string_view(buffer, static_cast<std::size_t>(got)));
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        close_fd(fd);
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      const std::error_code failed = last_error();
      if (on_read_failure == nullptr) return std::unexpected(failed);
      close_fd(fd);
      (*on_read_failure)(from_stderr, failed);
      return 0;
    }
  };
  // What the exited child left in a pipe.
  auto drain = [&](int& fd, bool from_stderr) -> std::expected<void, std::error_code> {
    std::size_t taken = 0;
    while (fd >= 0 && taken < k_drain_limit) {
      auto got = read_once(fd, from_stderr);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      taken += *got;
    }
    close_fd(fd);
    return {};
  };

  while (!exit_ || out_fd_ >= 0 || err_fd_ >= 0) {
    if (exit_) {
      if (auto drained = drain(out_fd_, false); !drained) return std::unexpected(drained.error());
      if (auto drained = drain(err_fd_, true); !drained) return std::unexpected(drained.error());
      break;
    }
    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](int fd) -> int {
      if (fd < 0) return -1;
      fds[count] = pollfd{fd, POLLIN, 0};
      return static_cast<int>(count++);
    };
    const int out_slot = watch(out_fd_);
    const int err_slot = watch(err_fd_);
    const int pid_slot = watch(pid_fd_);
    const int stop_slot = watch(signal.fd());
    const int ready = ::poll(fds, count, pid_fd_ >= 0 ? -1 : k_exit_poll_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    auto fired = [&](int slot) { return slot >= 0 && fds[slot].revents != 0; };
    if (fired(stop_slot) || stop.stop_requested()) {
      close_fd(out_fd_);
      close_fd(err_fd_);
      if (!reaped_) {
        if (std::error_code failed = terminate_and_reap()) return std::unexpected(failed);
      }
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    if (fired(out_slot)) {
      if (auto got = read_once(out_fd_, false); !got) return std::unexpected(got.error());
    }
    if (fired(err_slot)) {
      if (auto got = read_once(err_fd_, true); !got) return std::unexpected(got.error());
    }
    if (fired(pid_slot) || pid_fd_ < 0) {
      auto reaped = reap(pid_fd_ >= 0);
      if (!reaped && reaped.error() != std::errc::resource_unavailable_try_again)
        return std::unexpected(reaped.error());
    }
  }
  return *exit_;
}

std::expected<Finished, std::error_code> Child::finish(std::stop_token stop) {
  Finished finished;
  auto exit = run([&](bool from_stderr, std::string_view bytes) { (from_stderr ? finished.err : finished.out) += bytes; },
                  std::move(stop));
  if (!exit) return std::unexpected(exit.error());
  finished.exit = *exit;
  return finished;
}

}  // namespace nuv_provider_dbt::executor::process
