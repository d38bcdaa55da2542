/*
 * Turns the rows of the optional `dbt.data_tests` table into manifest nodes of type Test, in row
 * order. Each row that is kept gives a `TestInfo` and the node that carries it, whose dependencies
 * are taken out of the shared parents map. Disabled and nameless rows are left out, whereas a
 * missing id or malformed JSON fails the whole read.
 */
#include <nuv_provider_dbt/info_schema/info_schema.hpp>

#include "info_schema/values.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

namespace nuv_provider_dbt::info_schema {

namespace {

const std::vector<std::string> k_test_columns = {
    "unique_id", "enabled", "test_name", "test_definition_package", "arguments", "column_name", "node_unique_id", "where",
    "config",
};

}  // namespace

std::expected<std::vector<artifacts::ManifestNode>, DbtError> read_tests(const std::filesystem::path& dir,
                                                                        ParentsByChild& parents) {
  std::vector<artifacts::ManifestNode> tests;
  if (!table_exists(dir, "dbt.data_tests")) return tests;
  const std::filesystem::path file = table_file(dir, "dbt.data_tests");
  auto rows = read_table(dir, "dbt.data_tests", k_test_columns);
  if (!rows) return std::unexpected(std::move(rows.error()));
  tests.reserve(rows->size());
  for (const Row& row : *rows) {
    // Only an explicit false drops the row; a null or a value of another kind keeps it. As this
    // check comes first, a disabled row may even lack an id.
    if (boolean_of(row, "enabled") == std::optional<bool>(false)) continue;
    auto unique_id = required_text(row, "unique_id", file);
    if (!unique_id) return std::unexpected(std::move(unique_id.error()));
    std::optional<std::string> name = optional_text(row, "test_name");
    // The id has been checked by now, so a row with neither id nor name is an error and not a
    // skipped row.
    if (!name) continue;
    artifacts::TestInfo test;
    test.name = std::move(*name);
    if (std::optional<std::string> arguments = non_empty_text(row, "arguments")) {
      auto kwargs = parse_json(*arguments);
      if (!kwargs) return std::unexpected(invalid(file, fmt::format("test `arguments` aren't JSON: {}", nuv_core::json::to_string(kwargs.error()))));
      test.kwargs = std::move(*kwargs);
    }
    artifacts::ManifestNode node;
    node.unique_id = std::move(*unique_id);
    // The lookup uses the node's id because the local `unique_id` was moved from just above.
    set_dependencies(node, take(parents, node.unique_id));
    test.namespace_name = optional_text(row, "test_definition_package");
    // A test from the package `dbt` ends up without a namespace, just like one whose package is
    // null.
    if (test.namespace_name == "dbt") test.namespace_name.reset();
    test.column_name = optional_text(row, "column_name");
    test.attached_node = optional_text(row, "node_unique_id");
    test.where = non_blank_text(row, "where");
    // The test's settings (severity, where, ...) feed its checks digest, which needs the config
    // as an object: read it like a node's, and take a missing one as the empty object.
    if (std::optional<std::string> config_text = non_empty_text(row, "config")) {
      auto config = parse_json(*config_text);
      if (!config) return std::unexpected(invalid(file, fmt::format("a `config` isn't JSON: {}", nuv_core::json::to_string(config.error()))));
      node.config = node_config_of(std::move(*config));
    } else {
      node.config.raw = nuv_core::json::Object{};
    }
    node.test = std::move(test);
    node.resource_type = artifacts::ResourceType::Test;
    tests.push_back(std::move(node));
  }
  return tests;
}

}  // namespace nuv_provider_dbt::info_schema
