#pragma once
// Diagnostic logging on standard error: the verbosity flags, the rule that makes one effective
// level of them, `NUV_LOG` and the configuration, and the process-wide log subscriber (spdlog with
// a sink that writes each line with one write, so lines of different threads never interleave).

#include <nuv_cli/cli/command.hpp>
#include <nuv_core/log/hook.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv_cli::logging {

// The levels and fields are the core log hook's, so providers log in the same terms.
using Level = nuv_core::log::Level;

// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);
// The level of a name as typed (exact, lower case), or none.
[[nodiscard]] std::optional<Level> level_from_name(std::string_view name);
// `more` lets at least as much through as `less`.
[[nodiscard]] constexpr bool at_least(Level more, Level less) {
  return static_cast<int>(more) >= static_cast<int>(less);
}

struct LogArgs {
  bool quiet = false;
  std::optional<Level> log_level;
  std::uint8_t verbose = 0;

  // Adds --log-level, -v/--verbose and -q/--quiet as global flags.
  static void augment_args(cli::Command& command);
  static LogArgs from_arg_matches(const cli::Matches& matches);

  // The effective level: --log-level, then NUV_LOG, then --quiet, then -v, then the configured
  // level, then warn. An unusable NUV_LOG comes back as its trimmed text.
  [[nodiscard]] std::expected<Level, std::string> level(const std::optional<std::string>& nuv_log,
                                                        std::optional<Level> configured) const;
};

// The target filter: the program's own targets (prefix "nuv") at the effective level, every
// other target at the default directive.
struct Filter {
  Level default_level = Level::Warn;
  Level nuv_level = Level::Warn;

  [[nodiscard]] static Filter for_level(Level effective);
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  friend bool operator==(const Filter&, const Filter&) = default;
};

// One field of a log event; the value is shown as text.
using Field = nuv_core::log::Field;

// One log line without its line end: the level, the message, then the fields as name=value.
// Outside text in the message and the values is made display-safe and kept on one line.
[[nodiscard]] std::string format_line(Level level, std::string_view message, std::span<const Field> fields, bool color);

// Installs the process-wide subscriber and points the core log hook at it; a second call
// changes nothing.
void init(Level level, bool color);

// The filter of the installed subscriber, or none before `init`.
[[nodiscard]] std::optional<Filter> installed_filter();

// Logs one event under a target (a module path beginning with "nuv" for the program's own code).
// Before `init` nothing is logged.
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace nuv_cli::logging
