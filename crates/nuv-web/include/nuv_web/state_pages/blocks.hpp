#pragma once
// Markup the state pages share: filter and selection links, copy buttons, empty-state cards,
// suggested commands, breadcrumbs, node links and evidence grades.

#include <nuv_web/dashboard/model.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_web::state_pages {

using QueryPair = std::pair<std::string_view, std::string_view>;

// "?" and the pairs with a value, values percent-encoded byte by byte, joined by "&".
[[nodiscard]] std::string query_string(const std::vector<QueryPair>& pairs);
[[nodiscard]] std::string copy_button(std::string_view copy, std::string_view label, std::string_view aria_label);
[[nodiscard]] std::string empty_card(std::string_view state, const dashboard::EmptyState& empty);
[[nodiscard]] std::string next_step(const dashboard::CommandHint& hint);
// Labels with optional links, separated by slashes; the last one without a link is "here".
[[nodiscard]] std::string crumbs(const std::vector<std::pair<std::string, std::optional<std::string>>>& items,
                                 bool mono_last);
[[nodiscard]] std::string node_link(std::string_view id, std::string_view label, std::string_view root);
// "fact" for semantic and exact, "unknown" for unknown, "inferred" for any other grade.
[[nodiscard]] std::string grade_badge(std::string_view grade);
[[nodiscard]] std::string mono_title_span(std::string_view title, std::string_view text);

}  // namespace nuv_web::state_pages
