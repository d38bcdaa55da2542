#include <nuv_provider_dbt/executor/process.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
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

std::error_code last_error() {
  return {errno, std::system_category()};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the file actions and attributes of one spawn and both ends of its pipes.
struct SpawnParts {
  posix_spawn_file_actions_t actions{};
  bool actions_ready = false;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};

  ~SpawnParts() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  }
};

// A close-on-exec pipe whose read end, ours, doesn't block; the child's end stays blocking.
int open_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  const int flags = ::fcntl(ends[0], F_GETFL);
  if (flags < 0 || ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return 0;
}

int redirect(posix_spawn_file_actions_t& actions, Stream stream, int target, int pipe_write) {
  switch (stream) {
    case Stream::Pipe:
      return posix_spawn_file_actions_adddup2(&actions, pipe_write, target);
    case Stream::Stderr:
      return target == STDERR_FILENO ? 0 : posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, target);
    case Stream::Null:
      return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  }
  return 0;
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
  SpawnParts parts;
  if (spawn.out == Stream::Pipe && open_pipe(parts.out_pipe) != 0) return std::unexpected(last_error());
  if (spawn.err == Stream::Pipe && open_pipe(parts.err_pipe) != 0) return std::unexpected(last_error());
  if (int failed = posix_spawn_file_actions_init(&parts.actions); failed != 0)
    return std::unexpected(std::error_code(failed, std::system_category()));
  parts.actions_ready = true;

  int failed = posix_spawn_file_actions_addopen(&parts.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (failed == 0) failed = redirect(parts.actions, spawn.out, STDOUT_FILENO, parts.out_pipe[1]);
  if (failed == 0) failed = redirect(parts.actions, spawn.err, STDERR_FILENO, parts.err_pipe[1]);
  if (failed != 0) return std::unexpected(std::error_code(failed, std::system_category()));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spawn.program.c_str()));
  for (const std::string& arg : spawn.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : spawn.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  failed = posix_spawnp(&pid, spawn.program.c_str(), &parts.actions, nullptr, argv.data(), envp.data());
  if (failed != 0) return std::unexpected(std::error_code(failed, std::system_category()));

  // The pid can't be reused before we reap it, so the pidfd names this child for sure.
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  close_fd(parts.out_pipe[1]);
  close_fd(parts.err_pipe[1]);
  Child child(pid, pid_fd, parts.out_pipe[0], parts.err_pipe[0], std::clamp<std::size_t>(spawn.read_size, 1, k_read_size));
  parts.out_pipe[0] = -1;
  parts.err_pipe[0] = -1;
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
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::error_code Child::kill_and_reap() {
  ::kill(pid_, SIGKILL);
  auto reaped = reap(true);
  return reaped ? std::error_code() : reaped.error();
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
        if (std::error_code failed = kill_and_reap()) return std::unexpected(failed);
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
