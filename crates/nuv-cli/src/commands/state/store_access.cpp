/*
 * Opens the SQLite state database for the state commands, reads a scope's head from a store and
 * turns store failures into command errors. Existence is checked first where a missing database is
 * acceptable, and the open then goes through the same path as an unconditional one, so both report
 * failures alike. When an open fails for a reason other than damage, the file system is asked
 * afterwards whether permissions explain it, and that answer takes the place of the store's own
 * message.
 */
#include "commands/state/store_access.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nuv_cli::commands::state_plan {

using nuv_sdk::error::ProviderError;
using nuv_sdk::error::ProviderErrorKind;

exit::CliError store_error(const ProviderError& error) {
  std::string message = nuv_sdk::error::to_string(error);
  switch (error.kind()) {
    case ProviderErrorKind::Conflict:
      return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0402", std::move(message));
    case ProviderErrorKind::Damaged:
      return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0405", std::move(message))
          .with_hint("nothing was changed; `nuv state doctor` says what is wrong and how to recover");
    // Kinds not named above land here, so a new kind compiles without a change and is reported as
    // NUV-E0401.
    default:
      return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0401", std::move(message));
  }
}

namespace {

// Why this process can't write the database where it stands: the file, when it is there, or its
// directory (where SQLite keeps its log, and makes a missing database); none when both can be.
std::optional<std::string> why_unwritable(const std::filesystem::path& state_db) {
  const auto denied = [](const std::filesystem::path& path) -> int {
    // AT_EACCESS tests the effective user and group ids, which a real open uses too, where the
    // default tests the real ids. errno is read after a failed call, so 0 means writable.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  };
  const auto text = [](int code) { return std::error_code(code, std::generic_category()).message(); };
  std::error_code ignored;
  if (std::filesystem::exists(state_db, ignored)) {
    if (const int code = denied(state_db)) return text(code);
  }
  // A bare name such as `state.db` has an empty parent path, which is no directory, so the check
  // below would be skipped; "." makes it look at the working directory.
  const std::filesystem::path dir =
      state_db.parent_path().empty() ? std::filesystem::path(".") : state_db.parent_path();
  if (std::filesystem::is_directory(dir, ignored)) {
    if (const int code = denied(dir)) return fmt::format("its directory: {}", text(code));
  }
  return std::nullopt;
}

}  // namespace

std::expected<nuv_store_sqlite::SqliteStateStore, exit::CliError> open_store_at(const std::filesystem::path& state_db,
                                                                                std::stop_token stop) {
  auto store = nuv_store_sqlite::SqliteStateStore::open(state_db, std::move(stop));
  if (store) return std::move(*store);
  // Damage returns at once with the doctor hint from store_error, so the `--state-db` hint below
  // can't replace it.
  exit::CliError failure = store_error(store.error());
  if (store.error().kind() == ProviderErrorKind::Damaged) return std::unexpected(std::move(failure));
  // SQLite's own words for it ("attempt to write a readonly database") don't say why a command
  // that only reads state wants to write.
  if (std::optional<std::string> why = why_unwritable(state_db)) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0401",
                             fmt::format("the state database `{}` can't be written ({}): NUV opens it for writing, to "
                                         "bring a database of an older schema up to date and to keep SQLite's log "
                                         "beside it",
                                         nuv_store_sqlite::display_path(state_db), *why))
            .with_hint("make it and its directory writable, or pass --state-db with a copy that is; `nuv state "
                       "doctor` reads it without writing"));
  }
  return std::unexpected(
      std::move(failure).with_hint(fmt::format("check `--state-db {}`", nuv_store_sqlite::display_path(state_db))));
}

std::expected<std::optional<nuv_store_sqlite::SqliteStateStore>, exit::CliError> open_existing_store(
    const std::filesystem::path& state_db, std::stop_token stop) {
  std::error_code ignored;
  // This comes before the open because open_store_at creates a missing database. The error_code
  // overload doesn't throw, and a check that fails counts as no database.
  if (!std::filesystem::exists(state_db, ignored)) return std::optional<nuv_store_sqlite::SqliteStateStore>();
  auto opened = open_store_at(state_db, std::move(stop));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::optional<nuv_store_sqlite::SqliteStateStore>(std::move(*opened));
}

std::expected<std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>, exit::CliError> latest_snapshot_of(
    const nuv_sdk::contracts::state_store::StateStore& store,
    const nuv_sdk::contracts::state_store::StateScope& scope) {
  auto head = store.latest(scope);
  if (!head) return std::unexpected(store_error(head.error()));
  // A scope without a head is a success holding an empty optional, so callers test twice: first
  // for the error, then for the snapshot.
  return std::move(*head);
}

}  // namespace nuv_cli::commands::state_plan
