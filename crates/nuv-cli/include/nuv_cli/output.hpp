#pragma once
// The output flags every command accepts, and the effective output settings (mode, colour,
// width) that every report is rendered with.

#include <nuv_cli/cli/command.hpp>

#include <nuv_config/config.hpp>
#include <nuv_config/load.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nuv_cli::output {

enum class Mode : std::uint8_t { Human, Plain, Json };
enum class ColorChoice : std::uint8_t { Auto, Always, Never };

// "human", "plain", "json" and "auto", "always", "never": the flag and configuration spellings.
std::string_view mode_name(Mode mode);
std::string_view color_name(ColorChoice color);
// "Human", "Plain", "Json": the mode as debug events show it.
std::string_view mode_debug_name(Mode mode);

struct OutputSettings {
  std::optional<std::uint16_t> width;  // absent: the renderer measures the terminal when it draws
  Mode mode = Mode::Plain;
  ColorChoice color = ColorChoice::Auto;

  // The settings from the configuration's output table, whose highest layer holds the flags.
  [[nodiscard]] static OutputSettings resolve(const nuv_config::OutputConfig& table, bool stdout_is_terminal);

  friend bool operator==(const OutputSettings&, const OutputSettings&) = default;
};

struct OutputArgs {
  std::optional<Mode> output;
  bool json = false;
  std::optional<ColorChoice> color;
  std::optional<std::uint16_t> width;

  // Adds -o/--output, --json, --color and --width as global flags.
  static void augment_args(cli::Command& command);
  static OutputArgs from_arg_matches(const cli::Matches& matches);

  // The given flags as entries of the configuration's flag layer: output.format, output.color,
  // output.width, each only when its flag was given.
  [[nodiscard]] std::vector<nuv_config::load::FlagValue> flag_values() const;
  // The settings from the flags alone, for reporting a configuration that failed to load.
  [[nodiscard]] OutputSettings resolve(bool stdout_is_terminal) const;
};

// True when TERM is "dumb" or "unknown" in any ASCII case; reads the process environment.
[[nodiscard]] bool term_is_dumb();
// The same rule on a given value (absent when TERM is unset).
[[nodiscard]] bool term_value_is_dumb(std::optional<std::string_view> term);

}  // namespace nuv_cli::output
