#include "commands/state/run_lock.hpp"

#include <nuv_cli/present/path_text.hpp>

#include <nuv_core/state/digest.hpp>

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
  // One line: a value holding a line feed can't pass for another line of the file.
  std::string line(command);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string text = fmt::format("pid {}\ncommand {}\n", ::getpid(), line);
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

// Whether flock failed because the file system can't lock at all (NFS without its lock service,
// FUSE mounts without locking), not because of this lock.
bool cant_lock(int code) {
  return code == ENOLCK || code == EOPNOTSUPP || code == ENOTSUP || code == ENOSYS;
}

// The directory whose file system the lock lives on.
std::filesystem::path lock_directory(const std::filesystem::path& lock) {
  std::filesystem::path dir = lock.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

exit::CliError no_locks(const std::filesystem::path& lock, int code) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0401",
                              fmt::format("the file system of `{}` can't lock files ({}), so NUV can't keep another "
                                          "run out of this state database meanwhile: nothing was run",
                                          path_text(lock_directory(lock)), os_text(code)))
      .with_hint(
          "keep the lock on a local file system with --lock-dir DIR (every nuv command on this state database must "
          "pass the same one), or pass --no-lock if no other nuv command uses it meanwhile: two runs at once build "
          "into one target directory, and neither is recorded");
}

std::string without_locks_note(const std::filesystem::path& lock, int code) {
  return fmt::format(
      "the file system of `{}` can't lock files ({}): this command went without the run lock, so a run started "
      "meanwhile may rewrite what it reads; --lock-dir DIR keeps the lock on another file system",
      path_text(lock_directory(lock)), os_text(code));
}

constexpr std::string_view k_no_lock_note =
    "ran without the run lock (--no-lock): another nuv command on this state database at the same time would build "
    "into the same target directory, and neither would be recorded";

// Why the lock wasn't taken: another process holds it (after the wait), the file system can't
// lock, or any other error.
struct NotTaken {
  enum class Why { Held, CantLock, Other } why;
  int code = 0;
};

// Takes the lock (`operation` LOCK_EX or LOCK_SH) on the open lock file, trying again every
// 100 ms for up to `wait_seconds` or until `stop` is requested.
std::expected<void, NotTaken> acquire(int fd, int operation, std::uint64_t wait_seconds, const std::stop_token& stop) {
  const auto start = std::chrono::steady_clock::now();
  const auto wait = std::chrono::seconds(wait_seconds);
  while (true) {
    if (::flock(fd, operation | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int code = errno;
      return std::unexpected(NotTaken{cant_lock(code) ? NotTaken::Why::CantLock : NotTaken::Why::Other, code});
    }
    if (std::chrono::steady_clock::now() - start >= wait || stop.stop_requested()) {
      return std::unexpected(NotTaken{NotTaken::Why::Held});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

exit::CliError held_by_another(int fd, const std::filesystem::path& lock) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0402",
                              fmt::format("{} holds the lock `{}` on this state database: nothing was run",
                                          who_holds(fd), path_text(lock)))
      .with_hint("wait for it to finish, or pass --lock-wait SECONDS to wait longer");
}

exit::CliError not_lockable(const std::filesystem::path& lock, int code) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0401",
                              fmt::format("can't lock `{}`: {}", path_text(lock), os_text(code)));
}

// The database's path with every link resolved (as far as it exists), made absolute: two
// spellings of one database give one path.
std::filesystem::path resolved(const std::filesystem::path& state_db) {
  std::error_code failed;
  std::filesystem::path path = std::filesystem::absolute(state_db, failed);
  if (failed) return state_db;
  // A link to a database not made yet leads where it will be made.
  for (int hops = 0; hops < 40; ++hops) {
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, failed))) break;
    const std::filesystem::path target = std::filesystem::read_symlink(path, failed);
    if (failed) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, failed);
  return failed ? path : canonical;
}

}  // namespace

cli::Arg lock_dir_arg() {
  cli::Arg arg = cli::long_option(
      "lock-dir", "DIR",
      "Keep the run lock in this directory, for a state database on a file system that can't lock files (every nuv "
      "command on the database must pass the same one)");
  arg.hidden = true;
  return arg;
}

cli::Arg no_lock_arg() {
  cli::Arg arg = cli::long_flag(
      "no-lock",
      "Run without the run lock, for a state database on a file system that can't lock files: another nuv command on "
      "the database at the same time would build into the same target directory, and neither would be recorded");
  arg.hidden = true;
  return arg;
}

LockPlace lock_place_of(const cli::Matches& matches) {
  LockPlace place;
  if (const std::optional<std::string_view> dir = matches.get_one("lock-dir")) place.dir = std::string(*dir);
  place.skip = matches.get_flag("no-lock");
  return place;
}

std::filesystem::path run_lock_path(const std::filesystem::path& state_db,
                                    const std::optional<std::filesystem::path>& lock_dir) {
  const std::filesystem::path database = resolved(state_db);
  if (lock_dir) {
    const std::string digest = nuv_core::state::sha256_hex(database.native()).substr(0, 16);
    return *lock_dir / (database.filename().native() + "-" + digest + ".lock");
  }
  std::filesystem::path lock = database;
  lock += ".lock";
  return lock;
}

std::expected<RunLock, exit::CliError> take_run_lock(const std::filesystem::path& state_db, std::string_view command,
                                                     LockUse use, std::uint64_t wait_seconds, std::stop_token stop,
                                                     const LockPlace& place) {
  std::filesystem::path dir = state_db.parent_path();
  if (dir.empty()) dir = ".";
  const std::filesystem::path lock = run_lock_path(state_db, place.dir);
  std::error_code ignored;
  if (use == LockUse::Writes) {
    std::error_code created;
    std::filesystem::create_directories(dir, created);
    if (created) return std::unexpected(unwritable(state_db, created.value()));
    // SQLite writes its journal beside the database, so the directory must take new files too.
    if (const int denied = write_denied(dir)) return std::unexpected(unwritable(state_db, denied));
    if (std::filesystem::exists(state_db, ignored)) {
      if (const int denied = write_denied(state_db)) return std::unexpected(unwritable(state_db, denied));
    }
  }
  if (place.skip) return RunLock(nuv_core::io::FileDescriptor(), lock, std::string(k_no_lock_note));
  const std::filesystem::path lock_dir = lock_directory(lock);
  if (place.dir && use == LockUse::Writes) {
    std::error_code created;
    std::filesystem::create_directories(lock_dir, created);
    if (created) return std::unexpected(not_lockable(lock, created.value()));
  }
  if (use != LockUse::Writes && !std::filesystem::is_directory(lock_dir, ignored)) {
    return RunLock(nuv_core::io::FileDescriptor(), lock);
  }

  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int code = errno;
    if (use != LockUse::Writes) return RunLock(nuv_core::io::FileDescriptor(), lock);
    return std::unexpected(place.dir ? not_lockable(lock, code) : unwritable(state_db, code));
  }
  nuv_core::io::FileDescriptor file(fd);
  if (auto taken = acquire(file.get(), LOCK_EX, wait_seconds, stop); !taken) {
    switch (taken.error().why) {
      case NotTaken::Why::Held:
        return std::unexpected(held_by_another(file.get(), lock));
      case NotTaken::Why::CantLock:
        if (use == LockUse::Optional) {
          return RunLock(nuv_core::io::FileDescriptor(), lock, without_locks_note(lock, taken.error().code));
        }
        return std::unexpected(no_locks(lock, taken.error().code));
      case NotTaken::Why::Other:
        break;
    }
    return std::unexpected(not_lockable(lock, taken.error().code));
  }
  write_holder(file.get(), command);
  return RunLock(std::move(file), lock);
}

std::expected<RunLock, exit::CliError> take_shared_run_lock(const std::filesystem::path& state_db,
                                                            std::string_view command, std::uint64_t wait_seconds,
                                                            std::stop_token stop, const LockPlace& place) {
  const std::filesystem::path lock = run_lock_path(state_db, place.dir);
  std::error_code ignored;
  if (!std::filesystem::is_directory(lock_directory(lock), ignored))
    return RunLock(nuv_core::io::FileDescriptor(), lock);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return RunLock(nuv_core::io::FileDescriptor(), lock);
  nuv_core::io::FileDescriptor file(fd);
  if (auto taken = acquire(file.get(), LOCK_SH, wait_seconds, stop); !taken) {
    switch (taken.error().why) {
      case NotTaken::Why::Held:
        return std::unexpected(held_by_another(file.get(), lock));
      case NotTaken::Why::CantLock:
        return RunLock(nuv_core::io::FileDescriptor(), lock, without_locks_note(lock, taken.error().code));
      case NotTaken::Why::Other:
        break;
    }
    return std::unexpected(not_lockable(lock, taken.error().code));
  }
  // A run that waits for the lock names this command (or another that shares it).
  write_holder(file.get(), command);
  return RunLock(std::move(file), lock);
}

std::optional<std::string> run_lock_holder(const std::filesystem::path& state_db,
                                           const std::optional<std::filesystem::path>& lock_dir) {
  const int fd = ::open(run_lock_path(state_db, lock_dir).c_str(), O_RDONLY | O_CLOEXEC);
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
