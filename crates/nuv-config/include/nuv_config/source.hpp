#pragma once
// Where a configuration value came from. Every recorded setting carries a `Source`; errors
// name the source of the value they refuse, and `config explain` shows them.

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nuv_config::source {

// Declaration order is the order in which the files are read, listed and layered.
enum class FileKind : std::uint8_t { User, Project, Local };

// "user", "project" or "local".
std::string_view to_string(FileKind kind);

// No layer set the value: it takes the document's absent meaning.
struct Default {
  friend bool operator==(const Default&, const Default&) = default;
};
// Set in a configuration file's own table. The path is as discovery built it, not canonical.
struct File {
  FileKind kind = FileKind::User;
  std::filesystem::path path;
  friend bool operator==(const File&, const File&) = default;
};
// Set in the section of profile `name` within a configuration file.
struct Profile {
  std::string name;
  FileKind kind = FileKind::User;
  std::filesystem::path path;
  friend bool operator==(const Profile&, const Profile&) = default;
};
// Set by an environment variable; `var` is its full name, such as "NUV__OUTPUT__WIDTH".
struct Env {
  std::string var;
  friend bool operator==(const Env&, const Env&) = default;
};
// Set by a command-line flag, as written: "--json", "--width".
struct Flag {
  std::string flag;
  friend bool operator==(const Flag&, const Flag&) = default;
};

struct Source {
  std::variant<Default, File, Profile, Env, Flag> layer;
  friend bool operator==(const Source&, const Source&) = default;
};

// "default", "user file /home/a/.config/nuv/config.toml", "profile `ci` in project file
// /w/nuv.toml", "environment NUV__OUTPUT__WIDTH" or "flag --width". Path bytes that are not
// valid UTF-8 are written as U+FFFD.
std::string to_string(const Source& source);

// The JSON object {"layer": "default"|"file"|"profile"|"env"|"flag", then the variant's fields
// in order}; fails with "path contains invalid UTF-8 characters" when a path is not UTF-8.
[[nodiscard]] std::expected<nuv_core::json::Value, std::string> to_json(const Source& source);

// The file a `File` or `Profile` source names, against whose directory a relative path value
// is resolved; none for the other sources.
std::optional<std::filesystem::path> file_of(const Source& source);

}  // namespace nuv_config::source
