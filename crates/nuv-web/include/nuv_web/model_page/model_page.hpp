#pragma once
// The page of one catalog node: its header of facts and actions, the row of tabs and the selected
// tab's sections; and the page for an id that names no node.

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/dashboard/views.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_web::model_page {

// The tab key of the `tab` query value: "overview", "code", "columns", "lineage", "state" or
// "tests" exactly; anything else, and none, "overview".
[[nodiscard]] std::string_view tab(std::optional<std::string_view> value);

// The whole document for the node's view on the tab; `generation` is the server's.
[[nodiscard]] std::string model_page(const dashboard::Shell& shell, const catalog::NodeDocument& view,
                                     std::string_view tab_key, std::uint64_t generation);

// The page for an id that names no node (shown as given).
[[nodiscard]] std::string not_found_page(const dashboard::Shell& shell, std::string_view id,
                                         std::uint64_t generation);

// The reference text of an id that couldn't be decoded from the path.
inline constexpr std::string_view k_invalid_id = "(not a valid node id)";

}  // namespace nuv_web::model_page
