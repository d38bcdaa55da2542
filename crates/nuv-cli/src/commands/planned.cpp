#include <nuv_cli/commands/planned.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::planned {

cli::Command Planned::command() const {
  cli::Command command;
  command.name = std::string(name_);
  command.about = fmt::format("{} [planned: {}]", about_, milestone_);
  cli::Arg args;
  args.id = "args";
  args.value_name = "ARGS";
  args.hidden = true;
  args.trailing = true;
  command.arg(std::move(args));
  return command;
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
