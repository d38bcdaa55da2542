#pragma once
// `nuv state doctor`: the inspection of the state database (inspect.hpp) shown as a report; the
// command fails with "NUV-E0405" after the report when the database has problems.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/state/doctor/inspect.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/module.hpp>

#include <cstddef>
#include <expected>

namespace nuv_cli::commands::state_doctor {

[[nodiscard]] cli::Command doctor_command();

// Emits the report; with problems, emits it together with the failure and returns it reported.
[[nodiscard]] std::expected<void, exit::CliError> doctor(const cli::Matches& matches, module::Context& context);

// "the state database has {} problem{s}", NUV-E0405, status 1, hint naming docs/cli.md#recovering-state.
[[nodiscard]] exit::CliError problems_failure(std::size_t problems);

}  // namespace nuv_cli::commands::state_doctor
