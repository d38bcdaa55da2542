/*
 * Turns the three configuration enums into the lowercase words the document writes for them. The
 * switches have no default label, so the return after each is reached only by a value outside the
 * enumerators; it then gives "human", "auto" or "warn".
 */
#include <nuv_config/config.hpp>

namespace nuv_config {

std::string_view to_string(OutputFormat format) {
  switch (format) {
    case OutputFormat::Human:
      return "human";
    case OutputFormat::Plain:
      return "plain";
    case OutputFormat::Json:
      return "json";
  }
  return "human";
}

std::string_view to_string(ColorMode mode) {
  switch (mode) {
    case ColorMode::Auto:
      return "auto";
    case ColorMode::Always:
      return "always";
    case ColorMode::Never:
      return "never";
  }
  return "auto";
}

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::Off:
      return "off";
    case LogLevel::Error:
      return "error";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Trace:
      return "trace";
  }
  return "warn";
}

}  // namespace nuv_config
