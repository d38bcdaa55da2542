#include <nuv_core/redact/line.hpp>

#include "redact/chars.hpp"

#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>
#include "redact/sql.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_core::redact {

namespace {

constexpr std::u32string_view k_value_removed32 = U"[value removed]";
constexpr std::u32string_view k_sql_removed32 = U"[SQL removed]";
constexpr char32_t k_esc = 0x1B;
constexpr char32_t k_bel = 0x07;

// Escape sequences become one space each and other control characters one space, so that
// nothing in the line can move the cursor, recolour the terminal or start a new line. In place:
// every step writes one code point and reads at least one.
void make_display_safe(std::u32string& line) {
  std::size_t out = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const char32_t c = line[pos];
    if (c != k_esc) {
      line[out++] = is_control(c) ? U' ' : c;
      ++pos;
      continue;
    }
    line[out++] = U' ';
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
  line.resize(out);
}

void trim_in_place(std::u32string& text) {
  const std::u32string_view kept = trim_whitespace(text);
  const auto begin = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(begin + kept.size());
  text.erase(0, begin);
}

// The width of a text whose value marks are code points: each counts as the mark's length.
std::size_t width_of(std::u32string_view text) {
  return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), k_value_point)) *
                           (k_value_point_width - 1);
}

// The value marks already in the text (it may be redacted text read again) become code points too.
void mark_values(std::u32string& text) {
  std::size_t found = text.find(k_value_removed32);
  if (found == std::u32string::npos) return;
  std::size_t out = found;
  std::size_t pos = found;
  while (pos < text.size()) {
    if (found == pos) {
      text[out++] = k_value_point;
      pos += k_value_removed32.size();
      found = text.find(k_value_removed32, pos);
      continue;
    }
    text[out++] = text[pos++];
  }
  text.resize(out);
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

// The steps below rewrite the text in place: each writes at most as much as it has read, and reads
// the code point before its position from `previous`, since that one may already be overwritten.
void replace_literals(std::u32string& text) {
  bool replaced_any = false;
  std::size_t cut = 0;
  std::size_t out = 0;
  std::size_t pos = 0;
  char32_t previous = 0;
  while (pos < text.size()) {
    const char32_t c = text[pos];
    // After a value mark, `'` is an apostrophe too: the mark took the place of the number it
    // followed ("5's" became "[value removed]'s").
    const bool is_apostrophe = c == '\'' && pos > 0 && (is_word(previous) || previous == k_value_point);
    const bool is_quote = c == '"' || c == '`' || (c == '\'' && !is_apostrophe);
    std::optional<std::size_t> literal_end;
    std::size_t tag_length = 0;
    if (is_quote) {
      literal_end = close_quote(text, pos);
    } else if (c == '$' && (tag_length = dollar_tag_length(text, pos)) > 0) {
      const std::u32string_view view = text;
      const std::size_t close = view.find(view.substr(pos, tag_length), pos + tag_length);
      if (close != std::u32string_view::npos) literal_end = close + tag_length;
    } else {
      text[out++] = c;
      previous = c;
      ++pos;
      continue;
    }
    if (!replaced_any) cut = pos;
    if (!literal_end) {
      // Once one literal cannot be told apart from the rest of the line, nothing after the
      // first literal is safe to show. Up to the first literal the text is as it was read.
      text.resize(cut);
      text.push_back(k_value_point);
      return;
    }
    previous = text[*literal_end - 1];
    text[out++] = k_value_point;
    replaced_any = true;
    pos = *literal_end;
  }
  text.resize(out);
}

bool ends_setting_value(char32_t c) {
  return text::is_white_space(c) || c == ')' || c == ',' || c == ';';
}

// Copies `count` code points from `from` down to `out` (never above `from`).
void move_down(std::u32string& text, std::size_t& out, std::size_t from, std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) text[out++] = text[from + index];
}

void replace_setting_values(std::u32string& text, const Marks& marks) {
  const std::u32string_view view = text;
  std::size_t out = 0;
  std::size_t pos = 0;
  while (pos < view.size()) {
    if (view[pos] != '=') {
      text[out++] = view[pos++];
      continue;
    }
    std::size_t after_sign = pos + 1;
    while (after_sign < view.size() && (view[after_sign] == '=' || view[after_sign] == '>')) ++after_sign;
    move_down(text, out, pos, after_sign - pos);
    std::size_t value_start = after_sign;
    while (value_start < view.size() && view[value_start] == ' ') ++value_start;
    std::size_t value_end = value_start;
    while (value_end < view.size() && !ends_setting_value(view[value_end]) && marks.at(view, value_end) == 0) {
      ++value_end;
    }
    if (value_end == value_start || view[value_start] == '[') {
      pos = after_sign;
      continue;
    }
    move_down(text, out, after_sign, value_start - after_sign);
    text[out++] = k_value_point;
    pos = value_end;
  }
  text.resize(out);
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

void replace_numbers(std::u32string& text, const Marks& marks) {
  const bool cut_to_width = marks.cut_line;
  const std::u32string_view view = text;
  std::size_t out = 0;
  std::size_t pos = 0;
  char32_t previous = 0;
  while (pos < view.size()) {
    const char32_t c = view[pos];
    const bool starts_here = is_ascii_digit(c) || (c == '-' && pos + 1 < view.size() && is_ascii_digit(view[pos + 1]));
    // A value mark counts as the word characters it replaced, so "5_-1" read again keeps its "-".
    const bool at_boundary = pos == 0 || !(is_word(previous) || previous == '.' || previous == k_value_point);
    if (!starts_here || !at_boundary) {
      text[out++] = c;
      previous = c;
      ++pos;
      continue;
    }
    std::size_t run_end = pos + 1;
    while (run_end < view.size() && (is_ascii_digit(view[run_end]) || view[run_end] == '.')) ++run_end;
    std::size_t number_end = run_end;
    while (view[number_end - 1] == '.') --number_end;
    // A cut line ends in the ellipsis, never in a mark, so its last code point is one wide.
    if (cut_to_width) {
      std::size_t token_end = number_end;
      while (token_end < view.size() && is_word(view[token_end])) ++token_end;
      if (token_end + 1 == view.size() && is_cut_ordinal(view.substr(pos, token_end - pos))) {
        previous = view[token_end - 1];
        move_down(text, out, pos, token_end - pos);
        pos = token_end;
        continue;
      }
    }
    if (number_end < view.size() && is_word(view[number_end])) {
      std::size_t token_end = number_end;
      while (token_end < view.size() && is_word(view[token_end])) ++token_end;
      previous = view[token_end - 1];
      if (is_ordinal(view.substr(pos, token_end - pos))) {
        move_down(text, out, pos, token_end - pos);
      } else {
        text[out++] = k_value_point;
      }
      pos = token_end;
      continue;
    }
    previous = view[number_end - 1];
    text[out++] = k_value_point;
    pos = number_end;
  }
  text.resize(out);
}

// The text with its value marks written out, cut to `width` code points.
std::u32string expanded(std::u32string_view text, std::size_t width) {
  std::u32string out;
  out.reserve(std::min(width, width_of(text)));
  for (const char32_t c : text) {
    if (out.size() >= width) break;
    if (c == k_value_point) {
      out.append(k_value_removed32.substr(0, std::min(k_value_removed32.size(), width - out.size())));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string finish(std::u32string& text, bool sql_cut, std::size_t max_width) {
  std::erase_if(text, is_control);
  trim_in_place(text);
  const std::size_t text_width = width_of(text);
  const std::size_t width = text_width + (sql_cut ? (text.empty() ? 0 : 1) + k_sql_removed32.size() : 0);
  const bool too_wide = width > max_width;
  if (too_wide && max_width == 0) return std::string();
  std::u32string line = expanded(text, too_wide ? max_width - 1 : width);
  if (sql_cut && line.size() == text_width) {
    if (!text.empty()) line.push_back(U' ');
    line.append(k_sql_removed32);
  }
  if (too_wide) {
    line.resize(max_width - 1);
    line.push_back(U'\u2026');
  }
  return text::encode_utf8(line);
}

std::string redact_line(std::u32string text, bool with_numbers, std::size_t max_width) {
  // A text of exactly the width that ends in the ellipsis may be a line cut here before; each step
  // asks that of the text as it stands.
  const auto marks_of = [max_width](std::u32string_view text) {
    return Marks{.cut_line = text.ends_with(U'\u2026') && width_of(text) == max_width};
  };
  const bool sql_cut = cut_sql(text, marks_of(text));
  mark_values(text);
  replace_literals(text);
  replace_setting_values(text, marks_of(text));
  if (with_numbers) replace_numbers(text, marks_of(text));
  return finish(text, sql_cut, max_width);
}

// The line of `text` that starts at `start`, up to the next line feed, decoded and without a
// carriage return before its feed; `next` is where the line after it starts (past the end after
// the last one). A line feed byte never belongs to a longer UTF-8 sequence, so lines decoded one at
// a time are the lines of the decoded text.
std::u32string line_at(std::string_view text, std::size_t start, std::size_t& next) {
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) {
    end = text.size();
    next = text.size() + 1;
  } else {
    next = end + 1;
  }
  std::string_view line = text.substr(start, end - start);
  if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return text::decode_utf8(line);
}

// The line made display-safe and trimmed, in place.
std::u32string& made_safe(std::u32string& line) {
  make_display_safe(line);
  trim_in_place(line);
  return line;
}

// Whether a text of printable ASCII has no statement start for `cut_sql` to cut at. The answer
// depends on the text alone, so each thread remembers the last few texts found without one: the
// texts of a run repeat (thread names, adapter keys and codes), and a remembered text is answered
// by comparing it, not by looking for statements again.
bool without_statement_start(std::string_view text) {
  constexpr std::size_t k_remembered = 8;
  thread_local std::array<std::string, k_remembered> remembered;
  thread_local std::size_t next_place = 0;
  thread_local std::u32string widened;
  if (std::find(remembered.begin(), remembered.end(), text) != remembered.end()) return true;
  widened.assign(text.begin(), text.end());
  if (cut_sql(widened, Marks{})) return false;
  remembered[next_place].assign(text);
  next_place = (next_place + 1) % k_remembered;
  return true;
}

// The bytes a text that stays as it is is made of: printable ASCII but quotes, dollar signs,
// equals signs and opening brackets, and without the digits where numbers are replaced.
constexpr std::array<bool, 256> kept_bytes(bool digits) {
  std::array<bool, 256> kept{};
  for (std::size_t byte = 0x20; byte <= 0x7E; ++byte) {
    const char c = static_cast<char>(byte);
    kept[byte] = c != '\'' && c != '"' && c != '`' && c != '$' && c != '=' && c != '[' && (digits || c < '0' || c > '9');
  }
  return kept;
}
constexpr std::array<bool, 256> k_kept_bytes = kept_bytes(true);
constexpr std::array<bool, 256> k_kept_without_digits = kept_bytes(false);

// Whether redaction leaves `text` as it is: a line of printable ASCII without quotes, dollar
// signs, equals signs or brackets (nothing a literal, a setting or a mark starts with), without
// digits when numbers are replaced, without white space at either end, no wider than the width
// and without a statement start. Most texts of a run (thread names, adapter codes, ids) are such,
// and this answers for them without decoding them.
bool stays_as_it_is(std::string_view text, bool with_numbers, std::size_t max_width) {
  if (text.empty() || text.size() > max_width || text.front() == ' ' || text.back() == ' ') return false;
  const std::array<bool, 256>& kept = with_numbers ? k_kept_without_digits : k_kept_bytes;
  for (const char c : text) {
    if (!kept[static_cast<unsigned char>(c)]) return false;
  }
  return without_statement_start(text);
}

// Each line is decoded on its own and then redacted in place, so that the work on a long text
// takes memory in proportion to its longest line, never a copy per step. These two are the
// redaction of a text that doesn't stay as it is.
std::optional<std::string> redacted_value_line(std::string_view text, std::size_t max_width) {
  if (text.empty()) return std::nullopt;
  std::size_t next = 0;
  std::u32string line = line_at(text, 0, next);
  if (made_safe(line).empty()) return std::nullopt;
  return redact_line(std::move(line), false, max_width);
}

std::optional<std::string> redacted_summary_line(std::string_view text, std::size_t max_width) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t next = 0;
    std::u32string line = line_at(text, start, next);
    if (!made_safe(line).empty()) return redact_line(std::move(line), true, max_width);
    start = next;
  }
  return std::nullopt;
}

// The text replaced by its redaction when that isn't the text itself; false (the text emptied)
// when nothing is left.
bool redact_in_place(std::string& text, std::optional<std::string> redacted) {
  if (!redacted) {
    text.clear();
    return false;
  }
  text = std::move(*redacted);
  return true;
}

}  // namespace

std::optional<std::string> value_line(std::string_view text, std::size_t max_width) {
  if (stays_as_it_is(text, false, max_width)) return std::string(text);
  return redacted_value_line(text, max_width);
}

std::optional<std::string> summary_line(std::string_view text, std::size_t max_width) {
  if (stays_as_it_is(text, true, max_width)) return std::string(text);
  return redacted_summary_line(text, max_width);
}

bool to_value_line(std::string& text, std::size_t max_width) {
  return stays_as_it_is(text, false, max_width) || redact_in_place(text, redacted_value_line(text, max_width));
}

bool to_summary_line(std::string& text, std::size_t max_width) {
  return stays_as_it_is(text, true, max_width) || redact_in_place(text, redacted_summary_line(text, max_width));
}

}  // namespace nuv_core::redact
