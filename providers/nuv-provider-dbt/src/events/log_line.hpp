#pragma once
// The members of one dbt JSON log line that the events bridge reads, taken in one pass with the
// pull reader: everything else is only checked for syntax and skipped, so a long line costs one
// scan. A member given twice counts by its last value, as in a value tree. The run result is
// kept as its text and built only for the few lines whose node the bridge still waits for.

#include <nuv_core/json/value.hpp>

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::events {

// Every text is a view into the line given to `read_log_line`, or, for a string that held escapes,
// into the record's own `decoded` texts: the record may be moved, but the line must outlive it.
struct LogLine {
  // The members of "info" that are strings.
  std::optional<std::string_view> name;
  std::optional<std::string_view> ts;
  std::optional<std::string_view> invocation_id;
  std::optional<std::string_view> level;
  std::optional<std::string_view> msg;
  std::optional<std::string_view> thread;
  // "data"."node_info"."unique_id" when it is a string.
  std::optional<std::string_view> unique_id;
  // The text of "data"."run_result", whatever its type, already checked to be valid JSON.
  std::optional<std::string_view> run_result;
  // The strings that held escapes, decoded; their places never move.
  std::forward_list<std::string> decoded;
};

// None when the text is not exactly one JSON object, or its "info" is no object.
[[nodiscard]] std::optional<LogLine> read_log_line(std::string_view text);

// The value of a run result's text, as deep as it may be inside a log line; none when it nests
// too deep.
[[nodiscard]] std::optional<nuv_core::json::Value> read_run_result(std::string_view text);

}  // namespace nuv_provider_dbt::events
