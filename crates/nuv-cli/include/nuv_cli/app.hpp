#pragma once
// The command flow every invocation runs through: parse the command line (moving global flags
// out of pass-through words), load the configuration once, resolve the output settings and the
// log level, run the chosen module with a `Context`, and turn a failure into one report and one
// exit status. The flow takes its registry, arguments and environment as parameters, so another
// part of the program can run a command in-process with a synthetic environment and both output
// streams captured in memory.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/io.hpp>
#include <nuv_cli/logging.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/output.hpp>

#include <nuv_config/error.hpp>
#include <nuv_config/load.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nuv_cli::app {

// The snapshot of the process environment, taken once at start-up.
struct Environment {
  std::vector<std::pair<std::string, std::string>> vars;  // name and value both valid UTF-8, in OS order
  std::vector<std::string> non_utf8_vars;                 // names beginning with "NUV" whose value is not valid UTF-8
  std::optional<std::string> nuv_log;                     // NUV_LOG; absent when unset or not valid UTF-8
  std::optional<std::filesystem::path> cwd;
  io::ByteWriter& out;  // standard output, or a buffer in an in-process run
  io::ByteWriter& err;  // standard error, or a buffer in an in-process run
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
  bool no_color = false;      // NO_COLOR set and non-empty
  bool term_is_dumb = false;  // output::term_is_dumb at start-up
};

// The environment an in-process run gets: no variables, no NUV_LOG, no working directory, neither
// stream a terminal, nothing coloured.
[[nodiscard]] Environment in_process_environment(io::ByteWriter& out, io::ByteWriter& err);

// The flags every command accepts.
struct GlobalArgs {
  output::OutputArgs output;
  logging::LogArgs log;
  std::optional<std::string> profile;

  // The output flags, the log flags, then --profile, all global.
  static void augment_args(cli::Command& command);
  static GlobalArgs from_arg_matches(const cli::Matches& matches);
};

// The top-level definition: "nuv" 0.0.1, the global flags, every module's command in
// registration order, and the exit-status table in the long help.
[[nodiscard]] cli::Command root_command(const module::Registry& registry);

// Parses the arguments. Help and version requests are written to standard output (status 0),
// every other parser failure to standard error (status 2); the status then comes back as the error.
// Global flags typed among a pass-through command's words are moved in front and parsed again.
// `root` becomes the definition the matches came from: the whole one, or, when the words parse
// against it, the top level with only the command they name.
[[nodiscard]] std::expected<cli::Matches, exit::ExitCode> parse_command_line(const module::Registry& registry,
                                                                             std::span<const std::string> args,
                                                                             const Environment& environment,
                                                                             cli::Command& root);

// Parses the arguments against `root` alone, with the same writing of requests and failures.
[[nodiscard]] std::expected<cli::Matches, exit::ExitCode> parse(const cli::Command& root,
                                                                std::span<const std::string> args,
                                                                const Environment& environment);

// Global flags typed among a command's pass-through words, moved in front of them; none when
// nothing was moved.
[[nodiscard]] std::optional<std::vector<std::string>> hoist_passthrough_globals(const module::Registry& registry,
                                                                                const cli::Matches& matches,
                                                                                std::span<const std::string> args);

struct LoadedConfig {
  nuv_config::load::Loaded config;
  std::optional<module::ConfigFailure> pending;        // only for commands that accept configuration failures
  std::vector<nuv_config::load::SkippedFile> skipped;  // discovered files left out as untrusted
};

// Loads the configuration for a run (see the start-up policy in load_config.cpp).
[[nodiscard]] std::expected<LoadedConfig, exit::CliError> load_config(const GlobalArgs& globals,
                                                                      const Environment& environment,
                                                                      bool accepts_config_failure);

// Refuses a dbt provider's settings table that holds anything but the six known keys as text.
[[nodiscard]] std::expected<void, nuv_config::error::ConfigError> check_dbt_settings(
    const nuv_config::load::Loaded& config);

// Writes the failure once, in the form the output mode asks for, and returns its exit status.
exit::ExitCode report(const exit::CliError& failure, std::string_view command_name,
                      const output::OutputSettings& settings, io::ByteWriter& out, io::ByteWriter& err);

// One pass of the command flow.
[[nodiscard]] exit::ExitCode run(const module::Registry& registry, std::span<const std::string> args,
                                 const Environment& environment);

}  // namespace nuv_cli::app

namespace nuv_cli {

// The process entry: snapshots the environment, runs the flow and returns the exit status.
int main(int argc, char** argv);

}  // namespace nuv_cli
