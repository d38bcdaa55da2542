#pragma once
// The decoded configuration document. Built once per load from the merged table of all layers
// (see nuv_config/decode.hpp) and never changed afterwards; readers take its members directly.
// An absent optional member means that no layer set the key: the reader applies its own
// default (human or plain output by terminal, colour auto, log level warn, ...).

#include <nuv_config/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_config {

enum class OutputFormat : std::uint8_t { Human, Plain, Json };
enum class ColorMode : std::uint8_t { Auto, Always, Never };
enum class LogLevel : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// The variant's name as the document writes it ("human", "never", "debug", ...).
std::string_view to_string(OutputFormat format);
std::string_view to_string(ColorMode mode);
std::string_view to_string(LogLevel level);

struct ProjectConfig {
  std::optional<std::string> name;
  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

struct OutputConfig {
  std::optional<OutputFormat> format;
  std::optional<ColorMode> color;
  std::optional<std::uint16_t> width;  // at least 20 once the document checks passed
  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

struct LogConfig {
  std::optional<LogLevel> level;
  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct StateConfig {
  std::optional<std::string> db;  // a file path, relative to the directory of the file that set it
  std::optional<std::string> environment;
  friend bool operator==(const StateConfig&, const StateConfig&) = default;
};

struct ProviderConfig {
  std::string kind;    // "dbt", "databricks", ...: any text
  TomlTable settings;  // read by the provider of that kind; credential-named keys hold secret references
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

struct PolicyConfig {
  TomlTable rules;
  friend bool operator==(const PolicyConfig&, const PolicyConfig&) = default;
};

struct Config {
  std::optional<std::uint32_t> version;  // 1 once the document checks passed, or absent
  std::optional<std::string> default_profile;
  ProjectConfig project;
  OutputConfig output;
  LogConfig log;
  StateConfig state;
  std::map<std::string, ProviderConfig> providers;  // by name, in byte order
  PolicyConfig policy;
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace nuv_config
