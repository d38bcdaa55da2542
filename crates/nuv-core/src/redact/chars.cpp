/*
 * Classifies characters beyond ASCII through ICU, trims white space and recognises the marks that
 * redaction leaves in a text. Marks::at tries the one-point marks first, then the bracketed ones
 * through mark_length, and Marks::closes builds on its result.
 */
#include "redact/chars.hpp"

#include <nuv_core/text/white_space.hpp>

#include <unicode/uchar.h>

namespace nuv_core::redact {

bool is_alphanumeric_beyond_ascii(char32_t c) {
  // Turns away k_value_point, which lies just past this bound, before ICU is asked.
  if (c > 0x10FFFF) return false;
  const auto code_point = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(code_point, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {

constexpr std::u32string_view k_value_mark = U"[value removed]";
constexpr std::u32string_view k_sql_mark = U"[SQL removed]";
constexpr char32_t k_ellipsis = U'\u2026';

// The length of `mark` at `pos`, whole or (in a cut line) cut before the final ellipsis; 0 when
// it isn't there.
std::size_t mark_length(std::u32string_view text, std::size_t pos, std::u32string_view mark, bool cut_line) {
  const std::u32string_view rest = text.substr(pos);
  if (rest.starts_with(mark)) return mark.size();
  // In a cut line "[val…" gives 5, as "[val" begins the value mark. The minimum of 2 leaves a lone
  // ellipsis to Marks::at.
  if (cut_line && rest.size() >= 2 && rest.back() == k_ellipsis && mark.starts_with(rest.substr(0, rest.size() - 1))) {
    return rest.size();
  }
  return 0;
}

}  // namespace

std::size_t Marks::at(std::u32string_view text, std::size_t pos) const {
  if (pos >= text.size()) return 0;
  if (cut_line && text[pos] == k_ellipsis && pos + 1 == text.size()) return 1;
  if (text[pos] == k_value_point) return 1;
  if (text[pos] != '[') return 0;
  if (const std::size_t length = mark_length(text, pos, k_value_mark, cut_line)) return length;
  return mark_length(text, pos, k_sql_mark, cut_line);
}

bool Marks::closes(std::u32string_view text, std::size_t pos) const {
  const std::size_t length = at(text, pos);
  return length > 0 && pos + length == text.size() && text.substr(pos) != k_value_mark;
}

// Even when nothing is left, the view still points into `text`; trim_in_place relies on that to
// work out its offset.
std::u32string_view trim_whitespace(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text::is_white_space(text[begin])) ++begin;
  while (end > begin && text::is_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace nuv_core::redact
