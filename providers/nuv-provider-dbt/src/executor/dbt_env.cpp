/*
 * Picks the "DBT_" entries out of an environment into a sorted map, and words one line for each
 * refused or overridden variable. The functions share no state, and the line builders take their
 * pairs from the caller as they are.
 */
#include "executor/dbt_env.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <string_view>

namespace nuv_provider_dbt::settings {

DbtVariables dbt_variables(const std::vector<std::string>& environment) {
  DbtVariables variables;
  for (std::string_view entry : environment) {
    if (!entry.starts_with("DBT_")) continue;
    // The first '=' ends the name, so "DBT_X=a=b" gives the value "a=b" and "DBT_X=" an empty one
    // that is kept.
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    if (!nuv_core::text::is_valid_utf8(name)) continue;
    // Plain `insert` would keep the first value of a repeated name instead of the last.
    variables.insert_or_assign(std::string(name), nuv_core::text::lossy_utf8(entry.substr(equals + 1)));
  }
  return variables;
}

std::vector<std::string> refusal_lines(const std::vector<std::pair<std::string, std::string>>& refused) {
  std::vector<std::string> lines;
  lines.reserve(refused.size());
  for (const auto& [name, reason] : refused) lines.push_back(fmt::format("{}: {}", name, reason));
  return lines;
}

std::vector<std::string> warning_lines(const std::vector<std::pair<std::string, std::string>>& overridden) {
  std::vector<std::string> lines;
  lines.reserve(overridden.size());
  for (const auto& [name, flag] : overridden)
    lines.push_back(fmt::format("{} is set: NUV passes {} to dbt, so it has no effect on this run", name, flag));
  return lines;
}

}  // namespace nuv_provider_dbt::settings
