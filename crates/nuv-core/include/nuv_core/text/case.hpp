#pragma once
// Case mapping for comparing names people type with the names a project defines.

#include <string>
#include <string_view>

namespace nuv_core::text {

// The full Unicode lower-case mapping of the text, without language-specific rules, so one
// character may become several ("İ" becomes "i" and U+0307). Invalid UTF-8 is read as U+FFFD.
// ASCII text is mapped without leaving this function's fast path.
[[nodiscard]] std::string lower_case(std::string_view text);

// The full Unicode upper-case mapping, likewise ("straße" becomes "STRASSE").
[[nodiscard]] std::string upper_case(std::string_view text);

// A letter or a digit in the Unicode sense: an alphabetic code point, or a numeric one (decimal
// digits, letter numbers such as "Ⅻ", other numbers such as "½").
[[nodiscard]] bool is_alphanumeric(char32_t code_point);

}  // namespace nuv_core::text
