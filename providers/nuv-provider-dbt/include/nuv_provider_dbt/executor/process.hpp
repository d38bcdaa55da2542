#pragma once
// The one child-process layer of the dbt provider: a program started with fork and exec in a
// process group of its own, set to be killed when the thread that started it ends (so it never
// outlives this process, even one killed outright), standard input from the null device, each output stream piped to this process (close-on-exec pipes),
// passed on to this process's standard error, or dropped. One poll loop reads both pipes, watches
// the child's exit through a pidfd and listens for a stop request, so a child that fills one pipe
// while the other is read never stalls, and a stop is acted on at once. A `Child` that is
// destroyed while its program still runs kills the program's group and reaps it. Because of the
// parent-death signal, a child must be started on a thread that lives until the child is reaped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nuv_provider_dbt::executor::process {

// Where one output stream of the child goes.
enum class Stream : std::uint8_t {
  Pipe = 0,    // to a pipe this process reads
  Stderr = 1,  // to this process's standard error
  Null = 2,    // to the null device
};

struct Spawn {
  std::string program;  // a path, or a bare name looked up on the search path
  std::vector<std::string> args;  // without the program itself
  std::vector<std::string> env;   // "NAME=value" entries, the child's whole environment
  Stream out = Stream::Pipe;
  Stream err = Stream::Pipe;
  std::size_t read_size = 65536;  // the most one read of a pipe takes (at most 64 KiB, a pipe's capacity)
};

// Whether `program` names a file this process may run, found as `Child::start` finds it: itself
// when it holds a slash, else the first executable of that name on this process's search path.
// The operating system's error when not (no such file, permission denied).
[[nodiscard]] std::expected<void, std::error_code> check_program(const std::string& program);

// How the child ended: its exit code, or none when a signal ended it.
struct Exit {
  std::optional<int> code;
  [[nodiscard]] bool succeeded() const { return code.has_value() && *code == 0; }
  friend bool operator==(const Exit&, const Exit&) = default;
};

// Everything a child printed on its pipes, and how it ended.
struct Finished {
  Exit exit;
  std::string out;
  std::string err;
};

// Receives each piece read from a pipe, in the order read: whether it came from standard error,
// and the bytes (valid only during the call).
using ChunkSink = std::function<void(bool from_stderr, std::string_view bytes)>;
// Receives the failure of a read of a pipe: whether it was standard error, and the error.
using ReadFailureSink = std::function<void(bool from_stderr, std::error_code error)>;

class Child {
 public:
  // Starts the program. Fails with the operating system's error when it can't be started.
  [[nodiscard]] static std::expected<Child, std::error_code> start(const Spawn& spawn);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that was not waited for.
  ~Child();

  // Reads both pipes as output arrives, handing each piece to `on_chunk`, until the child has
  // exited and the pipes are drained, then reaps it. The exit ends the wait even when a process
  // the child started still holds a pipe open: what that process writes later is not read. A
  // stop request sends SIGTERM to the child's group, SIGKILL after a second's grace, reaps the
  // child and fails with `operation_canceled`; other
  // failures are the operating system's errors (the child is then killed when destroyed).
  // With `on_read_failure`, a pipe whose read fails is handed to it and closed, and the wait goes
  // on for the exit and the other pipe.
  [[nodiscard]] std::expected<Exit, std::error_code> run(const ChunkSink& on_chunk, std::stop_token stop = {},
                                                         const ReadFailureSink* on_read_failure = nullptr);
  // `run`, keeping everything read.
  [[nodiscard]] std::expected<Finished, std::error_code> finish(std::stop_token stop = {});

  [[nodiscard]] int pid() const { return pid_; }
  // Asks the operating system to kill the program's group, unless it was reaped; an error is ignored.
  void kill() const;

 private:
  Child(int pid, int pid_fd, int out_fd, int err_fd, std::size_t read_size)
      : pid_(pid), pid_fd_(pid_fd), out_fd_(out_fd), err_fd_(err_fd), read_size_(read_size) {}
  void close_fds();
  [[nodiscard]] std::expected<Exit, std::error_code> reap(bool block);
  std::error_code kill_and_reap();
  // SIGTERM to the group, SIGKILL when the child hasn't ended within the grace; then reaps it.
  std::error_code terminate_and_reap();

  int pid_ = -1;
  int pid_fd_ = -1;  // -1 where the kernel offers no pidfd: the exit is then polled for
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::size_t read_size_ = 65536;
  bool reaped_ = false;
  std::optional<Exit> exit_;
};

// This process's environment as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> current_environment();

}  // namespace nuv_provider_dbt::executor::process
