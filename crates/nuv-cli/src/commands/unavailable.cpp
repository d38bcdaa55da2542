/*
 * Stands in for commands that are not implemented: it accepts any words, so extra arguments reach
 * run and get its error, which names the command, rather than a usage error.
 */
#include "commands/unavailable.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::unavailable {

cli::Command Unavailable::command() const {
  return cli::any_words_command(std::string(entry_.name), std::string(entry_.about));
}

std::expected<void, exit::CliError> Unavailable::run(const cli::Matches&, module::Context&) const {
  return std::unexpected(exit::CliError::make(exit::ExitCode::NotImplemented, "NUV-E0003",
                                              fmt::format("`nuv {}` is not implemented yet", entry_.name)));
}

}  // namespace nuv_cli::commands::unavailable
