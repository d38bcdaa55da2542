/*
 * Parses JSON text into a tree up to the reader's own depth limit, and copies objects by value.
 */
#include "util/json.hpp"

namespace nuv_provider_dbt {

std::expected<nuv_core::json::Value, nuv_core::json::ParseError> parse_json(std::string_view text) {
  return nuv_core::json::parse(text, nuv_core::json::k_max_depth);
}

nuv_core::json::Object json_map_clone(const nuv_core::json::Object& object) { return object; }

}  // namespace nuv_provider_dbt
