#pragma once
// A line of dbt's output that is meant to be shown to the user, as the executor hands it to its
// line listener.

#include <nuv_provider_dbt/events/log_level.hpp>

#include <optional>
#include <string>

namespace nuv_provider_dbt::events {

struct DbtLine {
  std::string text;
  std::optional<std::string> time;  // the time of day dbt gave the line, eight characters ("14:03:07")
  std::optional<std::string> node = std::nullopt;  // the unique id of the node dbt says the line is about
  LogLevel level = LogLevel::Info;                 // dbt's level of the line; Info for a line that isn't JSON
  friend bool operator==(const DbtLine&, const DbtLine&) = default;
};

}  // namespace nuv_provider_dbt::events
