#pragma once
// A line of dbt's output that is meant to be shown to the user, as the executor hands it to its
// line listener.

#include <optional>
#include <string>

namespace nuv_provider_dbt::events {

struct DbtLine {
  std::string text;
  std::optional<std::string> time;  // the time of day dbt gave the line, eight characters ("14:03:07")
  friend bool operator==(const DbtLine&, const DbtLine&) = default;
};

}  // namespace nuv_provider_dbt::events
