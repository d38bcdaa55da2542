#include "redact/sql.hpp"

#include "redact/chars.hpp"

#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nuv_core::redact {

namespace {

// Statement starts, tried in this order at every candidate position. Tokens are separated by
// one space; `*` stands for a name and `*(` for a name directly followed by `(`.
constexpr std::array<std::string_view, 75> k_patterns = {
    "select",
    "insert",
    "upsert",
    "truncate",
    "grant",
    "revoke",
    "unload",
    "where",
    "having",
    "cast(",
    "values(",
    "values (",
    "merge into",
    "group by",
    "order by",
    "partition by",
    "with recursive",
    "with * as",
    "update * set",
    "delete from",
    "replace into",
    "replace table",
    "rename table",
    "rename column",
    "copy into",
    "copy * from",
    "call *(",
    "execute immediate",
    "declare *",
    "begin transaction",
    "left join",
    "right join",
    "inner join",
    "outer join",
    "cross join",
    "full join",
    "join * on",
    "create or replace",
    "create * table",
    "create table",
    "create view",
    "create schema",
    "create database",
    "create index",
    "create function",
    "create procedure",
    "create stage",
    "create sequence",
    "create user",
    "create role",
    "create temp",
    "create temporary",
    "create transient",
    "create materialized",
    "create external",
    "create if",
    "alter table",
    "alter view",
    "alter schema",
    "alter database",
    "alter user",
    "alter role",
    "alter session",
    "alter system",
    "drop table",
    "drop view",
    "drop schema",
    "drop database",
    "drop index",
    "drop function",
    "drop user",
    "drop role",
    "drop if",
    "set session",
    "set role",
};

bool is_ident_char(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
}

bool is_name_char(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '`' || c == '"' || c == '$' || c == '.' || c == '[' ||
         c == ']' || c == '_';
}

char32_t ascii_lower(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Matches one token at `pos`; the position after it, or none.
std::optional<std::size_t> match_token(std::u32string_view text, std::size_t pos, std::string_view token,
                                       const Marks& marks) {
  if (token == "*" || token == "*(") {
    if (marks.at(text, pos) > 0) return std::nullopt;  // a mark stands for a value, never for a name
    std::size_t end = pos;
    while (end < text.size() && is_name_char(text[end]) && marks.at(text, end) == 0) ++end;
    if (end == pos) return std::nullopt;
    if (token == "*") return end;
    if (end < text.size() && text[end] == '(') return end + 1;
    return std::nullopt;
  }
  if (text.size() - pos < token.size()) return std::nullopt;
  for (std::size_t index = 0; index < token.size(); ++index) {
    if (ascii_lower(text[pos + index]) != static_cast<char32_t>(token[index])) return std::nullopt;
  }
  const std::size_t end = pos + token.size();
  if (!token.ends_with('(') && end < text.size() && is_ident_char(text[end])) return std::nullopt;
  return end;
}

// Matches a whole pattern starting at `start`; the position after the match, or none.
std::optional<std::size_t> match_pattern(std::u32string_view text, std::size_t start, std::string_view pattern,
                                         const Marks& marks) {
  std::size_t pos = start;
  bool first = true;
  std::string_view last_token;
  while (!pattern.empty()) {
    const std::size_t space = pattern.find(' ');
    const std::string_view token = pattern.substr(0, space);
    pattern = space == std::string_view::npos ? std::string_view() : pattern.substr(space + 1);
    if (!first) {
      std::size_t after_space = pos;
      while (after_space < text.size() && is_ascii_whitespace(text[after_space])) ++after_space;
      if (after_space == pos && !token.starts_with('(')) return std::nullopt;
      pos = after_space;
    }
    const std::optional<std::size_t> end = match_token(text, pos, token, marks);
    if (!end) return std::nullopt;
    pos = *end;
    first = false;
    last_token = token;
  }
  if (!last_token.ends_with('(') && pos < text.size()) {
    const char32_t next = text[pos];
    if (!is_ascii_whitespace(next) && next != '(' && next != ';') return std::nullopt;
  }
  return pos;
}

// Marks count as trivial too: a number that followed the keyword became one.
bool only_trivial_rest(std::u32string_view rest, const Marks& marks) {
  for (std::size_t pos = 0; pos < rest.size();) {
    if (const std::size_t mark = marks.at(rest, pos)) {
      pos += mark;
      continue;
    }
    const char32_t c = rest[pos];
    if (!is_ascii_digit(c) && !is_ascii_whitespace(c) && c != ';') return false;
    ++pos;
  }
  return true;
}

// A keyword that ends the kept text, before the mark of a cut, was judged when the line was first
// redacted: what followed it then (a no-break space, say) was trimmed when the mark was added.
bool before_closing_mark(std::u32string_view text, std::size_t end, const Marks& marks) {
  std::size_t next = end;
  while (next < text.size() && is_ascii_whitespace(text[next])) ++next;
  return next > end && marks.closes(text, next);
}

// The patterns by their first letter, each letter's in the order of `k_patterns`.
struct PatternsByLetter {
  std::array<std::array<std::uint8_t, k_patterns.size()>, 26> indexes{};
  std::array<std::uint8_t, 26> counts{};

  constexpr PatternsByLetter() {
    for (std::size_t index = 0; index < k_patterns.size(); ++index) {
      const auto letter = static_cast<std::size_t>(k_patterns[index][0] - 'a');
      indexes[letter][counts[letter]++] = static_cast<std::uint8_t>(index);
    }
  }
};

constexpr PatternsByLetter k_patterns_by_letter;

constexpr bool starts_with_a_word(std::string_view pattern) {
  return pattern.size() >= 3 && pattern[0] >= 'a' && pattern[0] <= 'z' && pattern[1] >= 'a' && pattern[1] <= 'z';
}
static_assert(std::all_of(k_patterns.begin(), k_patterns.end(), starts_with_a_word));

}  // namespace

bool cut_sql(std::u32string& text, const Marks& marks) {
  const std::u32string_view view = text;
  for (std::size_t start = 0; start < view.size(); ++start) {
    if (!is_ascii_letter(view[start])) continue;
    if (start > 0 && is_ident_char(view[start - 1])) continue;
    const auto letter = static_cast<std::size_t>(ascii_lower(view[start]) - 'a');
    for (std::size_t nth = 0; nth < k_patterns_by_letter.counts[letter]; ++nth) {
      const std::string_view pattern = k_patterns[k_patterns_by_letter.indexes[letter][nth]];
      // Every pattern starts with a word of at least three letters: its second letter decides most
      // tries before the whole pattern is matched.
      if (start + 1 >= view.size() || ascii_lower(view[start + 1]) != static_cast<char32_t>(pattern[1])) continue;
      const std::optional<std::size_t> end = match_pattern(view, start, pattern, marks);
      if (!end || before_closing_mark(view, *end, marks)) continue;
      if (start > 0) {
        std::size_t keep = start;
        while (keep > 0 && text::is_white_space(view[keep - 1])) --keep;
        text.resize(keep);
        return true;
      }
      if (!only_trivial_rest(view.substr(*end), marks)) {
        text.clear();
        return true;
      }
    }
  }
  return false;
}

}  // namespace nuv_core::redact
