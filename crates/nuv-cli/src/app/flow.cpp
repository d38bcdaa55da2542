/*
 * Takes one command line from its words to an exit code. `run` parses the words, loads the
 * configuration, settles output mode, log level and colour, starts logging, and only then calls
 * the command's module with a `Context`. Parsing first tries a definition that holds just the
 * named command and falls back to the whole tree. Failures of the load, the log level and the
 * command itself go through `report`, which chooses between JSON on standard output and text on
 * standard error.
 */
#include <nuv_cli/app.hpp>

#include <nuv_cli/present.hpp>
#include <nuv_cli/present/sanitize.hpp>
#include <nuv_cli/version.hpp>

#include <fmt/format.h>

namespace nuv_cli::app {

namespace {

constexpr std::string_view k_target = "nuv_cli::app";

// The list is generated from `exit::k_exit_codes`, so a code added to that table appears in the
// long help without a change here.
std::string long_help_footer() {
  std::string text = "Exit status:\n";
  for (exit::ExitCode code : exit::k_exit_codes) {
    text += fmt::format("  {}  {}\n", exit::to_int(code), exit::status_name(code));
  }
  text += "\nSee docs/cli.md for details, error codes and environment variables.";
  return text;
}

// Writes the display form of a failure on standard error. Its texts may quote outside input
// (paths, profile names, NUV_LOG), so they are made display-safe first.
void write_display_form(const exit::CliError& failure, io::ByteWriter& err) {
  // The result of the write is dropped: the caller already holds the exit code, and there is no
  // further stream to report on.
  std::string text;
  present::sanitize_into(exit::to_string(failure), text);
  text.push_back('\n');
  (void)err.write_all(text);
}

// A value that matches no case ends as `Warn`.
logging::Level level_of(nuv_config::LogLevel level) {
  switch (level) {
    case nuv_config::LogLevel::Off:
      return logging::Level::Off;
    case nuv_config::LogLevel::Error:
      return logging::Level::Error;
    case nuv_config::LogLevel::Warn:
      return logging::Level::Warn;
    case nuv_config::LogLevel::Info:
      return logging::Level::Info;
    case nuv_config::LogLevel::Debug:
      return logging::Level::Debug;
    case nuv_config::LogLevel::Trace:
      return logging::Level::Trace;
  }
  return logging::Level::Warn;
}

}  // namespace

// Holds no variables, no log setting and no working directory, and treats neither stream as a
// terminal. The last two values set `no_color` and `term_is_dumb`, so automatic colour is off.
Environment in_process_environment(io::ByteWriter& out, io::ByteWriter& err) {
  return Environment{{}, {}, std::nullopt, std::nullopt, out, err, false, false, true, true};
}

// The hoisting code also calls this on an empty command to learn the global flags, so an option
// added here is both parsed and hoisted.
void GlobalArgs::augment_args(cli::Command& command) {
  output::OutputArgs::augment_args(command);
  logging::LogArgs::augment_args(command);
  cli::Arg profile;
  profile.id = "profile";
  profile.long_name = "profile";
  profile.value_name = "NAME";
  profile.help = "Configuration profile to use [env: `NUV_PROFILE`]";
  // Lets the option follow the command name too. The parser still records it at the root level,
  // where `from_arg_matches` looks for it.
  profile.global = true;
  command.arg(std::move(profile));
}

// Expects the root's matches, not those of the sub-command.
GlobalArgs GlobalArgs::from_arg_matches(const cli::Matches& matches) {
  GlobalArgs globals;
  globals.output = output::OutputArgs::from_arg_matches(matches);
  globals.log = logging::LogArgs::from_arg_matches(matches);
  if (auto profile = matches.get_one("profile")) globals.profile = std::string(*profile);
  return globals;
}

namespace {

// The top-level definition without its commands.
cli::Command bare_root() {
  cli::Command root;
  root.name = "nuv";
  root.version = std::string(version::k_nuv_version);
  root.about = std::string(version::k_about);
  root.after_long_help = long_help_footer();
  // With commands registered, a parse that names none fails, which `run` relies on when it
  // dereferences the sub-command.
  root.subcommand_required = true;
  root.arg_required_else_help = true;
  GlobalArgs::augment_args(root);
  return root;
}

// The first word that names a registered command, when one does and the command doesn't read the
// whole definition.
const module::Module* named_command(const module::Registry& registry, std::span<const std::string> args) {
  // Options and their values are not told apart here. In `nuv --profile usage doctor` the word
  // `usage` is picked, the parse with that command alone fails on `doctor`, and the caller retries
  // with the whole definition. The scan starts at 1 to skip the program name.
  for (std::size_t index = 1; index < args.size(); ++index) {
    if (const module::Module* module = registry.get(args[index])) {
      // Such a module receives the definition through its `Context`, so it must not get one
      // narrowed to itself.
      return module->reads_every_command() ? nullptr : module;
    }
  }
  return nullptr;
}

}  // namespace

cli::Command root_command(const module::Registry& registry) {
  cli::Command root = bare_root();
  for (const auto& module : registry.modules()) root.subcommand(module->command());
  return root;
}

// Settles a failed parse on the spot by writing its text, so a caller has only to return the exit
// code: `Success` for requested help or version, `Usage` for a mistake.
std::expected<cli::Matches, exit::ExitCode> parse(const cli::Command& root, std::span<const std::string> args,
                                                  const Environment& environment) {
  auto parsed = cli::parse(root, args, environment.vars);
  if (parsed) return std::move(*parsed);
  const cli::ParseError& error = parsed.error();
  if (error.is_request()) {
    (void)environment.out.write_all(error.text);
    (void)environment.out.flush();
    return std::unexpected(exit::ExitCode::Success);
  }
  // Parser messages quote the words that were typed.
  (void)environment.err.write_all(present::sanitized(error.text));
  return std::unexpected(exit::ExitCode::Usage);
}

// Reports a failure once and returns its exit code. In JSON mode the text form is the fallback for
// failures that cannot be, or could not be, written to standard output.
exit::ExitCode report(const exit::CliError& failure, std::string_view command_name,
                      const output::OutputSettings& settings, io::ByteWriter& out, io::ByteWriter& err) {
  const std::string status = std::to_string(exit::to_int(failure.exit));
  logging::event(logging::Level::Debug, k_target, "command failed", {{"code", failure.code}, {"status", status}});
  if (settings.mode == output::Mode::Json) {
    // The command has already written its own failure document, and a second one would spoil the
    // output.
    if (failure.reported) return failure.exit;
    // A failure that carries an `io_kind` goes straight to the text form, without another attempt
    // on standard output.
    if (!failure.io_kind) {
      auto written = present::emit_failure(out, command_name, failure);
      // The flush belongs to the attempt: a document that stays in the buffer has not been
      // reported, so a failed flush also leads to the text form.
      if (written) written = out.flush();
      if (written) return failure.exit;
    }
  }
  write_display_form(failure, err);
  return failure.exit;
}

// `root` is an output parameter. On success it holds the definition that the returned matches were
// parsed against, which `run` passes on to the command.
std::expected<cli::Matches, exit::ExitCode> parse_command_line(const module::Registry& registry,
                                                               std::span<const std::string> args_in,
                                                               const Environment& environment, cli::Command& root) {
  // Building every command's definition runs the code of them all, so a command line that names
  // a command is first parsed against a definition with that command alone. Words that parse so
  // parse alike against the whole definition, since the other commands take no part in them;
  // anything else (a request for help, a mistake, a name that was an option's value) is parsed
  // again against the whole definition, which gives every message and help text.
  if (const module::Module* named = named_command(registry, args_in)) {
    root = bare_root();
    root.subcommand(named->command());
    std::vector<std::string> args(args_in.begin(), args_in.end());
    // Calls `cli::parse` directly instead of the wrapper above, because a failed first attempt
    // must print nothing.
    auto parsed = cli::parse(root, args, environment.vars);
    if (parsed) {
      if (auto hoisted = hoist_passthrough_globals(registry, *parsed, args)) {
        // If this second parse fails, control drops to the full path below, which repeats both
        // steps and prints the error.
        parsed = cli::parse(root, *hoisted, environment.vars);
      }
      if (parsed) return std::move(*parsed);
    }
  }
  std::vector<std::string> args(args_in.begin(), args_in.end());
  // Replaces the narrowed definition, so the messages and help list the other commands as well.
  root = root_command(registry);
  auto parsed = parse(root, args, environment);
  if (!parsed) return std::unexpected(parsed.error());
  cli::Matches matches = std::move(*parsed);
  if (auto hoisted = hoist_passthrough_globals(registry, matches, args)) {
    args = std::move(*hoisted);
    auto reparsed = parse(root, args, environment);
    if (!reparsed) return std::unexpected(reparsed.error());
    matches = std::move(*reparsed);
  }
  return matches;
}

exit::ExitCode run(const module::Registry& registry, std::span<const std::string> args,
                   const Environment& environment) {
  cli::Command root;
  auto parsed = parse_command_line(registry, args, environment, root);
  // `parse` has already written the text that goes with this exit code.
  if (!parsed) return parsed.error();
  const cli::Matches matches = std::move(*parsed);

  const GlobalArgs globals = GlobalArgs::from_arg_matches(matches);
  // Contains a pointer into `matches`, which therefore has to live until the module has run.
  const auto sub = matches.subcommand();
  // The root requires a sub-command, so the parse has one; the registry built the definition.
  const std::string command_name(sub->first);
  const module::Module* module = registry.get(command_name);
  if (module == nullptr) return exit::ExitCode::Usage;

  auto loaded = load_config(globals, environment, module->accepts_config_failure());
  if (!loaded) {
    // Without a configuration, the output flags and the terminal check alone decide the mode.
    const output::OutputSettings settings = globals.output.resolve(environment.stdout_is_terminal);
    return report(loaded.error(), command_name, settings, environment.out, environment.err);
  }
  // The flags are not lost here: `load_config` fed them into the load as inputs.
  const output::OutputSettings settings =
      output::OutputSettings::resolve(loaded->config.config.output, environment.stdout_is_terminal);

  std::optional<logging::Level> configured_level;
  if (loaded->config.config.log.level) configured_level = level_of(*loaded->config.config.log.level);
  // A refused NUV_LOG ends the run before logging is initialised and before the command starts.
  // The error value is the text quoted in the message.
  auto level = globals.log.level(environment.nuv_log, configured_level);
  if (!level) {
    const exit::CliError failure = exit::CliError::make(exit::ExitCode::Config, "NUV-E0004",
                                                        fmt::format("invalid NUV_LOG value `{}`", level.error()))
                                       .with_hint("use one of off, error, warn, info, debug, trace");
    return report(failure, command_name, settings, environment.out, environment.err);
  }

  bool log_color = false;
  switch (settings.color) {
    case output::ColorChoice::Never:
      log_color = false;
      break;
    case output::ColorChoice::Always:
      log_color = true;
      break;
    case output::ColorChoice::Auto:
      // Log colour follows standard error, not standard output, so logs can stay coloured when the
      // output is piped. `Always` ignores NO_COLOR and the terminal type.
      log_color = environment.stderr_is_terminal && !environment.no_color && !environment.term_is_dumb;
      break;
  }
  logging::init(*level, log_color);
  // The files were skipped during the load, before the log level was known, so the warnings have
  // to wait until logging is set up.
  for (const nuv_config::load::SkippedFile& skipped : loaded->skipped) {
    logging::event(logging::Level::Warn, k_target, nuv_config::load::to_string(skipped));
  }
  logging::event(logging::Level::Debug, k_target, "dispatching",
                 {{"command", command_name}, {"mode", output::mode_debug_name(settings.mode)}});

  // `pending` is set only for a module that accepts configuration failures; for others
  // `load_config` has already returned the error.
  module::Context context =
      module::Context{settings,        std::nullopt, loaded->config,
                      environment.out, root,         logging::at_least(*level, logging::Level::Warn),
                      log_color,       environment.vars}
          .with_config_failure(loaded->pending);
  auto outcome = module->run(*sub->second, context);
  if (outcome) {
    // Output that never left the buffer is not a success, so a failed flush replaces the command's
    // outcome.
    auto flushed = environment.out.flush();
    if (flushed) return exit::ExitCode::Success;
    outcome = std::unexpected(exit::CliError::from_io(flushed.error()));
  }
  const exit::CliError& failure = outcome.error();
  // A reader that stops early, such as `head`, is no error. This covers both the command's own
  // writes and the flush above.
  if (failure.io_kind == io::IoKind::BrokenPipe) return exit::ExitCode::Success;
  return report(failure, command_name, settings, environment.out, environment.err);
}

}  // namespace nuv_cli::app
