#pragma once
// The one child-process layer of the dbt provider: a program started with posix_spawn, standard
// input from the null device, each output stream piped to this process (close-on-exec pipes),
// passed on to this process's standard error, or dropped. The pipes are read by a poll loop, so a
// child that fills one pipe while the other is read never stalls. A `Child` that is destroyed
// while its program still runs kills the program and reaps it.

#include <cstdint>
#include <expected>
#include <optional>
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
};

// How the child ended: its exit code, or none when a signal ended it.
struct Exit {
  std::optional<int> code;
  [[nodiscard]] bool succeeded() const { return code.has_value() && *code == 0; }
  friend bool operator==(const Exit&, const Exit&) = default;
};

// One piece read from a pipe.
struct Chunk {
  bool from_stderr = false;
  std::string bytes;
};

// Everything a child printed on its pipes, and how it ended.
struct Finished {
  Exit exit;
  std::string out;
  std::string err;
};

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

  // The next piece of output from either pipe, waiting for it; none once both pipes are closed
  // (or were never piped).
  [[nodiscard]] std::expected<std::optional<Chunk>, std::error_code> next_chunk();
  // Waits for the exit once the pipes are drained.
  [[nodiscard]] std::expected<Exit, std::error_code> wait();
  // Reads both pipes to their end, then waits for the exit.
  [[nodiscard]] std::expected<Finished, std::error_code> finish();

  [[nodiscard]] int pid() const { return pid_; }

 private:
  Child(int pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  void close_pipes();

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
};

// This process's environment as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> current_environment();

}  // namespace nuv_provider_dbt::executor::process
