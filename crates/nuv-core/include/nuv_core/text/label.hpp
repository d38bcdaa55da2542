#pragma once
// The one rule by which every diagram and graph writer keeps outside text (names, columns, types,
// reasons) printable, and distinct ids after it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::text {

// Appends the text with each control character (C0, tab and line ends included, DEL and C1) and
// each byte of an invalid UTF-8 sequence written as `replacement`;
// everything else is kept as it is.
void append_label_text(std::string& out, std::string_view text, std::string_view replacement = "\uFFFD");
[[nodiscard]] std::string label_text(std::string_view text, std::string_view replacement = "\uFFFD");

// The `label_text` of each id, kept apart: an id that the rule leaves unchanged stays as it is;
// one that it changes gets "~2", "~3", ... when its form is already taken, by an unchanged id or
// an earlier changed one. Ids given twice get the same form.
[[nodiscard]] std::vector<std::string> distinct_label_ids(std::span<const std::string_view> ids);

}  // namespace nuv_core::text
