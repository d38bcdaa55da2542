/*
 * Turns a configuration value into text, trying a table as a secret reference first and falling
 * back on TOML.
 */
#include "commands/config/value.hpp"

#include <nuv_config/secret.hpp>

namespace nuv_cli::commands::state {

std::string config_value_into(const nuv_config::TomlValue& value) {
  if (value.is_table()) {
    auto reference = nuv_config::secret::SecretRef::from_value(value);
    if (reference) return nuv_config::secret::to_string(*reference);
  }
  return nuv_config::to_toml_text(value);
}

}  // namespace nuv_cli::commands::state
