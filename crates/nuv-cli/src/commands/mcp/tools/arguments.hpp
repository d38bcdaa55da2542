#pragma once
// How the tools read their arguments: leniently, a value of the wrong kind counting as absent.

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::mcp_tools {

// A string member trimmed of white space; absent when missing, of another kind, or blank.
[[nodiscard]] std::optional<std::string> text_argument(const nuv_core::json::Value& arguments, std::string_view key);
// A JSON integer of at least 0; absent otherwise (a fraction, 5.0, a numeric string, -1).
[[nodiscard]] std::optional<std::uint64_t> count_argument(const nuv_core::json::Value& arguments,
                                                          std::string_view key);
// JSON true; anything else is false.
[[nodiscard]] bool flag_argument(const nuv_core::json::Value& arguments, std::string_view key);
// One string, or the non-blank strings of an array, each trimmed; anything else is empty.
[[nodiscard]] std::vector<std::string> string_list(const nuv_core::json::Value& arguments, std::string_view key);

}  // namespace nuv_cli::commands::mcp_tools
