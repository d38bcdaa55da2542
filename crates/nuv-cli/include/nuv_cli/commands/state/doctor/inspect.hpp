#pragma once
// Inspecting the state database without changing it: whether it exists, its schema version, its
// scopes, what is wrong with it, the copies kept beside it before migrations, and what to do.

#include <nuv_cli/exit.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_core/json/writer.hpp>

#include <nuv_sdk/contracts/state_store.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_doctor {

struct SchemaInfo {
  std::uint32_t version = 0;  // recorded in the database
  std::uint32_t latest = 0;   // the newest this program writes
  friend bool operator==(const SchemaInfo&, const SchemaInfo&) = default;
};

struct DoctorReport {
  std::filesystem::path state_db;
  bool exists = false;
  std::optional<SchemaInfo> schema;
  std::vector<nuv_sdk::contracts::state_store::ScopeSummary> scopes;
  std::vector<nuv_sdk::contracts::state_store::StoreProblem> problems;
  std::vector<std::filesystem::path> copies;  // sorted
  std::vector<std::string> advice;

  static constexpr std::string_view k_command_id = "state.doctor";
  [[nodiscard]] present::view::ViewNode view() const;
  // Every member always, in field order; `schema` null when absent.
  void write_json(nuv_core::json::Writer& out) const;
  // The paths the report shows: the database and its copies.
  [[nodiscard]] std::vector<std::filesystem::path> paths() const;
};

// Opens nothing for writing and writes nothing. A database that can't be read as one is a
// damaged problem; other failures of the store are the command's failure.
[[nodiscard]] std::expected<DoctorReport, exit::CliError> inspect_state_db(const std::filesystem::path& state_db);

// The label of a problem kind: "damaged", "newer schema", "unreadable snapshot", ...
[[nodiscard]] std::string_view problem_label(nuv_sdk::contracts::state_store::StoreProblemKind kind);

}  // namespace nuv_cli::commands::state_doctor
