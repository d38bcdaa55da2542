#pragma once
// Finding, reading and layering the configuration.
//
// The layers, weakest first: the user file, the project file `nuv.toml`, the local file
// `.nuv/local.toml` beside it, the selected profile's sections from those three files in the
// same order, the `NUV__` environment variables in name order, then the configuration flags.
// Every value any layer sets is recorded as a `Setting` under its key path, with its source, so
// that `config explain` can show the effective value of each key and what it replaced. Only
// the merged result of all layers is decoded into `Config`.
//
// The shell calls `Inputs::discover` once, sets `profile` and `flags`, and calls `load`:
//
//   nuv_config::load::Inputs inputs = nuv_config::load::Inputs::discover(cwd, env);
//   inputs.profile = profile_flag;                 // from --profile
//   inputs.flags = output_flags;                   // --json/--output, --color, --width
//   auto loaded = nuv_config::load::load(inputs);  // or a ConfigError
//   const Setting* width = loaded->effective({"output", "width"});  // value and source
//
// Nothing here reads the process environment or the working directory: both are handed in.

#include <nuv_config/config.hpp>
#include <nuv_config/error.hpp>
#include <nuv_config/source.hpp>
#include <nuv_config/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nuv_config::load {

using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment as name and value pairs, in its order (an entry without "=" is
// left out). For the tools and benches beside the program; the program itself filters its own.
[[nodiscard]] Environment process_environment();

// A configuration value given by a command-line flag.
struct FlagValue {
  KeyPath key;       // such as {"output", "width"}
  std::string flag;  // as written on the command line, such as "--width"
  TomlValue value;
};

// A discovered project or local file that was left out because neither the effective user nor
// root owns it: anyone who can write a shared ancestor directory (such as /tmp) could otherwise
// choose the program nuv runs. The shell shows each as a warning (`to_string`).
struct SkippedFile {
  std::filesystem::path path;
  std::uint32_t owner_uid = 0;
  friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

std::string to_string(const SkippedFile& skipped);

// Everything loading works from. Discovery fills `env`, `cwd`, the file paths and `skipped`;
// the shell then sets `profile` and `flags`. Without a known working directory the shell
// builds one holding only `env`.
struct Inputs {
  Environment env;               // the process environment, in the order the shell collected it
  std::vector<FlagValue> flags;  // at most output.format, output.color, output.width, in that order
  std::optional<std::filesystem::path> user;
  std::optional<std::filesystem::path> project;
  std::optional<std::filesystem::path> local;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> profile;  // named with --profile
  std::vector<SkippedFile> skipped;    // files discovery refused to trust, nearest first

  // Finds the user file (XDG_CONFIG_HOME when absolute, else HOME/.config, else APPDATA, then
  // nuv/config.toml), the nearest `nuv.toml` walking up from `cwd` by the path's text, and
  // `.nuv/local.toml` beside it. Only tests which files exist and who owns them; never fails.
  [[nodiscard]] static Inputs discover(const std::filesystem::path& cwd, Environment env);
};

// What became of one configuration file.
struct FileStatus {
  std::filesystem::path path;
  bool found = false;  // false: the file does not exist
  source::FileKind kind = source::FileKind::User;
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// One file that was read; kept only while loading.
struct ParsedFile {
  std::filesystem::path path;
  TomlTable table;                    // the document without its `profiles` key
  std::optional<TomlTable> profiles;  // named profiles, each expected to be a table of settings
  source::FileKind kind = source::FileKind::User;
};

struct ReadFiles {
  std::vector<FileStatus> files;   // user, project, local
  std::vector<ParsedFile> parsed;  // the files found, in the same order
};

// Reads the user, project and local files in that order; a missing file is noted, the first
// unreadable or invalid one ends loading.
[[nodiscard]] std::expected<ReadFiles, error::ConfigError> read_files(const Inputs& inputs);

// One value recorded by one layer.
struct Setting {
  source::Source source;
  TomlValue value;        // as the layer gave it: a leaf, an array, or a whole secret reference
  std::uint64_t seq = 0;  // recording number: unique and increasing across all layers of a load
};

// Every recorded setting, per key path in key order, each list in recording order.
using SettingMap = std::map<KeyPath, std::vector<Setting>>;

struct SelectedProfile {
  std::string name;
  std::string selected_by;  // "--profile", "NUV_PROFILE" or "default_profile"
  friend bool operator==(const SelectedProfile&, const SelectedProfile&) = default;
};

// A setting that an effective value replaced; points into the `Loaded` it came from.
struct Replaced {
  const KeyPath* key = nullptr;  // the path the setting was recorded under
  const Setting* setting = nullptr;
};

// The loaded configuration. Immutable once `load` returns.
struct Loaded {
  std::vector<FileStatus> files;  // each file considered: user, project, local
  Config config;                  // the decoded document
  std::optional<SelectedProfile> profile;
  SettingMap settings;
  // The key paths whose latest setting no later setting at an ancestor or descendant path
  // overruled. No live path is a prefix of another; a table's own path is live only when a
  // layer set the whole table as one value.
  std::set<KeyPath> live;

  // The latest setting of a live key path; nullptr when no layer set it (the default applies),
  // when a later value above or below it overruled it, or for a table's own path.
  [[nodiscard]] const Setting* effective(const KeyPath& key) const;

  // What the effective value of `key` replaced: its own earlier settings and everything set
  // earlier above or below it, latest first; empty when `key` is not live.
  [[nodiscard]] std::vector<Replaced> replaced(const KeyPath& key) const;
};

// Reads the files, applies the layers, checks credentials, then decodes and checks the merged
// document. Fails with the first problem found; there is never a partial result.
[[nodiscard]] std::expected<Loaded, error::ConfigError> load(const Inputs& inputs);

}  // namespace nuv_config::load
