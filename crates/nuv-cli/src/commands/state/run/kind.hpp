#pragma once
// The five `state` sub-commands that prepare, plan and (all but compile) build and record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::commands::state_run {

// Stored in retry records by name; never renumber.
enum class RunKind : std::uint8_t { Compile = 0, Run = 1, Seed = 2, Snapshot = 3, Build = 4 };

inline constexpr RunKind k_run_kinds[] = {RunKind::Compile, RunKind::Run, RunKind::Seed, RunKind::Snapshot,
                                          RunKind::Build};

// The sub-command's name, which is also dbt's command word: "compile", "run", "seed", ...
[[nodiscard]] std::string_view name_of(RunKind kind);
// The kind of exactly that name, else none.
[[nodiscard]] std::optional<RunKind> run_kind_from_name(std::string_view name);
// "nuv state {name}".
[[nodiscard]] std::string command_label(RunKind kind);

}  // namespace nuv_cli::commands::state_run
