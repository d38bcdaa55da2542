#include <nuv_core/redact/line.hpp>

#include "redact/chars.hpp"

#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>
#include "redact/sql.hpp"

namespace nuv_core::redact {

namespace {

constexpr std::u32string_view k_value_removed32 = U"[value removed]";
constexpr std::u32string_view k_sql_removed32 = U"[SQL removed]";
constexpr char32_t k_esc = 0x1B;
constexpr char32_t k_bel = 0x07;

// Escape sequences become one space each and other control characters one space, so that
// nothing in the line can move the cursor, recolour the terminal or start a new line.
std::u32string display_safe(std::u32string_view line) {
  std::u32string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  while (pos < line.size()) {
    const char32_t c = line[pos];
    if (c != k_esc) {
      out.push_back(is_control(c) ? U' ' : c);
      ++pos;
      continue;
    }
    out.push_back(U' ');
    if (pos + 1 >= line.size()) break;
    const char32_t kind = line[pos + 1];
    std::size_t next = pos + 2;
    if (kind == '[') {
      while (next < line.size() && !(line[next] >= 0x40 && line[next] <= 0x7E)) ++next;
      next = next < line.size() ? next + 1 : line.size();
    } else if (kind == ']') {
      while (next < line.size()) {
        if (line[next] == k_bel) {
          ++next;
          break;
        }
        if (line[next] == k_esc && next + 1 < line.size() && line[next + 1] == '\\') {
          next += 2;
          break;
        }
        ++next;
      }
    }
    pos = next;
  }
  return out;
}

// Where a quoted literal that starts at `open` ends: the position after its closing
// character, or none when it cannot be closed safely.
std::optional<std::size_t> close_quote(std::u32string_view text, std::size_t open) {
  const char32_t quote = text[open];
  std::size_t pos = open + 1;
  while (pos < text.size()) {
    if (text[pos] != quote) {
      ++pos;
      continue;
    }
    if (pos + 1 < text.size() && text[pos + 1] == quote) {
      pos += 2;
      continue;
    }
    if (text[pos - 1] == '\\') return std::nullopt;
    if (pos + 1 < text.size() && is_alphanumeric(text[pos + 1])) return std::nullopt;
    return pos + 1;
  }
  return std::nullopt;
}

// The length of a dollar-quote tag ($$ or $tag$) at `pos`, or 0 when there is none.
std::size_t dollar_tag_length(std::u32string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && is_word(text[end])) ++end;
  if (end < text.size() && text[end] == '$') return end + 1 - pos;
  return 0;
}

std::u32string replace_literals(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool replaced_any = false;
  std::size_t cut = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text[pos];
    // After a value mark, `'` is an apostrophe too: the mark took the place of the number it
    // followed ("5's" became "[value removed]'s").
    const bool is_apostrophe =
        c == '\'' && ((pos > 0 && is_word(text[pos - 1])) || text.substr(0, pos).ends_with(k_value_removed32));
    const bool is_quote = c == '"' || c == '`' || (c == '\'' && !is_apostrophe);
    std::optional<std::size_t> literal_end;
    std::size_t tag_length = 0;
    if (is_quote) {
      literal_end = close_quote(text, pos);
    } else if (c == '$' && (tag_length = dollar_tag_length(text, pos)) > 0) {
      const std::size_t close = text.find(text.substr(pos, tag_length), pos + tag_length);
      if (close != std::u32string_view::npos) literal_end = close + tag_length;
    } else {
      out.push_back(c);
      ++pos;
      continue;
    }
    if (!replaced_any) cut = pos;
    if (!literal_end) {
      // Once one literal cannot be told apart from the rest of the line, nothing after the
      // first literal is safe to show.
      std::u32string result(text.substr(0, cut));
      result.append(k_value_removed32);
      return result;
    }
    out.append(k_value_removed32);
    replaced_any = true;
    pos = *literal_end;
  }
  return out;
}

bool ends_setting_value(char32_t c) {
  return text::is_white_space(c) || c == ')' || c == ',' || c == ';';
}

std::u32string replace_setting_values(std::u32string_view text, const Marks& marks) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '=') {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    std::size_t after_sign = pos + 1;
    while (after_sign < text.size() && (text[after_sign] == '=' || text[after_sign] == '>')) ++after_sign;
    out.append(text.substr(pos, after_sign - pos));
    std::size_t value_start = after_sign;
    while (value_start < text.size() && text[value_start] == ' ') ++value_start;
    std::size_t value_end = value_start;
    while (value_end < text.size() && !ends_setting_value(text[value_end]) && marks.at(text, value_end) == 0) {
      ++value_end;
    }
    if (value_end == value_start || text[value_start] == '[') {
      pos = after_sign;
      continue;
    }
    out.append(text.substr(after_sign, value_start - after_sign));
    out.append(k_value_removed32);
    pos = value_end;
  }
  return out;
}

bool is_ordinal(std::u32string_view token) {
  if (token.size() < 3) return false;
  const std::u32string_view suffix = token.substr(token.size() - 2);
  if (suffix != U"st" && suffix != U"nd" && suffix != U"rd" && suffix != U"th") return false;
  for (const char32_t c : token.substr(0, token.size() - 2)) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// A token a cut to the width left just before the final ellipsis, which was an ordinal before the
// cut ("3rd" cut to "3r…" or "3…").
bool is_cut_ordinal(std::u32string_view token) {
  std::size_t digits = 0;
  while (digits < token.size() && is_ascii_digit(token[digits])) ++digits;
  const std::u32string_view suffix = token.substr(digits);
  return digits > 0 && (suffix.empty() || suffix == U"s" || suffix == U"n" || suffix == U"r" || suffix == U"t");
}

std::u32string replace_numbers(std::u32string_view text, const Marks& marks) {
  const bool cut_to_width = marks.cut_line;
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text[pos];
    const bool starts_here = is_ascii_digit(c) || (c == '-' && pos + 1 < text.size() && is_ascii_digit(text[pos + 1]));
    // A value mark counts as the word characters it replaced, so "5_-1" read again keeps its "-".
    const bool at_boundary = pos == 0 || !(is_word(text[pos - 1]) || text[pos - 1] == '.' ||
                                           text.substr(0, pos).ends_with(k_value_removed32));
    if (!starts_here || !at_boundary) {
      out.push_back(c);
      ++pos;
      continue;
    }
    std::size_t run_end = pos + 1;
    while (run_end < text.size() && (is_ascii_digit(text[run_end]) || text[run_end] == '.')) ++run_end;
    std::size_t number_end = run_end;
    while (text[number_end - 1] == '.') --number_end;
    if (cut_to_width) {
      std::size_t token_end = number_end;
      while (token_end < text.size() && is_word(text[token_end])) ++token_end;
      if (token_end + 1 == text.size() && is_cut_ordinal(text.substr(pos, token_end - pos))) {
        out.append(text.substr(pos, token_end - pos));
        pos = token_end;
        continue;
      }
    }
    if (number_end < text.size() && is_word(text[number_end])) {
      std::size_t token_end = number_end;
      while (token_end < text.size() && is_word(text[token_end])) ++token_end;
      const std::u32string_view token = text.substr(pos, token_end - pos);
      if (is_ordinal(token)) {
        out.append(token);
      } else {
        out.append(k_value_removed32);
      }
      pos = token_end;
      continue;
    }
    out.append(k_value_removed32);
    pos = number_end;
  }
  return out;
}

std::string finish(std::u32string_view text, bool sql_cut, std::size_t max_width) {
  std::u32string kept;
  kept.reserve(text.size() + k_sql_removed32.size() + 1);
  for (const char32_t c : text) {
    if (!is_control(c)) kept.push_back(c);
  }
  std::u32string line(trim_whitespace(kept));
  if (sql_cut) {
    if (!line.empty()) line.push_back(U' ');
    line.append(k_sql_removed32);
  }
  if (line.size() > max_width) {
    if (max_width == 0) return std::string();
    line.resize(max_width - 1);
    line.push_back(U'\u2026');
  }
  return text::encode_utf8(line);
}

std::string redact_line(std::u32string line, bool with_numbers, std::size_t max_width) {
  // A text of exactly the width that ends in the ellipsis may be a line cut here before; each step
  // asks that of the text as it stands.
  const auto marks_of = [max_width](std::u32string_view text) {
    return Marks{.cut_line = text.size() == max_width && text.ends_with(U'\u2026')};
  };
  const bool sql_cut = cut_sql(line, marks_of(line));
  std::u32string text = replace_literals(line);
  text = replace_setting_values(text, marks_of(text));
  if (with_numbers) text = replace_numbers(text, marks_of(text));
  return finish(text, sql_cut, max_width);
}

// The lines of `text`, split at line feeds, each without a carriage return before its feed.
std::u32string_view line_at(std::u32string_view text, std::size_t start, std::size_t& next) {
  std::size_t end = text.find(U'\n', start);
  if (end == std::u32string_view::npos) {
    end = text.size();
    next = text.size() + 1;
  } else {
    next = end + 1;
  }
  std::u32string_view line = text.substr(start, end - start);
  if (end < text.size() && !line.empty() && line.back() == U'\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> value_line(std::string_view text, std::size_t max_width) {
  if (text.empty()) return std::nullopt;
  const std::u32string decoded = text::decode_utf8(text);
  std::size_t next = 0;
  const std::u32string safe = display_safe(line_at(decoded, 0, next));
  const std::u32string_view trimmed = trim_whitespace(safe);
  if (trimmed.empty()) return std::nullopt;
  return redact_line(std::u32string(trimmed), false, max_width);
}

std::optional<std::string> summary_line(std::string_view text, std::size_t max_width) {
  const std::u32string decoded = text::decode_utf8(text);
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t next = 0;
    const std::u32string safe = display_safe(line_at(decoded, start, next));
    const std::u32string_view trimmed = trim_whitespace(safe);
    if (!trimmed.empty()) return redact_line(std::u32string(trimmed), true, max_width);
    start = next;
  }
  return std::nullopt;
}

}  // namespace nuv_core::redact
