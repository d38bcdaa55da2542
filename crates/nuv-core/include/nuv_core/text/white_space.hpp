#pragma once
// Unicode White_Space (a fixed list of 25 code points), for readers of typed text that trim it.

#include <cstddef>
#include <string_view>

namespace nuv_core::text {

[[nodiscard]] bool is_white_space(char32_t code_point);

// Length in bytes of the white-space character at the start of `text`, or 0 when there is none
// (invalid UTF-8 is no white space).
[[nodiscard]] std::size_t white_space_prefix(std::string_view text);

// `text` without the white space at both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace nuv_core::text
