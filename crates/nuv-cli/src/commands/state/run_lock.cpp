#include "commands/state/run_lock.hpp"

#include <nuv_cli/present/path_text.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace nuv_cli::commands::state_plan {

namespace {

using present::path_text;

std::string os_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

exit::CliError unwritable(const std::filesystem::path& state_db, int code) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0401",
                              fmt::format("the state database `{}` can't be written: {}", path_text(state_db),
                                          os_text(code)))
      .with_hint("nothing was run; make it writable, or pass --state-db with a path that is");
}

// Whether this process may write `path` (the effective ids, a read-only file system counts).
int write_denied(const std::filesystem::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return 0;
  return errno;
}

// "pid {pid}\ncommand {command}\n", as the holder wrote it; empty parts when unreadable.
struct Holder {
  std::string pid;
  std::string command;
};

Holder holder_of(int fd) {
  char buffer[4096];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  Holder holder;
  if (got <= 0) return holder;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.starts_with("pid ")) holder.pid = line.substr(4);
    if (line.starts_with("command ")) holder.command = line.substr(8);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Anyone may write the file: what it holds is shown without terminal controls.
  for (std::string* part : {&holder.pid, &holder.command}) {
    for (char& c : *part) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
  }
  return holder;
}

void write_holder(int fd, std::string_view command) {
  const std::string text = fmt::format("pid {}\ncommand {}\n", ::getpid(), command);
  // Only a courtesy for the runs that wait: a failed write leaves the lock as good.
  if (::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
}

// "another nuv run (pid {}, `{}`)", or "another nuv run" when the file doesn't say.
std::string who_holds(int fd) {
  const Holder holder = holder_of(fd);
  if (holder.pid.empty()) return "another nuv run";
  return fmt::format("another nuv run (pid {}, `{}`)", holder.pid, holder.command.empty() ? "nuv" : holder.command);
}

// Takes the lock (`operation` LOCK_EX or LOCK_SH) on the open lock file, trying again every
// 100 ms for up to `wait_seconds` or until `stop` is requested.
std::expected<void, exit::CliError> acquire(int fd, const std::filesystem::path& lock, int operation,
                                            std::uint64_t wait_seconds, const std::stop_token& stop) {
  const auto start = std::chrono::steady_clock::now();
  const auto wait = std::chrono::seconds(wait_seconds);
  while (true) {
    if (::flock(fd, operation | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0401",
                                                  fmt::format("can't lock `{}`: {}", path_text(lock), os_text(errno))));
    }
    if (std::chrono::steady_clock::now() - start >= wait || stop.stop_requested()) {
      return std::unexpected(
          exit::CliError::make(exit::ExitCode::Failure, "NUV-E0402",
                               fmt::format("{} holds the lock `{}` on this state database: nothing was run",
                                           who_holds(fd), path_text(lock)))
              .with_hint("wait for it to finish, or pass --lock-wait SECONDS to wait longer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::filesystem::path run_lock_path(const std::filesystem::path& state_db) {
  std::filesystem::path lock = state_db;
  lock += ".lock";
  return lock;
}

std::expected<RunLock, exit::CliError> take_run_lock(const std::filesystem::path& state_db, std::string_view command,
                                                     bool writes, std::uint64_t wait_seconds, std::stop_token stop) {
  std::filesystem::path dir = state_db.parent_path();
  if (dir.empty()) dir = ".";
  const std::filesystem::path lock = run_lock_path(state_db);
  std::error_code ignored;
  if (!writes) {
    if (!std::filesystem::is_directory(dir, ignored)) return RunLock(nuv_core::io::FileDescriptor(), lock);
  } else {
    std::error_code created;
    std::filesystem::create_directories(dir, created);
    if (created) return std::unexpected(unwritable(state_db, created.value()));
    // SQLite writes its journal beside the database, so the directory must take new files too.
    if (const int denied = write_denied(dir)) return std::unexpected(unwritable(state_db, denied));
    if (std::filesystem::exists(state_db, ignored)) {
      if (const int denied = write_denied(state_db)) return std::unexpected(unwritable(state_db, denied));
    }
  }

  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (!writes) return RunLock(nuv_core::io::FileDescriptor(), lock);
    return std::unexpected(unwritable(state_db, errno));
  }
  nuv_core::io::FileDescriptor file(fd);
  if (auto taken = acquire(file.get(), lock, LOCK_EX, wait_seconds, stop); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  write_holder(file.get(), command);
  return RunLock(std::move(file), lock);
}

std::expected<RunLock, exit::CliError> take_shared_run_lock(const std::filesystem::path& state_db,
                                                            std::string_view command, std::uint64_t wait_seconds,
                                                            std::stop_token stop) {
  std::filesystem::path dir = state_db.parent_path();
  if (dir.empty()) dir = ".";
  const std::filesystem::path lock = run_lock_path(state_db);
  std::error_code ignored;
  if (!std::filesystem::is_directory(dir, ignored)) return RunLock(nuv_core::io::FileDescriptor(), lock);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return RunLock(nuv_core::io::FileDescriptor(), lock);
  nuv_core::io::FileDescriptor file(fd);
  if (auto taken = acquire(file.get(), lock, LOCK_SH, wait_seconds, stop); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  // A run that waits for the lock names this command (or another that shares it).
  write_holder(file.get(), command);
  return RunLock(std::move(file), lock);
}

std::optional<std::string> run_lock_holder(const std::filesystem::path& state_db) {
  const int fd = ::open(run_lock_path(state_db).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const nuv_core::io::FileDescriptor file(fd);
  while (::flock(file.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return who_holds(file.get());
    return std::nullopt;  // a lock that can't be tried tells nothing
  }
  return std::nullopt;  // closing the file ends the shared lock just taken
}

}  // namespace nuv_cli::commands::state_plan
