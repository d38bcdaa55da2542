#pragma once
// How a configuration value is shown to people: a secret reference by its scheme and name,
// everything else as its TOML text.

#include <nuv_config/value.hpp>

#include <string>

namespace nuv_cli::commands::state {

// "secret({scheme}:{name})" for a value that reads as a secret reference (a table with a text
// member `secret` of the form scheme ":" name), otherwise the value written as TOML on one line
// (text in quotes, tables and arrays inline). Never fails.
[[nodiscard]] std::string config_value_into(const nuv_config::TomlValue& value);

}  // namespace nuv_cli::commands::state
