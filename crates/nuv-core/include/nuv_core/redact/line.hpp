#pragma once
// One short, display-safe line out of an error text from dbt or the warehouse.
//
// Such texts may carry literal values, whole SQL statements, key=value settings, numbers taken
// from the data and terminal escape sequences. Both operations keep one line, turn escape
// sequences and control characters into spaces, cut off SQL (marked "[SQL removed]"), replace
// quoted literals and the values of key=value settings with "[value removed]", and cut the line
// to a width counted in Unicode scalar values (ending it with "…" when cut). `summary_line` also
// replaces numbers. Invalid UTF-8 is read as U+FFFD. Pure functions: safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_core::redact {

inline constexpr std::string_view k_value_removed = "[value removed]";
inline constexpr std::string_view k_sql_removed = "[SQL removed]";
inline constexpr std::string_view k_ellipsis = "\u2026";

// The redacted first line of `text` (before the first line feed), at most `max_width`
// characters; none when the text is empty or its first line is blank.
[[nodiscard]] std::optional<std::string> value_line(std::string_view text, std::size_t max_width);

// The redacted first non-blank line of `text`, numbers replaced too, at most `max_width`
// characters; none when no line has anything left once made display-safe and trimmed.
[[nodiscard]] std::optional<std::string> summary_line(std::string_view text, std::size_t max_width);

// The same done to a text in place: false, with the text emptied, where those give none. A text
// that redaction gives back as it is (most texts of a run) is left untouched, with no copy made.
[[nodiscard]] bool to_value_line(std::string& text, std::size_t max_width);
[[nodiscard]] bool to_summary_line(std::string& text, std::size_t max_width);

}  // namespace nuv_core::redact
