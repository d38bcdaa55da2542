#pragma once
// The DBT_* variables of an environment and the lines NUV words about them: why a refused
// variable stops a run, and why an overridden one has no effect on it.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nuv_provider_dbt::settings {

// Variable name to value, in byte order of the names.
using DbtVariables = std::map<std::string, std::string>;

// The variables of `environment` ("NAME=value" entries) whose name begins with "DBT_"
// (case-sensitive); a repeated name keeps its last value. A name that is not valid UTF-8 is
// skipped (no dbt setting has such a name); invalid bytes of a value become U+FFFD, so a refused
// variable is still seen whatever its value holds.
[[nodiscard]] DbtVariables dbt_variables(const std::vector<std::string>& environment);

// "{name}: {reason}" for each (name, reason), in order.
[[nodiscard]] std::vector<std::string> refusal_lines(const std::vector<std::pair<std::string, std::string>>& refused);

// "{name} is set: NUV passes {flag} to dbt, so it has no effect on this run" for each
// (name, flag), in order.
[[nodiscard]] std::vector<std::string> warning_lines(
    const std::vector<std::pair<std::string, std::string>>& overridden);

}  // namespace nuv_provider_dbt::settings
