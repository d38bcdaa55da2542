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

}  // namespace nuv_core::text
