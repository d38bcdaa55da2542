/*
 * Replaces a set of files in one directory while holding an flock on a lock file. write_export
 * runs the steps in a fixed order: create the directory, choose a lock file that can be locked,
 * take the lock, write every temporary, then rename them one by one. check_export_lock runs just
 * the choosing step, through the same helper, so it meets the same refusals early. The lock
 * belongs to the open descriptor, which must therefore outlive the last rename. It is advisory: it
 * holds back only processes that lock the same file.
 */
#include "commands/state/export/write.hpp"

#include "commands/state/run_lock.hpp"

#include <nuv_cli/commands/shared/atomic_file.hpp>
#include <nuv_cli/present/path_text.hpp>

#include <nuv_core/io/file_descriptor.hpp>
#include <nuv_core/io/open_regular.hpp>

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace nuv_cli::commands::state_export {

namespace {

using atomic_file::error_text;
using atomic_file::Temporary;
using present::path_text;
using state_plan::cant_lock;

// Gives each failure in this code the same error code and exit status; callers add a hint where
// the user can act on one.
exit::CliError export_error(std::string message) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0406", std::move(message));
}

// The generic category is the one for POSIX error numbers, which lets the result be compared with
// std::errc values.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The lock file, a regular file created when missing and never truncated: nothing is ever
// written into it, and a FIFO or device put in its place is refused rather than waited on.
std::expected<nuv_core::io::FileDescriptor, exit::CliError> open_lock(const std::filesystem::path& lock) {
  // The mode is what the umask starts from: under a umask of 022 a new lock file gets 0644.
  auto file = nuv_core::io::open_regular_file(lock, O_WRONLY | O_CREAT, 0666);
  if (!file) {
    exit::CliError refused = export_error(
        fmt::format("can't open the lock `{}`: {}", path_text(lock), nuv_core::io::to_string(file.error())));
    // Just this refusal gets the hint, since removing the file helps when something other than a
    // regular file stands in its place, not when opening failed for another reason.
    if (file.error().failure == nuv_core::io::ReadFailure::NotRegular) {
      refused = std::move(refused).with_hint(
          fmt::format("nothing was written; remove `{}`: NUV makes it again as an empty file", path_text(lock)));
    }
    return std::unexpected(std::move(refused));
  }
  return std::move(*file);
}

// Used for the export directory and for the lock directory alike: `dir` is whichever of them
// refused, and `code` is the errno that flock gave.
exit::CliError no_locks(const std::filesystem::path& dir, int code) {
  return export_error(fmt::format("the file system of {} can't lock files ({}), so NUV can't keep another export to "
                                  "it out meanwhile: nothing was written",
                                  path_text(dir), error_text({code, std::generic_category()})))
      .with_hint(
          "keep the export's lock on a local file system with --lock-dir DIR (every export to this directory must pass "
          "the same one)");
}

// The lock file that can be locked: `.nuv-export.lock` in `dir`, or, where `dir`'s file system
// can't lock, its file in `lock_dir`. Nothing is locked yet.
struct LockFile {
  // Owns the descriptor the lock will be tied to. Closing it releases the lock, so the struct must
  // be kept for as long as the lock is needed.
  nuv_core::io::FileDescriptor file;
  std::filesystem::path path;
};

std::expected<LockFile, exit::CliError> lockable_file(const std::filesystem::path& dir,
                                                      const std::optional<std::filesystem::path>& lock_dir) {
  // Returns 0 when the file can be locked, otherwise the errno. A shared lock is enough to find
  // out, and two probes running at once don't refuse each other. It is given back at once, because
  // take_lock takes the real one later.
  const auto probe = [](const nuv_core::io::FileDescriptor& file) -> int {
    while (::flock(file.get(), LOCK_SH | LOCK_NB) != 0) {
      // A signal interrupted the call, which says nothing about the file system, so it is asked
      // again.
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? 0 : errno;  // held by another export: it can lock
    }
    ::flock(file.get(), LOCK_UN);
    return 0;
  };
  const std::filesystem::path lock = dir / k_lock_file;
  auto file = open_lock(lock);
  if (!file) return std::unexpected(std::move(file.error()));
  const int failed = probe(*file);
  if (failed == 0) return LockFile{std::move(*file), lock};
  // Only errors that mean "this file system has no locks" lead on to the lock directory. Any other
  // error ends here, even when a lock directory was given, since moving the lock would hide the
  // real trouble.
  if (!cant_lock(failed)) {
    return std::unexpected(export_error(
        fmt::format("can't lock `{}`: {}", path_text(lock), error_text({failed, std::generic_category()}))));
  }
  if (!lock_dir) return std::unexpected(no_locks(dir, failed));
  std::error_code created;
  std::filesystem::create_directories(*lock_dir, created);
  if (created) {
    return std::unexpected(export_error(fmt::format("can't create {}: {}", path_text(*lock_dir), error_text(created)))
                               .with_hint("nothing was written"));
  }
  // From here on the lock in `dir` plays no part; the returned path is the one that messages must
  // name.
  const std::filesystem::path elsewhere = export_lock_elsewhere(dir, *lock_dir);
  auto other = open_lock(elsewhere);
  if (!other) return std::unexpected(std::move(other.error()));
  if (const int again = probe(*other); again != 0) {
    // There is no third place to try, so the message now names the lock directory as the one that
    // can't lock.
    if (cant_lock(again)) return std::unexpected(no_locks(*lock_dir, again));
    return std::unexpected(export_error(
        fmt::format("can't lock `{}`: {}", path_text(elsewhere), error_text({again, std::generic_category()}))));
  }
  return LockFile{std::move(*other), elsewhere};
}

// Takes the exclusive lock, trying again every 100 ms until `lock_wait_seconds` have passed.
std::expected<void, exit::CliError> take_lock(const nuv_core::io::FileDescriptor& file,
                                              const std::filesystem::path& dir, const std::filesystem::path& lock,
                                              std::uint64_t lock_wait_seconds) {
  // A steady clock keeps the wait at its length when the system time is changed meanwhile.
  const auto start = std::chrono::steady_clock::now();
  const auto wait = std::chrono::seconds(lock_wait_seconds);
  while (true) {
    // The call doesn't block, so the waiting is done by this loop, which can give up in time; a
    // blocking flock would have no time limit.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(
          export_error(fmt::format("can't lock `{}`: {}", path_text(lock), error_text(last_error()))));
    }
    // The time is tested after a failed attempt, so a wait of 0 still tries once. With 1 second
    // there are about ten pauses of 100 ms before it gives up.
    if (std::chrono::steady_clock::now() - start >= wait) {
      return std::unexpected(
          export_error(fmt::format("another export to {} is still running (it holds `{}`): nothing was written",
                                   path_text(dir), path_text(lock)))
              .with_hint("wait for it to finish, then export again"));
    }
    std::this_thread::sleep_for(k_retry_pause);
  }
}

// A temporary holding the whole file, flushed to disk.
std::expected<Temporary, std::error_code> written_temporary(const std::filesystem::path& dir, std::string_view bytes) {
  // The temporary is made in the target directory itself, because a rename replaces a file
  // atomically only within one file system.
  auto temporary = Temporary::create(dir, k_temporary_prefix, 0666);
  if (!temporary) return std::unexpected(temporary.error());
  if (auto written = temporary->write_all(bytes); !written) return std::unexpected(written.error());
  // Flushed before any rename: otherwise a crash could leave the final name on a file whose bytes
  // never reached the disk.
  if (auto synced = temporary->sync(); !synced) return std::unexpected(synced.error());
  return std::move(*temporary);
}

bool permission_denied(const std::error_code& error) {
  // Two conditions are tested because systems report a refused rename as either EACCES or EPERM.
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// The rename, tried again after a pause while permission is denied.
std::expected<void, std::error_code> replace_retrying(Temporary& temporary, const std::filesystem::path& target) {
  for (int retry = 0;; ++retry) {
    auto replaced = temporary.replace(target);
    // The counter starts at 0 and the last test is at 20, so there are at most 21 attempts with 20
    // pauses between them, about 2 seconds for each file. Errors other than denied permission
    // return at once.
    if (replaced || !permission_denied(replaced.error()) || retry == k_rename_retries) return replaced;
    std::this_thread::sleep_for(k_retry_pause);
  }
}

std::string replaced_so_far(const std::vector<std::string>& replaced) {
  if (replaced.empty()) return "nothing was replaced";
  // For instance, with `a` and `b` done before `c` fails, the text is "already replaced: a, b; the
  // rest are as before".
  return fmt::format("already replaced: {}; the rest are as before", fmt::join(replaced, ", "));
}

}  // namespace

std::filesystem::path export_lock_elsewhere(const std::filesystem::path& dir, const std::filesystem::path& lock_dir) {
  return state_plan::lock_elsewhere(dir, lock_dir, ".nuv-export.lock");
}

std::expected<void, exit::CliError> check_export_lock(const std::filesystem::path& dir,
                                                      const std::optional<std::filesystem::path>& lock_dir) {
  std::error_code failed;
  // A directory that doesn't exist yet has no lock to test, and creating it is left to
  // write_export.
  if (!std::filesystem::is_directory(dir, failed)) return {};
  auto lock_file = lockable_file(dir, lock_dir);
  if (!lock_file) return std::unexpected(std::move(lock_file.error()));
  // The descriptor closes here, so a passed check reserves nothing: another export may take the
  // lock before write_export runs.
  return {};
}

std::expected<std::vector<std::string>, exit::CliError> write_export(
    const std::filesystem::path& dir, const std::vector<ExportFile>& files, std::uint64_t lock_wait_seconds,
    const std::optional<std::filesystem::path>& lock_dir) {
  std::error_code created;
  // Success is judged by the error code, because the return value is also false when the directory
  // already existed.
  std::filesystem::create_directories(dir, created);
  if (created) {
    return std::unexpected(export_error(fmt::format("can't create {}: {}", path_text(dir), error_text(created)))
                               .with_hint("nothing was written"));
  }
  // Has to follow the creation of the directory, since the lock file is made inside it.
  auto lock_file = lockable_file(dir, lock_dir);
  if (!lock_file) return std::unexpected(std::move(lock_file.error()));
  // The lock ends when `lock_file` is closed, on every return below.
  if (auto locked = take_lock(lock_file->file, dir, lock_file->path, lock_wait_seconds); !locked) {
    return std::unexpected(std::move(locked.error()));
  }

  // Every file is complete on disk before the first rename; a failure here leaves the directory
  // as it was (the temporaries made so far go when dropped).
  std::vector<Temporary> temporaries;
  // Filled in the order of `files`, so temporaries[i] holds the bytes of files[i]; the rename loop
  // relies on the shared index.
  temporaries.reserve(files.size());
  for (const auto& [name, bytes] : files) {
    auto temporary = written_temporary(dir, bytes);
    if (!temporary) {
      return std::unexpected(
          export_error(fmt::format("can't write {} in {}: {}", name, path_text(dir), error_text(temporary.error())))
              .with_hint("nothing was replaced"));
    }
    temporaries.push_back(std::move(*temporary));
  }

  std::vector<std::string> replaced;
  replaced.reserve(files.size());
  // The caller's order decides which files are already new if a rename fails midway, so a file
  // that refers to others is best put after them.
  for (std::size_t index = 0; index < files.size(); ++index) {
    const std::string& name = files[index].first;
    if (auto renamed = replace_retrying(temporaries[index], dir / name); !renamed) {
      return std::unexpected(export_error(fmt::format("can't replace {} in {}: {}; {}", name, path_text(dir),
                                                      error_text(renamed.error()), replaced_so_far(replaced)))
                                 .with_hint("run the export again to repair the directory"));
    }
    // Added only after its rename succeeded, which keeps the list in a failure message exact.
    replaced.push_back(name);
  }
  return replaced;
}

}  // namespace nuv_cli::commands::state_export
