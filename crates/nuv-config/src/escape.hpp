#pragma once
// Writing text so that what is invisible or ambiguous becomes visible: the form key paths and
// quoted values take in configuration messages.

#include <string>
#include <string_view>

namespace nuv_config {

// `text` with `"` and `\` escaped, tab, carriage return, line feed and NUL written as \t, \r,
// \n and \0, and every other character that does not print (controls, format characters,
// separators other than the space, unassigned and private-use code points, combining marks)
// written as \u{hex}. Invalid UTF-8 is read as U+FFFD.
std::string escape_text(std::string_view text);

// `text` between double quotes, escaped by `escape_text`.
std::string debug_quoted(std::string_view text);

}  // namespace nuv_config
