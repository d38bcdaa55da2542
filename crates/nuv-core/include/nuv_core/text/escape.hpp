#pragma once
// Writing outside text into a message so that what is invisible or ambiguous becomes visible: the
// one form in which names and key paths are quoted in error texts.

#include <string>
#include <string_view>

namespace nuv_core::text {

// False for what does not print on its own: control and format characters, surrogates,
// private-use and unassigned code points, line, paragraph and space separators (the ASCII space
// excepted) and combining marks.
[[nodiscard]] bool is_printable(char32_t code_point);

// `text` with a backslash before `\` and before each ASCII character in `quotes`; NUL, tab,
// carriage return and line feed written as \0, \t, \r and \n; and every other character that is
// not printable written as \u{hex} (lower-case digits, no leading zeros). Invalid UTF-8 is read
// as U+FFFD.
[[nodiscard]] std::string escape(std::string_view text, std::string_view quotes);

}  // namespace nuv_core::text
