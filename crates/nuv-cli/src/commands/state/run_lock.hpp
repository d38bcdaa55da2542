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
// A command that runs dbt into dbt's target directory also locks that directory (the file
// `.nuv-run.lock` in it), so two runs with two state databases never build into one target
// directory at once either.
//
// The lock beside the database (or in the target directory) is always tried first. Where its file
// system can't lock files (NFS without its lock service, some FUSE mounts), `--lock-dir DIR` keeps
// the lock file in another directory (named by the database's, or the target directory's,
// resolved path, so every command that passes the same directory meets the same lock), and
// `--no-lock` goes without it, at the risk it names. Whichever of these options each command got,
// two commands on one database or one target directory meet at one lock: where the default place
// can lock, every command takes it there.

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
#include <vector>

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

// Whether flock failed with `code` because the file system can't lock at all (NFS without its lock
// service, FUSE mounts without locking), not because of the lock.
[[nodiscard]] bool cant_lock(int code);

// The lock file in `lock_dir` of what `guarded` names (links resolved): its file name, "-", 16 hex
// digits of the SHA-256 of its resolved path, then `suffix`, so every command that passes the same
// lock directory meets the same lock, whatever path it was given.
[[nodiscard]] std::filesystem::path lock_elsewhere(const std::filesystem::path& guarded,
                                                   const std::filesystem::path& lock_dir, std::string_view suffix);

// The lock file of a state database: its resolved path with ".lock" appended, or, in a lock
// directory (where the default place can't lock), a file there named by the database's file name
// and a digest of its resolved path.
[[nodiscard]] std::filesystem::path run_lock_path(const std::filesystem::path& state_db,
                                                  const std::optional<std::filesystem::path>& lock_dir = std::nullopt);

// The lock file of dbt's target directory: `.nuv-run.lock` in it, or, in a lock directory, a file
// there named by the directory's name and a digest of its resolved path.
[[nodiscard]] std::filesystem::path target_lock_path(
    const std::filesystem::path& target_dir, const std::optional<std::filesystem::path>& lock_dir = std::nullopt);

// How a command uses the lock.
enum class LockUse {
  Writes,    // it writes the database: its directory is created and checked, and it never runs unlocked
  Guards,    // it moves the database (`state reset`): it creates nothing, and never runs unlocked
  Optional,  // it writes nothing (a dry run): it creates nothing, and goes without where no lock can be had
};

// One lock file held (or gone without), with why it was gone without when that matters.
struct HeldLock {
  nuv_core::io::FileDescriptor file;  // the lock ends when it is closed; not open when gone without
  std::filesystem::path path;
  std::optional<std::string> note;
};

class RunLock {
 public:
  explicit RunLock(HeldLock database, std::optional<HeldLock> target = std::nullopt)
      : database_(std::move(database)), target_(std::move(target)) {}
  [[nodiscard]] const std::filesystem::path& path() const { return database_.path; }
  // False for a command that goes without the database's lock (see `notes`).
  [[nodiscard]] bool held() const { return database_.file.is_open(); }
  // Why a command goes without a lock, when it matters to the user: --no-lock, or a file system
  // that can't lock under a command that writes nothing. For the command's warnings.
  [[nodiscard]] std::vector<std::string> notes() const;

 private:
  HeldLock database_;
  std::optional<HeldLock> target_;
};

// Takes the lock of `state_db` for `command` (its command line as it may be shown, e.g. "nuv state
// build --select orders"), then the lock of `target_dir` when one is given, trying again every
// 100 ms for up to `wait_seconds` (one try with 0) or until `stop` is requested. Fails, with
// nothing run:
// - "the state database `{}` can't be written: {}" (NUV-E0401) when the database, or its
//   directory, can't be written (`Writes`);
// - "another nuv run (pid {}, `{}`) holds the lock `{}` on this state database: nothing was run"
//   (or "on this target directory") (NUV-E0402) when another run still holds it after the wait, or
//   when `stop` ended the wait;
// - "the file system of `{}` can't lock files ({}), so NUV can't keep another run out of this state
//   database meanwhile: nothing was run" (or "this target directory") (NUV-E0401) where locks fail
//   and no --lock-dir can, unless the use is `Optional` (the hint names --lock-dir and --no-lock);
// - "can't lock `{}`: {}" (NUV-E0401) for any other failure, a lock file that isn't a regular file
//   (a FIFO, a device) among them.
[[nodiscard]] std::expected<RunLock, exit::CliError> take_run_lock(
    const std::filesystem::path& state_db, std::string_view command, LockUse use, std::uint64_t wait_seconds,
    std::stop_token stop, const LockPlace& place = {},
    const std::optional<std::filesystem::path>& target_dir = std::nullopt);

// Takes the lock of `state_db` shared, for a command that reads what a run writes (the target
// directory's artifacts, the database) and runs dbt only into directories of its own: it waits
// for a run as take_run_lock does, and fails as it does when the run still holds the lock after
// the wait; several such commands hold it together. Creates nothing where the database's
// directory is missing, and goes without the lock where no lock file can be opened there or its
// file system can't lock (with a note).
[[nodiscard]] std::expected<RunLock, exit::CliError> take_shared_run_lock(
    const std::filesystem::path& state_db, std::string_view command, std::uint64_t wait_seconds, std::stop_token stop,
    const LockPlace& place = {}, const std::optional<std::filesystem::path>& target_dir = std::nullopt);

// Who holds the lock of `state_db` for a run right now ("another nuv run (pid {}, `{}`)"), or none
// when no run does: at its default place, or in `lock_dir` where the default place can't lock.
// Creates nothing and never waits.
[[nodiscard]] std::optional<std::string> run_lock_holder(
    const std::filesystem::path& state_db, const std::optional<std::filesystem::path>& lock_dir = std::nullopt);

}  // namespace nuv_cli::commands::state_plan
