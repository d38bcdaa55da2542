/*
 * Gathers what the process knows about its surroundings into one `app::Environment` and runs the
 * application on it. The variables, terminal checks, working directory and output writers are
 * collected before `app::run` starts and handed over as arguments. The exit code that comes back
 * is converted to the process's status.
 */
#include <nuv_cli/app.hpp>

#include <nuv_cli/commands/registry.hpp>

#include <nuv_core/text/utf8.hpp>

#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace nuv_cli {

namespace {

// Result of one environment walk. The second list holds names without their values, which could
// not be decoded.
struct EnvironmentVariables {
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<std::string> non_utf8_vars;
};

// One walk over the process environment: valid pairs are kept, a NUV-prefixed name with an
// invalid value is set aside as a configuration failure, everything else is dropped.
EnvironmentVariables collect_variables() {
  EnvironmentVariables collected;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    // An entry without `=` gives `npos`: the whole entry becomes the name and the value is empty.
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    if (!nuv_core::text::is_valid_utf8(name)) continue;
    if (nuv_core::text::is_valid_utf8(value)) {
      collected.vars.emplace_back(std::string(name), std::string(value));
    } else if (name.starts_with("NUV")) {
      collected.non_utf8_vars.emplace_back(name);
    }
  }
  return collected;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must surface as EPIPE on the write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  const module::Registry registry = commands::default_registry();
  io::FdWriter out(1);
  io::FdWriter err(2);
  EnvironmentVariables variables = collect_variables();
  std::vector<std::string> args(argv, argv + argc);
  const bool stdout_is_terminal = ::isatty(1) == 1;
  const bool stderr_is_terminal = ::isatty(2) == 1;

  std::optional<std::string> nuv_log;
  // An undecodable NUV_LOG stays unset here but is not lost: `collect_variables` has put its name
  // among the invalid ones, which `load_config` turns into a failure.
  if (const char* value = std::getenv("NUV_LOG"); value != nullptr && nuv_core::text::is_valid_utf8(value))
    nuv_log = value;
  // Counts only when set to a non-empty value, which is tested below; `NO_COLOR=` has no effect.
  const char* no_color = std::getenv("NO_COLOR");

  std::optional<std::filesystem::path> cwd;
  std::error_code cwd_error;
  // The overload with an error code does not throw when the directory is gone. `cwd` then stays
  // empty and `load_config` skips its discovery step.
  std::filesystem::path current = std::filesystem::current_path(cwd_error);
  if (!cwd_error) cwd = std::move(current);

  // Initialised by position. The four trailing booleans would still compile if swapped, so their
  // order has to follow the declaration.
  const app::Environment environment{std::move(variables.vars),
                                     std::move(variables.non_utf8_vars),
                                     std::move(nuv_log),
                                     std::move(cwd),
                                     out,
                                     err,
                                     stdout_is_terminal,
                                     stderr_is_terminal,
                                     no_color != nullptr && *no_color != '\0',
                                     output::term_is_dumb()};
  return exit::to_int(app::run(registry, args, environment));
}

}  // namespace nuv_cli
