#pragma once
// JSON helpers of the dbt provider for texts it keeps whole as trees (dbt's log lines, the
// target check's output, relation check results, an upstream project's manifest).

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/value.hpp>

#include <expected>
#include <string_view>

namespace nuv_provider_dbt {

// The JSON value the text holds, objects keeping their members in order; at most 127 levels
// of nesting; only whitespace may follow. Fails with the reader's failure and its position.
[[nodiscard]] std::expected<nuv_core::json::Value, nuv_core::json::ParseError> parse_json(std::string_view text);

// A deep copy of an object, members in the same order.
[[nodiscard]] nuv_core::json::Object json_map_clone(const nuv_core::json::Object& object);

}  // namespace nuv_provider_dbt
