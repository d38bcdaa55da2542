/*
 * Reads tool arguments out of a JSON value without ever reporting an error: what does not fit
 * comes back as absent, false or an empty list. Handlers therefore cannot tell a wrong kind from a
 * missing member.
 */
#include "commands/mcp/tools/arguments.hpp"

#include <nuv_core/text/white_space.hpp>

namespace nuv_cli::commands::mcp_tools {

namespace {

// Returns a copy, so the result may outlive the arguments.
std::optional<std::string> trimmed_text(const nuv_core::json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = nuv_core::text::trim_white_space(value->as_string()->view());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> text_argument(const nuv_core::json::Value& arguments, std::string_view key) {
  return trimmed_text(arguments.find(key));
}

std::optional<std::uint64_t> count_argument(const nuv_core::json::Value& arguments, std::string_view key) {
  const nuv_core::json::Value* value = arguments.find(key);
  // Only a number written as an integer counts: 5.0 reads as a float and is left out.
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  // A negative integer passes the test above but has no unsigned value, so -1 ends as absent while
  // 0 is a real count.
  return value->as_uint();
}

bool flag_argument(const nuv_core::json::Value& arguments, std::string_view key) {
  const nuv_core::json::Value* value = arguments.find(key);
  // The string "true" and the number 1 both give false.
  return value != nullptr && value->as_bool() == true;
}

std::vector<std::string> string_list(const nuv_core::json::Value& arguments, std::string_view key) {
  std::vector<std::string> list;
  const nuv_core::json::Value* value = arguments.find(key);
  if (value == nullptr) return list;
  // A lone string is one entry and is not split: "a, b" stays whole.
  if (value->is_string()) {
    if (std::optional<std::string> text = trimmed_text(value)) list.push_back(std::move(*text));
    return list;
  }
  if (const nuv_core::json::Array* items = value->as_array()) {
    for (const nuv_core::json::Value& item : *items) {
      // Unfit items are skipped, the others keep their order and duplicates: [" a ", 3, "", "a"]
      // gives "a" twice.
      if (std::optional<std::string> text = trimmed_text(&item)) list.push_back(std::move(*text));
    }
  }
  return list;
}

}  // namespace nuv_cli::commands::mcp_tools
