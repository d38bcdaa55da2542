#pragma once
// The catalog page: the facets of the catalog view as a filter form, the search box, the sortable
// node table and its legends, laid out in the dashboard's page frame.

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/dashboard/views.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_web::catalog_page {

// How many of the view's rows one page of the catalog shows.
inline constexpr std::size_t k_rows_per_page = 500;

// The page number a `page` query value asks for: a decimal number from 1 up (at most nine
// digits); anything else, or none, is the first page.
[[nodiscard]] std::size_t page_number(std::optional<std::string_view> value);

// The whole HTML document of the catalog view; `generation` is the server's snapshot generation.
// The table shows the view's rows; when they are one page of more (`matched` rows from `first`),
// a line under it says which, with links to the pages before and after.
[[nodiscard]] std::string catalog_page(const dashboard::Shell& shell, const catalog::CatalogDocument& view,
                                       std::uint64_t generation);

// `<span class="pill {class}" title="{title}">{label}</span>` of a decision.
[[nodiscard]] std::string small_pill(const dashboard::NodeDecision& decision);
// "BUILD", "REUSE", "NEVER BUILT" or "UNKNOWN".
[[nodiscard]] std::string_view pill_label(dashboard::Decision decision);
// The decision's summary; for a reused node with the note that its relation isn't checked.
[[nodiscard]] std::string pill_title(const dashboard::NodeDecision& decision);
// The confidence dot and word.
[[nodiscard]] std::string confidence_badge(catalog::LineageConfidence confidence);
// The pairs form-urlencoded: letters, digits and "*-._" kept, a blank as "+", the rest "%XX".
[[nodiscard]] std::string form_encoded(const catalog::QueryPairs& pairs);
// "catalog", or "catalog?" and the query's pairs form-urlencoded.
[[nodiscard]] std::string catalog_link(const catalog::CatalogQuery& query);

// The catalog and model style sheet.
[[nodiscard]] std::string_view style_sheet();

}  // namespace nuv_web::catalog_page
