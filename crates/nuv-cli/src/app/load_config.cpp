// The policy around the one configuration load at start-up: which inputs it gets, which
// environment variables fail it before anything is read, the code of each failure, and the
// fallback that lets a command accepting configuration failures (only `doctor`) still run on the
// built-in defaults plus the output flags.

#include <nuv_cli/app.hpp>

#include <nuv_cli/commands/shared/dbt_settings.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_cli::app {

namespace {

exit::CliError config_failure(const nuv_config::error::ConfigError& error) {
  return exit::CliError::make(exit::ExitCode::Config, nuv_config::error::code(error.kind()),
                              nuv_config::error::to_string(error));
}

// The load, then the dbt-settings check; a failed check counts as a failed load.
std::expected<nuv_config::load::Loaded, nuv_config::error::ConfigError> load_checked(
    const nuv_config::load::Inputs& inputs) {
  auto loaded = nuv_config::load::load(inputs);
  if (!loaded) return std::unexpected(loaded.error());
  auto checked = check_dbt_settings(*loaded);
  if (!checked) return std::unexpected(checked.error());
  return loaded;
}

std::set<std::string> dbt_provider_names(const nuv_config::Config& config) {
  std::set<std::string> names;
  for (const auto& [name, provider] : config.providers) {
    if (provider.kind == "dbt") names.insert(name);
  }
  return names;
}

}  // namespace

std::expected<void, nuv_config::error::ConfigError> check_dbt_settings(const nuv_config::load::Loaded& config) {
  const std::set<std::string> providers = dbt_provider_names(config.config);
  if (providers.empty()) return {};
  std::string expected_keys;
  for (const commands::DbtSettingKey& entry : commands::DBT_SETTING_KEYS) {
    expected_keys += (expected_keys.empty() ? "" : ", ") + std::string(entry.key);
  }
  // One key of a provider's settings with its value; a whole settings table set as one value is
  // checked entry by entry.
  const auto refusal = [&](const nuv_config::KeyPath& key,
                           const nuv_config::TomlValue& value) -> std::optional<std::string> {
    const bool known_key =
        key.size() == 4 && std::any_of(commands::DBT_SETTING_KEYS.begin(), commands::DBT_SETTING_KEYS.end(),
                                       [&](const commands::DbtSettingKey& entry) { return entry.key == key[3]; });
    if (!known_key) return fmt::format("unknown dbt setting; expected one of {}", expected_keys);
    if (value.as_string() == nullptr) return std::string("must be a string");
    return std::nullopt;
  };
  for (const nuv_config::KeyPath& key : config.live) {
    if (key.size() < 3 || key[0] != "providers" || !providers.contains(key[1]) || key[2] != "settings") continue;
    const nuv_config::load::Setting* setting = config.effective(key);
    if (setting == nullptr) continue;
    std::vector<std::pair<nuv_config::KeyPath, const nuv_config::TomlValue*>> entries;
    if (key.size() == 3 && setting->value.is_table()) {
      for (const auto& [name, value] : *setting->value.as_table()) {
        nuv_config::KeyPath entry_key = key;
        entry_key.push_back(name);
        entries.emplace_back(std::move(entry_key), &value);
      }
    } else {
      entries.emplace_back(key, &setting->value);
    }
    for (const auto& [entry_key, value] : entries) {
      if (auto message = refusal(entry_key, *value)) {
        return std::unexpected(nuv_config::error::ConfigError{nuv_config::error::Invalid{
            nuv_config::error::display_key(entry_key), std::move(*message), setting->source}});
      }
    }
  }
  return {};
}

std::expected<LoadedConfig, exit::CliError> load_config(const GlobalArgs& globals, const Environment& environment,
                                                        bool accepts_config_failure) {
  std::optional<module::ConfigFailure> pending;
  if (!environment.non_utf8_vars.empty()) {
    std::string message = fmt::format("environment variable {} is not valid UTF-8", environment.non_utf8_vars.front());
    if (!accepts_config_failure)
      return std::unexpected(exit::CliError::make(exit::ExitCode::Config, "NUV-E0102", std::move(message)));
    pending = module::ConfigFailure{std::move(message), "NUV-E0102"};
  }

  nuv_config::load::Inputs inputs;
  if (environment.cwd) {
    inputs = nuv_config::load::Inputs::discover(*environment.cwd, environment.vars);
  } else {
    inputs.env = environment.vars;
  }
  if (globals.profile) inputs.profile = globals.profile;
  inputs.flags = globals.output.flag_values();

  auto loaded = load_checked(inputs);
  if (loaded) return LoadedConfig{std::move(*loaded), std::move(pending), std::move(inputs.skipped)};

  const nuv_config::error::ConfigError& first = loaded.error();
  if (!accepts_config_failure) {
    return std::unexpected(config_failure(first).with_hint(std::string(nuv_config::error::k_hint)));
  }
  // The fallback: no variables, no file, no profile, the same flags. The dbt-settings check is
  // not applied to it: it holds no providers.
  nuv_config::load::Inputs fallback;
  fallback.flags = inputs.flags;
  auto defaults = nuv_config::load::load(fallback);
  if (!defaults) return std::unexpected(config_failure(defaults.error()));

  const std::string_view first_code = nuv_config::error::code(first.kind());
  if (pending) {
    pending = module::ConfigFailure{
        fmt::format("{}; also {}: {}", pending->message, first_code, nuv_config::error::to_string(first)), "NUV-E0102"};
  } else {
    pending = module::ConfigFailure{nuv_config::error::to_string(first), first_code};
  }
  return LoadedConfig{std::move(*defaults), std::move(pending), {}};
}

}  // namespace nuv_cli::app
