#pragma once
// Hides the quoted parts of a message, such as the values a configuration error would echo.

#include <span>
#include <string>
#include <string_view>

namespace nuv_core::redact {

// `text` with every section that opens with one of `delimiters` replaced by `replacement`,
// delimiters included. Inside a section a backslash makes the next character ordinary and a
// doubled opening delimiter stands for itself; a section never closed runs to the end of the
// text. Invalid UTF-8 is read as U+FFFD.
[[nodiscard]] std::string quoted(std::string_view text, std::span<const char32_t> delimiters,
                                 std::string_view replacement);

}  // namespace nuv_core::redact
