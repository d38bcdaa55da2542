#pragma once
// The run lock of a state database: every command that runs dbt or writes the database for a
// scope holds an advisory `flock` on the file beside it (the database path with ".lock"
// appended) from before it runs dbt until it ends, so two such commands on one project never run
// dbt into the same target directory at once. The holder writes its pid and command into the
// file, so that a command waiting for it can say who holds it. Commands that only read the
// database never take it, except `state export`, which reads what a run rewrites and takes it
// shared; `state plan` only asks whether a run holds it. Taking the lock also makes sure the
// database can be written, so a read-only database is found before dbt runs, not at the commit
// after it.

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

// The lock file of a state database.
[[nodiscard]] std::filesystem::path run_lock_path(const std::filesystem::path& state_db);

class RunLock {
 public:
  RunLock(nuv_core::io::FileDescriptor file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // False for a command that writes nothing where no lock file could be made.
  [[nodiscard]] bool held() const { return file_.is_open(); }

 private:
  nuv_core::io::FileDescriptor file_;  // the lock ends when it is closed
  std::filesystem::path path_;
};

// Takes the lock of `state_db` for `command` (e.g. "nuv state build"), trying again every 100 ms
// for up to `wait_seconds` (one try with 0) or until `stop` is requested. A command that
// `writes` creates the database's directory when missing and checks that it can write there; one
// that doesn't (it only runs dbt) creates nothing and goes without the lock where it can't make
// one. Fails, with nothing run:
// - "the state database `{}` can't be written: {}" (NUV-E0401) when the database, or its
//   directory, can't be written;
// - "another nuv run (pid {}, `{}`) holds the lock `{}` on this state database: nothing was run"
//   (NUV-E0402) when another run still holds it after the wait, or when `stop` ended the wait;
// - "can't lock `{}`: {}" (NUV-E0401) for any other failure.
[[nodiscard]] std::expected<RunLock, exit::CliError> take_run_lock(const std::filesystem::path& state_db,
                                                                   std::string_view command, bool writes,
                                                                   std::uint64_t wait_seconds, std::stop_token stop);

// Takes the lock of `state_db` shared, for a command that reads what a run writes (the target
// directory's artifacts, the database) and runs dbt only into directories of its own: it waits
// for a run as take_run_lock does, and fails as it does when the run still holds the lock after
// the wait; several such commands hold it together. Creates nothing where the database's
// directory is missing, and goes without the lock where no lock file can be opened there.
[[nodiscard]] std::expected<RunLock, exit::CliError> take_shared_run_lock(const std::filesystem::path& state_db,
                                                                          std::string_view command,
                                                                          std::uint64_t wait_seconds,
                                                                          std::stop_token stop);

// Who holds the lock of `state_db` for a run right now ("another nuv run (pid {}, `{}`)"), or none
// when no run does. Creates nothing and never waits.
[[nodiscard]] std::optional<std::string> run_lock_holder(const std::filesystem::path& state_db);

}  // namespace nuv_cli::commands::state_plan
