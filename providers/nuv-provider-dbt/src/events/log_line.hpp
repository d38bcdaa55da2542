#pragma once
// The members of one dbt JSON log line that the events bridge reads, taken in one pass with the
// pull reader: everything else is only checked for syntax and skipped, so a long line costs one
// scan. A member given twice counts by its last value, as in a value tree.

#include <nuv_core/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::events {

struct LogLine {
  // The members of "info" that are strings.
  std::optional<std::string> name;
  std::optional<std::string> ts;
  std::optional<std::string> invocation_id;
  std::optional<std::string> level;
  std::optional<std::string> msg;
  std::optional<std::string> thread;
  // "data"."node_info"."unique_id" when it is a string.
  std::optional<std::string> unique_id;
  // "data"."run_result", whatever its type.
  std::optional<nuv_core::json::Value> run_result;
};

// None when the text is not exactly one JSON object, or its "info" is no object.
[[nodiscard]] std::optional<LogLine> read_log_line(std::string_view text);

}  // namespace nuv_provider_dbt::events
