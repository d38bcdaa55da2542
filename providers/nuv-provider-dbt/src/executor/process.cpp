#include <nuv_provider_dbt/executor/process.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nuv_provider_dbt::executor::process {

namespace {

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

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::expected<Child, std::error_code> Child::start(const Spawn& spawn) {
  SpawnParts parts;
  if (spawn.out == Stream::Pipe && ::pipe2(parts.out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  if (spawn.err == Stream::Pipe && ::pipe2(parts.err_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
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

  close_fd(parts.out_pipe[1]);
  close_fd(parts.err_pipe[1]);
  Child child(pid, parts.out_pipe[0], parts.err_pipe[0]);
  parts.out_pipe[0] = -1;
  parts.err_pipe[0] = -1;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_), reaped_(other.reaped_) {
  other.pid_ = -1;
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
  close_pipes();
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

std::expected<std::optional<Chunk>, std::error_code> Child::next_chunk() {
  char buffer[65536];
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd_ >= 0) fds[count++] = pollfd{out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = pollfd{err_fd_, POLLIN, 0};
    int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_err = fds[i].fd == err_fd_;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(last_error());
      }
      if (got == 0) {
        close_fd(is_err ? err_fd_ : out_fd_);
        continue;
      }
      return Chunk{is_err, std::string(buffer, static_cast<std::size_t>(got))};
    }
  }
  return std::optional<Chunk>{};
}

std::expected<Exit, std::error_code> Child::wait() {
  if (reaped_ || pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  while (true) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  reaped_ = true;
  if (WIFEXITED(status)) return Exit{WEXITSTATUS(status)};
  return Exit{std::nullopt};
}

std::expected<Finished, std::error_code> Child::finish() {
  Finished finished;
  while (true) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!chunk->has_value()) break;
    ((*chunk)->from_stderr ? finished.err : finished.out) += (*chunk)->bytes;
  }
  auto exit = wait();
  if (!exit) return std::unexpected(exit.error());
  finished.exit = *exit;
  return finished;
}

}  // namespace nuv_provider_dbt::executor::process
