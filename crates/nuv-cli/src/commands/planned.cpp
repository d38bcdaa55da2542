/*
 * Stands in for a command that is not built yet: its description carries the milestone, and
 * running it ignores the parsed words and fails with NotImplemented, with the milestone again in
 * the hint.
 */
#include <nuv_cli/commands/planned.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::planned {

cli::Command Planned::command() const {
  return cli::any_words_command(std::string(name_), fmt::format("{} [planned: {}]", about_, milestone_));
}

exit::CliError Planned::failure() const {
  return exit::CliError::make(exit::ExitCode::NotImplemented, "NUV-E0003",
                              fmt::format("`nuv {}` is not implemented yet", name_))
      .with_hint(fmt::format("planned for {}; see docs/ROADMAP.md", milestone_));
}

std::expected<void, exit::CliError> Planned::run(const cli::Matches&, module::Context&) const {
  return std::unexpected(failure());
}

}  // namespace nuv_cli::commands::planned
