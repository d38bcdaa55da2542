#pragma once
// Short, redacted summaries of the errors dbt prints as free text: a header such as
// "Database Error in model orders (models/orders.sql)", then the database's or Python's message,
// sometimes a "LINE 3:" marker of the SQL, sometimes a Python traceback. Every text reaches the
// summary through the ErrorSummary builders, which cut and redact it.

#include <nuv_sdk/contracts/run_events_stats.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::events {

using nuv_sdk::contracts::run_events::ErrorSummary;

// Where the whole text of an error can be read; every summary made here points there.
inline constexpr std::string_view k_details_at = "dbt's log file (logs/dbt.log in the project, unless --log-path)";

// The summary of one error message (a failed node's or a failed or warned check's): the message
// of the line after a node error header (the header's kind as kind, or as outer kind when that
// line has a kind of its own), the line of the first "LINE n:" marker or of the Python traceback's
// model frame; none when the message has no usable line.
[[nodiscard]] std::optional<ErrorSummary> error_summary(std::string_view message);

// A recognisable dbt error in the whole output of a failed invocation.
struct ProjectFailure {
  ErrorSummary summary;
  std::optional<std::string> node;           // the failing node's name, from its error header
  std::optional<std::string> resource_type;  // its resource type word ("model", "seed", ...)
  std::optional<std::string> path;           // the text inside the header's parentheses
  std::optional<std::string> missing_node;   // the node a "depends on a node named" error names
  friend bool operator==(const ProjectFailure&, const ProjectFailure&) = default;
};

// The first node error header of the output and what follows it, else the first bare error kind
// line and the line after it; none when there is neither.
[[nodiscard]] std::optional<ProjectFailure> project_failure(std::string_view output);

// The error kind when the line is a node error header ("{kind} in {type} {name} ({...})").
[[nodiscard]] std::optional<std::string_view> error_header_kind(std::string_view line);

}  // namespace nuv_provider_dbt::events
