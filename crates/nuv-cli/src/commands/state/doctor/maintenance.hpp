#pragma once
// `nuv state backup` and `nuv state reset`: a consistent copy of the state database, and setting
// it aside so that the next run starts with no state. Neither reads the project.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_core/json/writer.hpp>

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_doctor {

struct BackupReport {
  std::filesystem::path state_db;  // the database copied
  std::filesystem::path copy;      // the copy written

  static constexpr std::string_view k_command_id = "state.backup";
  [[nodiscard]] present::view::ViewNode view() const;
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return {state_db, copy}; }
};

struct ResetReport {
  std::filesystem::path state_db;
  // The new names of the files moved: the database, then its "-wal" and "-shm" files that
  // existed; empty when there was no database.
  std::vector<std::filesystem::path> set_aside;

  static constexpr std::string_view k_command_id = "state.reset";
  [[nodiscard]] present::view::ViewNode view() const;
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const;
};

[[nodiscard]] cli::Command backup_command();
[[nodiscard]] cli::Command reset_command();

// Copies the existing database to --to, else to "{state_db}.{unix seconds}.bak"; never over an
// existing file, never creating a database.
[[nodiscard]] std::expected<BackupReport, exit::CliError> backup(const cli::Matches& matches,
                                                                 const module::Context& context);

// Without --yes refuses (usage) and changes nothing. Moves nothing while another process has the
// database open.
[[nodiscard]] std::expected<ResetReport, exit::CliError> reset(const cli::Matches& matches,
                                                               const module::Context& context);

}  // namespace nuv_cli::commands::state_doctor
