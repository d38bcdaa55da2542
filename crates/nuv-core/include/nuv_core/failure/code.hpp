#pragma once
// Whether a name from the project, the warehouse or the engine may be shown in an explanation,
// and short stable handles for checks.

#include <string>
#include <string_view>

namespace nuv_core::failure {

// True for 1 to 200 characters, each an ASCII letter, an ASCII digit, '-', '.', '/' or '_'.
[[nodiscard]] bool is_code(std::string_view text);

// "check-" and the first 12 hexadecimal digits of the SHA-256 of the text's bytes.
[[nodiscard]] std::string check_handle(std::string_view text);

}  // namespace nuv_core::failure
