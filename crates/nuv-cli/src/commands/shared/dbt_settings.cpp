/*
 * Works out which dbt project, target, program and state database a command uses, and keeps with
 * each value where it came from. A setting is looked up first in the parsed command line and its
 * environment variable, then in the configuration, and those that must have a value end in a
 * derived or fixed fallback. The order inside resolve_dbt_settings matters: the target directory
 * is built from the project directory and the environment name from the target, so those two are
 * settled first.
 */
#include <nuv_cli/commands/shared/dbt_settings.hpp>

#include <nuv_config/error.hpp>
#include <nuv_config/load.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <filesystem>

namespace nuv_cli::commands {

// An environment variable is labelled by its name whether the command's parse or a configuration
// layer supplied it. A configuration layer that is neither a file, a profile nor a variable falls
// through to the source's own text.
std::string origin_label(const Origin& origin) {
  struct Label {
    std::string operator()(const origin::Flag&) const { return "flag"; }
    std::string operator()(const origin::Env& env) const { return env.var; }
    std::string operator()(const origin::Derived& derived) const { return std::string(derived.from); }
    std::string operator()(const origin::Default&) const { return "default"; }
    std::string operator()(const origin::Config& config) const {
      const auto& layer = config.source.layer;
      if (const auto* file = std::get_if<nuv_config::source::File>(&layer)) {
        return fmt::format("{} config", nuv_config::source::to_string(file->kind));
      }
      if (const auto* profile = std::get_if<nuv_config::source::Profile>(&layer))
        return fmt::format("profile {}", profile->name);
      if (const auto* env = std::get_if<nuv_config::source::Env>(&layer)) return env->var;
      return nuv_config::source::to_string(config.source);
    }
  };
  return std::visit(Label{}, origin);
}

namespace {

// The conversion is lossy, so a path that isn't valid UTF-8 may not name the same file once it has
// been through here.
std::string path_text(const std::filesystem::path& path) {
  return nuv_core::text::lossy_utf8(path.native());
}

// The option `id` as the command's parse gave it: from the command line, or from its variable
// (recorded as `variable`); a parser default counts as not given.
std::optional<Resolved> read_option(const cli::Matches& matches, std::string_view id, std::string_view variable) {
  const cli::ArgMatch* match = matches.get(id);
  // When an option holds several values, the first one is used.
  if (match == nullptr || match->values.empty()) return std::nullopt;
  switch (match->source) {
    case cli::ValueSource::CommandLine:
      return Resolved{match->values.front(), origin::Flag{}};
    case cli::ValueSource::EnvVariable:
      // With no variable name there is no origin to record, so a value that came from the
      // environment is passed over and the caller's next source decides. `environment`, `dbt` and
      // `state-db` are read this way.
      if (variable.empty()) return std::nullopt;
      return Resolved{match->values.front(), origin::Env{std::string(variable)}};
    case cli::ValueSource::DefaultValue:
      return std::nullopt;
  }
  return std::nullopt;
}

// `dbt` has one component, `./dbt` and `bin/dbt` have two, and an empty string has none, so only
// the first counts as a bare name.
bool is_single_component(std::string_view value) {
  std::size_t components = 0;
  for (const auto& part : std::filesystem::path(value)) {
    (void)part;
    ++components;
  }
  return components == 1;
}

// A path set in a configuration file (or a profile section of one) is relative to that file's
// directory; a bare program name stays a name to look up on the search path.
std::string relative_to_file(std::string value, const nuv_config::source::Source& source, bool is_program) {
  // With the file `/etc/nuv/conf.toml`, the value `out` becomes `/etc/nuv/out` and the program
  // `bin/dbt` becomes `/etc/nuv/bin/dbt`, while the program `dbt` stays as it is. A source that
  // has no file leaves the value unchanged.
  const std::optional<std::filesystem::path> file = nuv_config::source::file_of(source);
  if (!file) return value;
  const std::filesystem::path given(value);
  if (given.is_absolute() || (is_program && is_single_component(value))) return value;
  const std::filesystem::path directory = file->parent_path();
  // A file named without a directory has an empty parent, so there is nothing to put in front.
  if (directory.empty()) return value;
  return path_text(directory / given);
}

// A text value at `key` with its source; other value types count as not set.
std::optional<Resolved> config_text(const nuv_config::load::Loaded& config, const nuv_config::KeyPath& key,
                                    bool relative, bool is_program) {
  const nuv_config::load::Setting* setting = config.effective(key);
  if (setting == nullptr) return std::nullopt;
  const std::string* text = setting->value.as_string();
  if (text == nullptr) return std::nullopt;
  // `is_program` has an effect only together with `relative`.
  std::string value = relative ? relative_to_file(*text, setting->source, is_program) : *text;
  return Resolved{std::move(value), origin::Config{setting->source}};
}

// An absolute `child` replaces `base` altogether, as std::filesystem joins paths.
std::string join_path(std::string_view base, std::string_view child) {
  return path_text(std::filesystem::path(base) / std::filesystem::path(child));
}

}  // namespace

// The one failure is having several providers of kind `dbt`, and `command` serves only its
// message. A setting found nowhere is left unset or gets its fallback.
std::expected<DbtSettings, exit::CliError> resolve_dbt_settings(const cli::Matches& matches,
                                                                const nuv_config::load::Loaded& config,
                                                                std::string_view command) {
  std::vector<std::string> dbt_providers;
  for (const auto& [name, provider] : config.config.providers) {
    if (provider.kind == "dbt") dbt_providers.push_back(name);
  }
  // Checked before any lookup, so the ambiguity is reported even when options on the command line
  // would have settled every value.
  if (dbt_providers.size() > 1) {
    std::string names;
    for (const std::string& name : dbt_providers) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected(
        exit::CliError::make(
            exit::ExitCode::Config, "NUV-E0102",
            fmt::format("more than one dbt provider is configured ({}), so `{}` can't tell which to use", names,
                        command))
            .with_hint("keep one `[providers.<name>]` with `kind = \"dbt\"`"));
  }
  // After the check above there is at most one dbt provider, so the front name is the one to read;
  // with none, each provider setting counts as not set.
  const auto provider_setting = [&](std::string_view key, bool relative, bool is_program) -> std::optional<Resolved> {
    if (dbt_providers.empty()) return std::nullopt;
    return config_text(config, {"providers", dbt_providers.front(), "settings", std::string(key)}, relative,
                       is_program);
  };
  const auto first_of = [](std::optional<Resolved> given, std::optional<Resolved> fallback) {
    return given ? given : fallback;
  };

  DbtSettings settings;
  settings.project_dir =
      first_of(read_option(matches, "project-dir", "DBT_PROJECT_DIR"), provider_setting("project_dir", true, false));
  settings.target = first_of(read_option(matches, "target", "DBT_TARGET"), provider_setting("target", false, false));

  // `DBT_TARGET_PATH=out` with the project `proj` gives `proj/out`, while `--target-dir out` stays
  // `out`. The origin remains the variable after the join.
  if (auto given = read_option(matches, "target-dir", "DBT_TARGET_PATH")) {
    // A relative DBT_TARGET_PATH is relative to the project, as dbt reads it.
    if (std::holds_alternative<origin::Env>(given->origin) && settings.project_dir &&
        !std::filesystem::path(given->value).is_absolute()) {
      given->value = join_path(settings.project_dir->value, given->value);
    }
    settings.target_dir = std::move(*given);
  } else if (auto configured = provider_setting("target_dir", true, false)) {
    // Already made relative to its configuration file, so it must not be joined to the project
    // directory again.
    settings.target_dir = std::move(*configured);
  } else if (settings.project_dir) {
    settings.target_dir = Resolved{join_path(settings.project_dir->value, "target"), origin::Derived{"project_dir"}};
  } else {
    settings.target_dir = Resolved{"target", origin::Default{}};
  }

  // With `--target prod` and no environment given or configured, the environment is `prod` and its
  // origin says it was derived from the target.
  if (auto given = first_of(read_option(matches, "environment", {}),
                            config_text(config, {"state", "environment"}, false, false))) {
    settings.environment = std::move(*given);
  } else if (settings.target) {
    settings.environment = Resolved{settings.target->value, origin::Derived{"target"}};
  } else {
    settings.environment = Resolved{"default", origin::Default{}};
  }

  if (auto given = first_of(read_option(matches, "dbt", {}), provider_setting("program", true, true))) {
    settings.program = std::move(*given);
  } else {
    settings.program = Resolved{"dbt", origin::Default{}};
  }
  settings.profiles_dir =
      first_of(read_option(matches, "profiles-dir", "DBT_PROFILES_DIR"), provider_setting("profiles_dir", true, false));
  settings.profile =
      first_of(read_option(matches, "dbt-profile", "DBT_PROFILE"), provider_setting("profile", false, false));
  if (auto given = first_of(read_option(matches, "state-db", {}), config_text(config, {"state", "db"}, true, false))) {
    settings.state_db = std::move(*given);
  } else {
    settings.state_db = Resolved{".nuv/state.db", origin::Default{}};
  }
  return settings;
}

// Resolves all the settings to return one of them, so it fails in the same case as
// resolve_dbt_settings.
std::expected<std::string, exit::CliError> resolve_target_dir(const cli::Matches& matches,
                                                              const nuv_config::load::Loaded& config,
                                                              std::string_view command) {
  auto settings = resolve_dbt_settings(matches, config, command);
  if (!settings) return std::unexpected(settings.error());
  return std::move(settings->target_dir.value);
}

// The ids and variable names here must stay the same as those resolve_dbt_settings passes to
// read_option: the id finds the parsed value, and the variable name given there is what gets
// recorded as the origin.
cli::Command project_args(cli::Command command, std::string_view reads) {
  cli::Arg target_dir;
  target_dir.id = "target-dir";
  target_dir.long_name = "target-dir";
  target_dir.value_name = "DIR";
  target_dir.env = "DBT_TARGET_PATH";
  target_dir.help = fmt::format(
      "dbt target directory with {} [default: the configured target_dir, else <project-dir>/target]", reads);
  command.arg(std::move(target_dir));

  cli::Arg project_dir;
  project_dir.id = "project-dir";
  project_dir.long_name = "project-dir";
  project_dir.value_name = "DIR";
  project_dir.env = "DBT_PROJECT_DIR";
  project_dir.help = "The dbt project, whose target directory NUV reads [default: the configured project_dir, else .]";
  command.arg(std::move(project_dir));
  return command;
}

}  // namespace nuv_cli::commands
