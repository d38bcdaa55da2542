#pragma once
// Trimming as the dbt provider does it everywhere: characters with the Unicode White_Space
// property removed at both ends.

#include <string_view>

namespace nuv_provider_dbt {

// The text without leading and trailing Unicode white space (a view into `text`).
[[nodiscard]] std::string_view trim(std::string_view text);

// Empty or only Unicode white space.
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace nuv_provider_dbt
