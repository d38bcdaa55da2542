#pragma once
// The dbt settings every project command shares: where the project is, which target and target
// directory, which dbt program, profiles directory and profile, and which state database and
// environment. Each is resolved from the command's option (or its variable), the configuration
// (the one provider of kind "dbt", or the `state` table), a value derived from another setting,
// or a built-in default, and remembers where it came from.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>

#include <nuv_config/source.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nuv_config::load {
struct Loaded;
}

namespace nuv_cli::commands {

namespace origin {
struct Flag {
  friend bool operator==(const Flag&, const Flag&) = default;
};
struct Env {
  std::string var;
  friend bool operator==(const Env&, const Env&) = default;
};
struct Config {
  nuv_config::source::Source source;
  friend bool operator==(const Config&, const Config&) = default;
};
struct Derived {
  std::string_view from;  // "project_dir" or "target"
  friend bool operator==(const Derived&, const Derived&) = default;
};
struct Default {
  friend bool operator==(const Default&, const Default&) = default;
};
}  // namespace origin

using Origin = std::variant<origin::Flag, origin::Env, origin::Config, origin::Derived, origin::Default>;

// The short text by which commands show an origin: "flag", the variable's name, "project config",
// "profile ci", the setting derived from, "default", ...
[[nodiscard]] std::string origin_label(const Origin& origin);

struct Resolved {
  std::string value;  // a path is kept as text, as the program shows it
  Origin origin;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// In resolution order: later settings derive from earlier ones.
struct DbtSettings {
  std::optional<Resolved> project_dir;
  std::optional<Resolved> target;
  Resolved target_dir;
  Resolved environment;
  Resolved program;
  std::optional<Resolved> profiles_dir;
  std::optional<Resolved> profile;
  Resolved state_db;
};

struct DbtSettingKey {
  std::string_view key;
  std::string_view option;
};

// The six keys a dbt provider's `settings` table may hold, with the option that overrides each.
inline constexpr std::array<DbtSettingKey, 6> DBT_SETTING_KEYS = {{
    {"program", "--dbt"},
    {"profile", "--dbt-profile"},
    {"profiles_dir", "--profiles-dir"},
    {"project_dir", "--project-dir"},
    {"target", "--target"},
    {"target_dir", "--target-dir"},
}};

// Resolves the eight settings from the running command's parsed options and the configuration.
// Reads nothing from the file system. Fails ("NUV-E0102", status 4) when more than one provider
// of kind "dbt" is configured, naming `command`, the command line that asked (such as "nuv serve").
[[nodiscard]] std::expected<DbtSettings, exit::CliError> resolve_dbt_settings(const cli::Matches& matches,
                                                                              const nuv_config::load::Loaded& config,
                                                                              std::string_view command);

// The target directory alone.
[[nodiscard]] std::expected<std::string, exit::CliError> resolve_target_dir(const cli::Matches& matches,
                                                                            const nuv_config::load::Loaded& config,
                                                                            std::string_view command);

// Adds --target-dir (DBT_TARGET_PATH) and --project-dir (DBT_PROJECT_DIR); `reads` names what the
// command reads in the target directory.
[[nodiscard]] cli::Command project_args(cli::Command command, std::string_view reads);

}  // namespace nuv_cli::commands
