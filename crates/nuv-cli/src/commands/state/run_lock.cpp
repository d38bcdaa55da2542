#include "commands/state/run_lock.hpp"

#include <nuv_cli/present/path_text.hpp>

#include <nuv_core/io/open_regular.hpp>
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

// The directory whose file system the lock lives on.
std::filesystem::path lock_directory(const std::filesystem::path& lock) {
  std::filesystem::path dir = lock.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

exit::CliError no_locks(const std::filesystem::path& lock, int code, std::string_view what) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0401",
                              fmt::format("the file system of `{}` can't lock files ({}), so NUV can't keep another "
                                          "run out of {} meanwhile: nothing was run",
                                          path_text(lock_directory(lock)), os_text(code), what))
      .with_hint(fmt::format(
          "keep the lock on a local file system with --lock-dir DIR (every nuv command on {} must pass the same "
          "one), or pass --no-lock if no other nuv command uses it meanwhile: two runs at once build into one target "
          "directory, and neither is recorded",
          what));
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
  enum class Why { Held, CantLock, CantOpen, NotAFile, Other } why;
  int code = 0;
  nuv_core::io::ReadError file{};  // NotAFile: what the lock file is
  std::string holder{};            // Held: who holds it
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

// What one lock guards: the state database or dbt's target directory.
struct Guarded {
  std::filesystem::path lock;       // the default place
  std::filesystem::path elsewhere;  // the place in --lock-dir, when given
  std::string_view what;            // "this state database", "this target directory"
};

exit::CliError not_lockable(const std::filesystem::path& lock, std::string_view why) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0401",
                              fmt::format("can't lock `{}`: {}", path_text(lock), why));
}

exit::CliError not_lockable(const std::filesystem::path& lock, int code) {
  return not_lockable(lock, os_text(code));
}

// The lock file at `path`, a regular file made when missing: a FIFO or device put there would
// block the opening, or feed the reading of its holder without end.
std::expected<nuv_core::io::FileDescriptor, nuv_core::io::ReadError> open_lock(const std::filesystem::path& path,
                                                                               int flags) {
  return nuv_core::io::open_regular_file(path, flags | O_CREAT, 0666);
}

exit::CliError not_a_lock(const std::filesystem::path& lock, const nuv_core::io::ReadError& error) {
  return not_lockable(lock, nuv_core::io::to_string(error))
      .with_hint(fmt::format("nothing was run; remove `{}`: NUV makes it again as an empty file", path_text(lock)));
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
      "Where the state database's, the target directory's or the export directory's file system can't lock files, "
      "keep that lock in this directory instead (every nuv command on them must pass the same one)");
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

bool cant_lock(int code) {
  return code == ENOLCK || code == EOPNOTSUPP || code == ENOTSUP || code == ENOSYS;
}

std::filesystem::path lock_elsewhere(const std::filesystem::path& guarded, const std::filesystem::path& lock_dir,
                                     std::string_view suffix) {
  const std::filesystem::path path = resolved(guarded);
  const std::string digest = nuv_core::state::sha256_hex(path.native()).substr(0, 16);
  const std::filesystem::path name = path.filename().empty() ? path.parent_path().filename() : path.filename();
  return lock_dir / (name.native() + "-" + digest + std::string(suffix));
}

std::filesystem::path run_lock_path(const std::filesystem::path& state_db,
                                    const std::optional<std::filesystem::path>& lock_dir) {
  if (lock_dir) return lock_elsewhere(state_db, *lock_dir, ".lock");
  std::filesystem::path lock = resolved(state_db);
  lock += ".lock";
  return lock;
}

std::filesystem::path target_lock_path(const std::filesystem::path& target_dir,
                                       const std::optional<std::filesystem::path>& lock_dir) {
  if (lock_dir) return lock_elsewhere(target_dir, *lock_dir, ".target.lock");
  return resolved(target_dir) / ".nuv-run.lock";
}

std::vector<std::string> RunLock::notes() const {
  std::vector<std::string> notes;
  if (database_.note) notes.push_back(*database_.note);
  if (target_ && target_->note && target_->note != database_.note) notes.push_back(*target_->note);
  return notes;
}

namespace {

// A lock gone without, at `path`, with why when that matters.
HeldLock gone_without(std::filesystem::path path, std::optional<std::string> note) {
  return HeldLock{nuv_core::io::FileDescriptor(), std::move(path), std::move(note)};
}

// Takes one lock: at its default place, else, where that file system can't lock, in --lock-dir.
// `operation` is LOCK_EX or LOCK_SH; a `use` other than Writes creates no directory and goes
// without a lock where none can be had.
std::expected<HeldLock, exit::CliError> take_one(const Guarded& guarded, std::string_view command, LockUse use,
                                                 int operation, std::uint64_t wait_seconds, const std::stop_token& stop,
                                                 const LockPlace& place) {
  const bool writes = use == LockUse::Writes && operation == LOCK_EX;
  const bool may_go_without = use == LockUse::Optional || operation == LOCK_SH;
  std::error_code ignored;
  const auto try_at = [&](const std::filesystem::path& lock) -> std::expected<HeldLock, NotTaken> {
    auto file = open_lock(lock, O_RDWR);
    if (!file) {
      if (file.error().failure == nuv_core::io::ReadFailure::NotRegular) {
        return std::unexpected(NotTaken{NotTaken::Why::NotAFile, 0, file.error()});
      }
      return std::unexpected(NotTaken{NotTaken::Why::CantOpen, file.error().code.value()});
    }
    if (auto taken = acquire(file->get(), operation, wait_seconds, stop); !taken) {
      NotTaken why = taken.error();
      if (why.why == NotTaken::Why::Held) why.holder = who_holds(file->get());
      return std::unexpected(std::move(why));
    }
    write_holder(file->get(), command);
    return HeldLock{std::move(*file), lock, std::nullopt};
  };
  const auto refused = [&](const std::filesystem::path& lock, const NotTaken& why) -> exit::CliError {
    switch (why.why) {
      case NotTaken::Why::Held:
        return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0402",
                                    fmt::format("{} holds the lock `{}` on {}: nothing was run", why.holder,
                                                path_text(lock), guarded.what))
            .with_hint("wait for it to finish, or pass --lock-wait SECONDS to wait longer");
      case NotTaken::Why::NotAFile:
        return not_a_lock(lock, why.file);
      case NotTaken::Why::CantLock:
        return no_locks(lock, why.code, guarded.what);
      case NotTaken::Why::CantOpen:
      case NotTaken::Why::Other:
        break;
    }
    return not_lockable(lock, why.code);
  };

  const std::filesystem::path dir = lock_directory(guarded.lock);
  if (writes) std::filesystem::create_directories(dir, ignored);
  std::optional<NotTaken> failed;
  if (std::filesystem::is_directory(dir, ignored)) {
    auto held = try_at(guarded.lock);
    if (held) return std::move(*held);
    failed = held.error();
    if (failed->why != NotTaken::Why::CantLock && !(failed->why == NotTaken::Why::CantOpen && may_go_without)) {
      return std::unexpected(refused(guarded.lock, *failed));
    }
  }
  // The default place can't lock (or, for a command that creates nothing, isn't there yet).
  if (place.dir) {
    if (writes) std::filesystem::create_directories(*place.dir, ignored);
    if (std::filesystem::is_directory(*place.dir, ignored)) {
      auto held = try_at(guarded.elsewhere);
      if (held) return std::move(*held);
      const NotTaken& why = held.error();
      if (may_go_without && why.why == NotTaken::Why::CantLock) {
        return gone_without(guarded.elsewhere, without_locks_note(guarded.elsewhere, why.code));
      }
      if (may_go_without && why.why == NotTaken::Why::CantOpen) return gone_without(guarded.elsewhere, std::nullopt);
      return std::unexpected(refused(guarded.elsewhere, why));
    }
    if (writes) return std::unexpected(not_lockable(guarded.elsewhere, ENOENT));
  }
  if (!failed) return gone_without(guarded.lock, std::nullopt);
  if (failed->why == NotTaken::Why::CantLock) {
    if (may_go_without) return gone_without(guarded.lock, without_locks_note(guarded.lock, failed->code));
    return std::unexpected(refused(guarded.lock, *failed));
  }
  return gone_without(guarded.lock, std::nullopt);
}

std::expected<RunLock, exit::CliError> take_locks(const std::filesystem::path& state_db, std::string_view command,
                                                  LockUse use, int operation, std::uint64_t wait_seconds,
                                                  const std::stop_token& stop, const LockPlace& place,
                                                  const std::optional<std::filesystem::path>& target_dir) {
  const Guarded database{run_lock_path(state_db), run_lock_path(state_db, place.dir.value_or(".")),
                         "this state database"};
  auto held = take_one(database, command, use, operation, wait_seconds, stop, place);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!target_dir) return RunLock(std::move(*held));
  const Guarded target{target_lock_path(*target_dir), target_lock_path(*target_dir, place.dir.value_or(".")),
                       "this target directory"};
  auto target_held = take_one(target, command, use, operation, wait_seconds, stop, place);
  if (!target_held) return std::unexpected(std::move(target_held.error()));
  return RunLock(std::move(*held), std::move(*target_held));
}

}  // namespace

std::expected<RunLock, exit::CliError> take_run_lock(const std::filesystem::path& state_db, std::string_view command,
                                                     LockUse use, std::uint64_t wait_seconds, std::stop_token stop,
                                                     const LockPlace& place,
                                                     const std::optional<std::filesystem::path>& target_dir) {
  std::filesystem::path dir = state_db.parent_path();
  if (dir.empty()) dir = ".";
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
  if (place.skip) return RunLock(gone_without(run_lock_path(state_db), std::string(k_no_lock_note)));
  return take_locks(state_db, command, use, LOCK_EX, wait_seconds, stop, place, target_dir);
}

std::expected<RunLock, exit::CliError> take_shared_run_lock(const std::filesystem::path& state_db,
                                                            std::string_view command, std::uint64_t wait_seconds,
                                                            std::stop_token stop, const LockPlace& place,
                                                            const std::optional<std::filesystem::path>& target_dir) {
  // A run that waits for the lock names this command (or another that shares it).
  return take_locks(state_db, command, LockUse::Optional, LOCK_SH, wait_seconds, stop, place, target_dir);
}

std::optional<std::string> run_lock_holder(const std::filesystem::path& state_db,
                                           const std::optional<std::filesystem::path>& lock_dir) {
  const auto holder_at = [](const std::filesystem::path& lock, bool& cant_lock_there) -> std::optional<std::string> {
    auto file = nuv_core::io::open_regular_file(lock, O_RDONLY);
    if (!file) return std::nullopt;
    while (::flock(file->get(), LOCK_SH | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return who_holds(file->get());
      cant_lock_there = cant_lock(errno);
      return std::nullopt;  // a lock that can't be tried tells nothing
    }
    return std::nullopt;  // closing the file ends the shared lock just taken
  };
  bool cant_lock_there = false;
  if (std::optional<std::string> holder = holder_at(run_lock_path(state_db), cant_lock_there)) return holder;
  if (lock_dir && cant_lock_there) return holder_at(run_lock_path(state_db, lock_dir), cant_lock_there);
  return std::nullopt;
}

}  // namespace nuv_cli::commands::state_plan
