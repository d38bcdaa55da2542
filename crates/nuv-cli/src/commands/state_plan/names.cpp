/*
 * Derives the short names shown to people from dbt's dotted unique ids and from manifest nodes.
 */
#include <nuv_cli/commands/state_plan/names.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::state_plan {

// Drops the type and package, then shortens by type: "model.shop.orders" gives "orders",
// "source.shop.raw.orders" keeps "raw.orders", and "test.shop.unique_id.abc" gives "unique_id". An
// id with fewer than two dots is not stripped first.
std::string display_name(std::string_view unique_id) {
  const std::size_t first = unique_id.find('.');
  const std::string_view resource_type = unique_id.substr(0, first);
  const std::size_t second = first == std::string_view::npos ? first : unique_id.find('.', first + 1);
  const std::string_view rest = second == std::string_view::npos ? unique_id : unique_id.substr(second + 1);
  if (resource_type == "test") return std::string(rest.substr(0, rest.find('.')));
  if (resource_type == "source") return std::string(rest);
  const std::size_t last = rest.rfind('.');
  return std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
}

std::string node_title(const nuv_provider_dbt::artifacts::ManifestNode& node) {
  if (!node.name) return display_name(node.unique_id);
  // Only models get the version suffix, as in "orders.v2".
  if (node.resource_type == nuv_provider_dbt::artifacts::ResourceType::Model && node.version) {
    return fmt::format("{}.v{}", *node.name, *node.version);
  }
  return *node.name;
}

}  // namespace nuv_cli::commands::state_plan
