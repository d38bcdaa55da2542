#pragma once
// The run lock of a state database: every command that runs dbt or writes the database for a
// scope holds an advisory `flock` on the file beside it (the database's resolved path with ".lock"
// appended, so a link to the database takes the same lock) from before it runs dbt until it ends,
// so two such commands on one project never run dbt into the same target directory at once. The
// holder writes its pid and command line into the file, so that a command waiting for it can say
// who holds it. Commands that only read the database never take it, except `state export`, which
// reads what a run rewrites and takes it shared; `state plan` only asks whether a run holds it.
// Taking the lock also makes sure the database can be written, so a read-only database is found
// before dbt runs, not at the commit after it.
//
// Where the database's file system can't lock files (NFS without its lock service, some FUSE
// mounts), `--lock-dir DIR` keeps the lock file in another directory (named by the database's
// resolved path, so every command that passes the same directory meets the same lock), and
// `--no-lock` goes without it, at the risk it names.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace nuv_cli::commands::state_plan {

// Seconds a command waits for another run's lock unless --lock-wait says otherwise.
inline constexpr std::uint64_t k_default_run_lock_wait = 5;

// Where a command keeps the run lock: --lock-dir and --no-lock, for the commands that have them.
struct LockPlace {
  std::optional<std::filesystem::path> dir;
  bool skip = false;
};

// --lock-dir DIR and --no-lock, hidden; a command that never writes (`state plan`, `state export`)
// takes the first alone.
[[nodiscard]] cli::Arg lock_dir_arg();
[[nodiscard]] cli::Arg no_lock_arg();
// The options as given; absent ones (or ones the command doesn't have) give the default place.
[[nodiscard]] LockPlace lock_place_of(const cli::Matches& matches);

// The lock file of a state database: its resolved path with ".lock" appended, or, with a lock
// directory, a file there named by the database's file name and a digest of its resolved path.
[[nodiscard]] std::filesystem::path run_lock_path(const std::filesystem::path& state_db,
                                                  const std::optional<std::filesystem::path>& lock_dir = std::nullopt);

// How a command uses the lock.
enum class LockUse {
  Writes,    // it writes the database: its directory is created and checked, and it never runs unlocked
  Guards,    // it moves the database (`state reset`): it creates nothing, and never runs unlocked
  Optional,  // it writes nothing (a dry run): it creates nothing, and goes without where no lock can be had
};

class RunLock {
 public:
  RunLock(nuv_core::io::FileDescriptor file, std::filesystem::path path, std::optional<std::string> note = std::nullopt)
      : file_(std::move(file)), path_(std::move(path)), note_(std::move(note)) {}
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // False for a command that goes without the lock (see `note`).
  [[nodiscard]] bool held() const { return file_.is_open(); }
  // Why a command goes without the lock, when it matters to the user: --no-lock, or a file
  // system that can't lock under a command that writes nothing. For the command's warnings.
  [[nodiscard]] const std::optional<std::string>& note() const { return note_; }

 private:
  nuv_core::io::FileDescriptor file_;  // the lock ends when it is closed
  std::filesystem::path path_;
  std::optional<std::string> note_;
};

// Takes the lock of `state_db` for `command` (its command line as it may be shown, e.g. "nuv state
// build --select orders"), trying again every 100 ms for up to `wait_seconds` (one try with 0) or
// until `stop` is requested. Fails, with nothing run:
// - "the state database `{}` can't be written: {}" (NUV-E0401) when the database, or its
//   directory, can't be written (`Writes`);
// - "another nuv run (pid {}, `{}`) holds the lock `{}` on this state database: nothing was run"
//   (NUV-E0402) when another run still holds it after the wait, or when `stop` ended the wait;
// - "the file system of `{}` can't lock files ({}), so NUV can't keep another run out of this state
//   database meanwhile: nothing was run" (NUV-E0401) where locks fail, unless the use is
//   `Optional` (the hint names --lock-dir and --no-lock);
// - "can't lock `{}`: {}" (NUV-E0401) for any other failure.
[[nodiscard]] std::expected<RunLock, exit::CliError> take_run_lock(const std::filesystem::path& state_db,
                                                                   std::string_view command, LockUse use,
                                                                   std::uint64_t wait_seconds, std::stop_token stop,
                                                                   const LockPlace& place = {});

// Takes the lock of `state_db` shared, for a command that reads what a run writes (the target
// directory's artifacts, the database) and runs dbt only into directories of its own: it waits
// for a run as take_run_lock does, and fails as it does when the run still holds the lock after
// the wait; several such commands hold it together. Creates nothing where the database's
// directory is missing, and goes without the lock where no lock file can be opened there or its
// file system can't lock (with a note).
[[nodiscard]] std::expected<RunLock, exit::CliError> take_shared_run_lock(const std::filesystem::path& state_db,
                                                                          std::string_view command,
                                                                          std::uint64_t wait_seconds,
                                                                          std::stop_token stop,
                                                                          const LockPlace& place = {});

// Who holds the lock of `state_db` for a run right now ("another nuv run (pid {}, `{}`)"), or none
// when no run does. Creates nothing and never waits.
[[nodiscard]] std::optional<std::string> run_lock_holder(
    const std::filesystem::path& state_db, const std::optional<std::filesystem::path>& lock_dir = std::nullopt);

}  // namespace nuv_cli::commands::state_plan
