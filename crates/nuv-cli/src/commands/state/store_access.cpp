#include "commands/state/store_access.hpp"

#include <fmt/format.h>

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
    default:
      return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0401", std::move(message));
  }
}

std::expected<nuv_store_sqlite::SqliteStateStore, exit::CliError> open_store_at(
    const std::filesystem::path& state_db) {
  auto store = nuv_store_sqlite::SqliteStateStore::open(state_db);
  if (store) return std::move(*store);
  exit::CliError failure = store_error(store.error());
  if (store.error().kind() == ProviderErrorKind::Damaged) return std::unexpected(std::move(failure));
  return std::unexpected(
      std::move(failure).with_hint(fmt::format("check `--state-db {}`", nuv_store_sqlite::display_path(state_db))));
}

std::expected<std::optional<nuv_sdk::contracts::state_store::StoredSnapshot>, exit::CliError> latest_snapshot_of(
    const nuv_sdk::contracts::state_store::StateStore& store,
    const nuv_sdk::contracts::state_store::StateScope& scope) {
  auto head = store.latest(scope);
  if (!head) return std::unexpected(store_error(head.error()));
  return std::move(*head);
}

}  // namespace nuv_cli::commands::state_plan
