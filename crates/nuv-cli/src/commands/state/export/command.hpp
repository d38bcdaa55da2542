#pragma once
// `nuv state export`: a dbt state directory for deferred runs. It copies the manifest of the
// state dbt defers to now (`--upstream`, production's, say) into `--dbt-state`, pointing every
// node whose last good build is recorded in this target, with the code it has now and a table
// that is still there, at this target's relation; everything else keeps the upstream pointer.
// Beside it goes the marker `nuv-export.json`, saying why each node points where it does. The
// upstream directory is only read; dbt runs (target check, relation check) before the export
// directory is locked, and nothing is written before every check has passed.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_state/defer/pointer_choice.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/target_identity.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_export {

// How many nodes have one reason, with the pointer of the first of them.
struct PointerGroup {
  nuv_state::defer::PointerReason reason = nuv_state::defer::PointerReason::NotDeferrable;
  nuv_state::defer::Pointer pointer = nuv_state::defer::Pointer::Unchanged;
  std::uint64_t nodes = 0;
  friend bool operator==(const PointerGroup&, const PointerGroup&) = default;
};

struct ExportReport {
  std::filesystem::path dbt_state;  // as given
  std::filesystem::path upstream;   // as given
  std::string scope;
  std::optional<nuv_core::state::SnapshotId> based_on;  // the head used; none without one
  nuv_core::state::TargetIdentity target;
  bool relations_checked = false;
  std::string manifest_sha256;
  std::vector<std::string> written;  // file names, in the order they were replaced
  std::vector<PointerGroup> counts;
  std::vector<nuv_state::defer::PointerChoice> nodes;
  std::vector<std::string> warnings;

  static constexpr std::string_view k_command_id = "state.export";
  [[nodiscard]] present::view::ViewNode view() const;
  // Keys in member order; `warnings` left out when empty, `based_on` null when absent.
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return {dbt_state, upstream}; }
};

[[nodiscard]] cli::Command export_command();

// The handler (`export` is a keyword): checks every input, runs dbt's target check and relation
// check, rewrites the upstream manifest, writes the directory and emits the report.
[[nodiscard]] std::expected<void, exit::CliError> export_state(const cli::Matches& matches, module::Context& context);

// The path's canonical form when it exists, else its absolute form, else the path as given: two
// names of one directory (a trailing separator, a relative path, a symbolic link) compare equal.
[[nodiscard]] std::filesystem::path comparable_path(const std::filesystem::path& path);

// One group per reason that some choice has, in reason order, with the pointer of its first
// choice in list order.
[[nodiscard]] std::vector<PointerGroup> pointer_counts(const std::vector<nuv_state::defer::PointerChoice>& choices);

}  // namespace nuv_cli::commands::state_export
