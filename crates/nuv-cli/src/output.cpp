/*
 * Decides output format, colour and width from flags or from a configuration table, and recognises
 * terminals that cannot style text. OutputArgs declares and reads the flags, then either resolves
 * them directly or hands them on as configuration values through flag_values. Both resolve methods
 * end in resolve_with, which holds the shared defaults. Unset choices stay empty until then, so
 * that a default is not mistaken for a user's choice.
 */
#include <nuv_cli/output.hpp>

#include <cstdlib>

namespace nuv_cli::output {

// Used in both directions: mode_from_name searches these spellings, and flag_values writes them as
// configuration values.
std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Human:
      return "human";
    case Mode::Plain:
      return "plain";
    case Mode::Json:
      return "json";
  }
  return "plain";
}

std::string_view color_name(ColorChoice color) {
  switch (color) {
    case ColorChoice::Auto:
      return "auto";
    case ColorChoice::Always:
      return "always";
    case ColorChoice::Never:
      return "never";
  }
  return "auto";
}

std::string_view mode_debug_name(Mode mode) {
  switch (mode) {
    case Mode::Human:
      return "Human";
    case Mode::Plain:
      return "Plain";
    case Mode::Json:
      return "Json";
  }
  return "Plain";
}

namespace {

// Tries each mode against mode_name, exactly and case-sensitively; an unknown name gives nullopt.
std::optional<Mode> mode_from_name(std::string_view name) {
  for (Mode mode : {Mode::Human, Mode::Plain, Mode::Json}) {
    if (mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

std::optional<ColorChoice> color_from_name(std::string_view name) {
  for (ColorChoice color : {ColorChoice::Auto, ColorChoice::Always, ColorChoice::Never}) {
    if (color_name(color) == name) return color;
  }
  return std::nullopt;
}

}  // namespace

// The ids are the keys from_arg_matches reads, and the listed values must match mode_name and
// color_name, or an accepted value would be read as unset.
void OutputArgs::augment_args(cli::Command& command) {
  cli::Arg output;
  output.id = "output";
  output.short_name = 'o';
  output.long_name = "output";
  output.value_name = "OUTPUT";
  output.help = "Output format [default: human on a terminal, plain otherwise]";
  output.possible_values = {{"human", "Styled terminal output"},
                            {"plain", "Stable, uncoloured text for pipes and logs"},
                            {"json", "Versioned JSON envelope"}};
  output.global = true;
  command.arg(std::move(output));

  cli::Arg json;
  json.id = "json";
  json.long_name = "json";
  json.help = "Shorthand for `--output json`";
  json.action = cli::ArgAction::SetTrue;
  json.global = true;
  json.conflicts_with = {"output"};
  command.arg(std::move(json));

  cli::Arg color;
  color.id = "color";
  color.long_name = "color";
  color.value_name = "COLOR";
  color.help = "When to use colour in human output [default: auto]";
  color.possible_values = {{"auto", "Colour when writing to a terminal, honouring `NO_COLOR` and `TERM=dumb`"},
                           {"always", "Always colour, even when redirected"},
                           {"never", "Never colour"}};
  color.global = true;
  command.arg(std::move(color));

  cli::Arg width;
  width.id = "width";
  width.long_name = "width";
  width.value_name = "WIDTH";
  width.help = "Render width in columns [default: terminal width, or 100 when not a terminal]";
  // The largest value of std::uint16_t, the type from_arg_matches casts the parsed number to.
  width.max_value = 65535;
  width.global = true;
  command.arg(std::move(width));
}

OutputArgs OutputArgs::from_arg_matches(const cli::Matches& matches) {
  OutputArgs args;
  if (auto name = matches.get_one("output")) args.output = mode_from_name(*name);
  args.json = matches.get_flag("json");
  if (auto name = matches.get_one("color")) args.color = color_from_name(*name);
  if (auto text = matches.get_one("width")) {
    // The parser has checked that the value is a whole number that fits 16 bits.
    args.width = static_cast<std::uint16_t>(std::strtoul(std::string(*text).c_str(), nullptr, 10));
  }
  return args;
}

namespace {

// An explicit value wins over the terminal check. Into a pipe with nothing set, the result is
// Plain, Auto and width 100; with width 72 it is 72.
OutputSettings resolve_with(std::optional<Mode> format, std::optional<ColorChoice> color,
                            std::optional<std::uint16_t> width, bool stdout_is_terminal) {
  OutputSettings settings;
  settings.mode = format ? *format : (stdout_is_terminal ? Mode::Human : Mode::Plain);
  settings.color = color ? *color : ColorChoice::Auto;
  if (width) {
    settings.width = width;
  } else if (!stdout_is_terminal) {
    settings.width = 100;
  }
  return settings;
}

}  // namespace

OutputSettings OutputArgs::resolve(bool stdout_is_terminal) const {
  // The json flag outranks output, the same order as in flag_values.
  const std::optional<Mode> format = json ? std::optional<Mode>(Mode::Json) : output;
  return resolve_with(format, color, width, stdout_is_terminal);
}

// Lists only flags that were given, so an absent flag does not override a configured value. Each
// entry holds the key path, the flag as typed for messages, and the value: width 80 becomes
// output.width from --width with integer 80.
std::vector<nuv_config::load::FlagValue> OutputArgs::flag_values() const {
  std::vector<nuv_config::load::FlagValue> flags;
  if (json) {
    // Names --json as the source although the value equals that of --output json, so a message can
    // point at the flag actually used.
    flags.push_back({{"output", "format"}, "--json", nuv_config::TomlValue("json")});
  } else if (output) {
    flags.push_back({{"output", "format"}, "--output", nuv_config::TomlValue(std::string(mode_name(*output)))});
  }
  if (color) flags.push_back({{"output", "color"}, "--color", nuv_config::TomlValue(std::string(color_name(*color)))});
  if (width)
    flags.push_back({{"output", "width"}, "--width", nuv_config::TomlValue(static_cast<std::int64_t>(*width))});
  return flags;
}

// Translates the configuration's own enums into the ones used here. A missing entry stays empty
// and gets its default in resolve_with.
OutputSettings OutputSettings::resolve(const nuv_config::OutputConfig& table, bool stdout_is_terminal) {
  std::optional<Mode> format;
  if (table.format) {
    switch (*table.format) {
      case nuv_config::OutputFormat::Human:
        format = Mode::Human;
        break;
      case nuv_config::OutputFormat::Plain:
        format = Mode::Plain;
        break;
      case nuv_config::OutputFormat::Json:
        format = Mode::Json;
        break;
    }
  }
  std::optional<ColorChoice> color;
  if (table.color) {
    switch (*table.color) {
      case nuv_config::ColorMode::Auto:
        color = ColorChoice::Auto;
        break;
      case nuv_config::ColorMode::Always:
        color = ColorChoice::Always;
        break;
      case nuv_config::ColorMode::Never:
        color = ColorChoice::Never;
        break;
    }
  }
  return resolve_with(format, color, table.width, stdout_is_terminal);
}

// Compares whole words with ASCII letters folded: "DUMB" matches, "dumb-color" does not because
// the lengths differ. A missing value is not dumb.
bool term_value_is_dumb(std::optional<std::string_view> term) {
  if (!term) return false;
  // The word passed in must be lower case, since only the letters of term are folded.
  const auto equals_folded = [&](std::string_view word) {
    if (term->size() != word.size()) return false;
    for (std::size_t index = 0; index < word.size(); ++index) {
      char letter = (*term)[index];
      if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
      if (letter != word[index]) return false;
    }
    return true;
  };
  return equals_folded("dumb") || equals_folded("unknown");
}

bool term_is_dumb() {
  const char* term = std::getenv("TERM");
  // Handled apart because a string_view must not be built from a null pointer.
  if (term == nullptr) return term_value_is_dumb(std::nullopt);
  return term_value_is_dumb(std::string_view(term));
}

}  // namespace nuv_cli::output
