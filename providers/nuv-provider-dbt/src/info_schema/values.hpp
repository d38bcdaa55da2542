#pragma once
// Reading typed values out of an Information Schema row. A null, or a value of another kind than
// the one asked for, counts as absent everywhere.

#include <nuv_provider_dbt/info_schema/info_schema.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::info_schema {

// The column's text, or nullptr.
[[nodiscard]] const std::string* text_of(const Row& row, std::string_view column);
// Any text, the empty one included.
[[nodiscard]] std::optional<std::string> optional_text(const Row& row, std::string_view column);
// A text that is not empty.
[[nodiscard]] std::optional<std::string> non_empty_text(const Row& row, std::string_view column);
// A text that is not blank after trimming Unicode white space; kept as written.
[[nodiscard]] std::optional<std::string> non_blank_text(const Row& row, std::string_view column);
[[nodiscard]] std::optional<bool> boolean_of(const Row& row, std::string_view column);
// A signed 32- or 64-bit integer, widened.
[[nodiscard]] std::optional<std::int64_t> integer_of(const Row& row, std::string_view column);

// `Invalid` for a table's file, with the artifact name "info schema".
[[nodiscard]] DbtError invalid(const std::filesystem::path& file, std::string message);

// The file of a table in the Information Schema directory.
[[nodiscard]] std::filesystem::path table_file(const std::filesystem::path& dir, std::string_view table);

// Whether a table's file is there (an optional table is read only then).
[[nodiscard]] bool table_exists(const std::filesystem::path& dir, std::string_view table);

// The row's dependency ids split into `depends_on_macros` ("macro." prefix) and
// `depends_on_nodes`, both in order with repeats.
void set_dependencies(artifacts::ManifestNode& node, std::vector<std::string> dependencies);

// A node's settings from its `config` JSON value; never fails.
[[nodiscard]] artifacts::NodeConfig node_config_of(nuv_core::json::Value value);

// Takes the entry under `key` out of `map`, or gives an empty value.
template <class Map>
[[nodiscard]] typename Map::mapped_type take(Map& map, const std::string& key) {
  auto found = map.find(key);
  if (found == map.end()) return {};
  typename Map::mapped_type value = std::move(found->second);
  map.erase(found);
  return value;
}

}  // namespace nuv_provider_dbt::info_schema
