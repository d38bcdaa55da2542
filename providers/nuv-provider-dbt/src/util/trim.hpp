#pragma once
// Trimming as the dbt provider does it everywhere: characters with the Unicode White_Space
// property removed at both ends.

#include <string_view>

namespace nuv_provider_dbt {

// The text without leading and trailing Unicode white space (a view into `text`).
[[nodiscard]] std::string_view trim(std::string_view text);

// Empty or only Unicode white space.
[[nodiscard]] inline bool is_blank(std::string_view text) {
  // Every white space character below 0x80 is at or below the space, so a text that starts with a
  // visible ASCII character is not blank without trimming it.
  if (!text.empty() && static_cast<unsigned char>(text.front()) > ' ' && static_cast<unsigned char>(text.front()) < 0x80) {
    return false;
  }
  return trim(text).empty();
}

}  // namespace nuv_provider_dbt
