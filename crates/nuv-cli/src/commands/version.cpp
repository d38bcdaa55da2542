/*
 * Describes the version command and runs it by handing a default-built VersionInfo to the
 * context's emit; the matches are not read.
 */
#include "commands/version.hpp"

#include <nuv_cli/version.hpp>

namespace nuv_cli::commands::version {

cli::Command Version::command() const {
  cli::Command command;
  command.name = name();
  command.about = "Print build and compatibility version information";
  return command;
}

std::expected<void, exit::CliError> Version::run(const cli::Matches&, module::Context& context) const {
  return context.emit(nuv_cli::version::VersionInfo{});
}

}  // namespace nuv_cli::commands::version
