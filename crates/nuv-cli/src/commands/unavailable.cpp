#include <nuv_cli/commands/unavailable.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::unavailable {

cli::Command Unavailable::command() const {
  cli::Command command;
  command.name = std::string(entry_.name);
  command.about = std::string(entry_.about);
  cli::Arg args;
  args.id = "args";
  args.value_name = "ARGS";
  args.hidden = true;
  args.trailing = true;
  command.arg(std::move(args));
  return command;
}

std::expected<void, exit::CliError> Unavailable::run(const cli::Matches&, module::Context&) const {
  return std::unexpected(exit::CliError::make(exit::ExitCode::NotImplemented, "NUV-E0003",
                                              fmt::format("`nuv {}` is not implemented yet", entry_.name)));
}

}  // namespace nuv_cli::commands::unavailable
