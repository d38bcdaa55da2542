/*
 * Ties each RunKind to its command word in both directions: the reverse lookup compares against
 * name_of for each kind in k_run_kinds, so the words are spelled once.
 */
#include "commands/state/run/kind.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::state_run {

std::string_view name_of(RunKind kind) {
  switch (kind) {
    case RunKind::Compile:
      return "compile";
    case RunKind::Run:
      return "run";
    case RunKind::Seed:
      return "seed";
    case RunKind::Snapshot:
      return "snapshot";
    case RunKind::Build:
      break;
  }
  // A kind without its own case is also called "build".
  return "build";
}

std::optional<RunKind> run_kind_from_name(std::string_view name) {
  for (const RunKind kind : k_run_kinds) {
    if (name_of(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string command_label(RunKind kind) {
  return fmt::format("nuv state {}", name_of(kind));
}

}  // namespace nuv_cli::commands::state_run
