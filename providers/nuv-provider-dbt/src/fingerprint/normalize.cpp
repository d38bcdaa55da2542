/*
 * Turns compiled SQL into a canonical token string, and judges whether raw Jinja keeps to a small
 * set of constructs. normalize_sql decodes the text and lets SqlScanner walk it by position,
 * collecting tokens that are then joined by single spaces. jinja_is_pure finds the tags, cuts
 * those that aren't comments into JinjaTokens and hands them to tag_is_pure. Both stop at the
 * first construct they refuse: the SQL side then gives nothing, the Jinja side false.
 */
#include "fingerprint/normalize.hpp"

#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <array>
#include <string>
#include <vector>

namespace nuv_provider_dbt::normalize {

namespace {

// Code points; an invalid UTF-8 sequence is read as U+FFFD, which neither function accepts
// outside quoted text.
using Chars = std::u32string;

std::string encode(const Chars& chars, std::size_t begin, std::size_t end) {
  return nuv_core::text::encode_utf8(std::u32string_view(chars).substr(begin, end - begin));
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_word_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == U'_'; }
bool is_sql_space(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r' || c == U' '; }
bool is_quote(char32_t c) { return c == U'\'' || c == U'"' || c == U'`'; }
// Characters that may not touch a quoted token from outside.
bool is_glue(char32_t c) { return is_word_char(c) || is_quote(c); }
// The dot is left out because operator_run must check the white space around it. Symbols such as
// `&`, `@` or `[` aren't listed, so outside quotes and comments they make step refuse the whole
// text.
bool is_operator_char(char32_t c) {
  switch (c) {
    case U'!': case U'%': case U'*': case U'+': case U'-': case U'/': case U':': case U'<': case U'=': case U'>':
    case U'|': return true;
    default: return false;
  }
}

// Refers to the caller's characters, which must outlive the scanner.
struct SqlScanner {
  const Chars& chars;
  std::vector<std::string> tokens;

  // Gives NUL past the end, which equals none of the characters looked for, so look-ahead needs no
  // bounds check.
  char32_t at(std::size_t index) const { return index < chars.size() ? chars[index] : U'\0'; }
  bool has(std::size_t index) const { return index < chars.size(); }

  // Each step returns the next position, or nothing when the text can't be normalised.
  std::optional<std::size_t> quoted(std::size_t start) {
    const char32_t quote = chars[start];
    // Without this, `r'a'` and `r 'a'` would both become `r 'a'`, though a prefix can change how a
    // literal is read.
    if (start > 0 && is_glue(chars[start - 1])) return std::nullopt;
    // Three quotes open a long literal in some dialects and an escaped quote in others. `''''` is
    // therefore refused too, while `''` passes as an empty literal.
    if (has(start + 2) && chars[start + 1] == quote && chars[start + 2] == quote) return std::nullopt;
    std::size_t pos = start + 1;
    while (true) {
      if (!has(pos)) return std::nullopt;
      // Dialects disagree on whether a backslash escapes the next character, so the end of `'a\'`
      // can't be told.
      if (chars[pos] == U'\\') return std::nullopt;
      if (chars[pos] == quote) {
        // A doubled quote belongs to the literal: `'it''s'` stays one token.
        if (has(pos + 1) && chars[pos + 1] == quote) {
          pos += 2;
          continue;
        }
        break;
      }
      ++pos;
    }
    if (has(pos + 1) && is_glue(chars[pos + 1])) return std::nullopt;
    // Standard SQL joins two literals separated by a line break, and the canonical form would lose
    // that break, so neighbouring quoted tokens are refused.
    if (!tokens.empty() && !tokens.back().empty() &&
        (tokens.back()[0] == '"' || tokens.back()[0] == '\'' || tokens.back()[0] == '`')) {
      return std::nullopt;
    }
    tokens.push_back(encode(chars, start, pos + 1));
    return pos + 1;
  }

  std::optional<std::size_t> line_comment(std::size_t start) {
    // MySQL needs white space after `--`; there `a--1` is arithmetic. A `--` ending the text
    // passes.
    if (has(start + 2) && !is_sql_space(chars[start + 2])) return std::nullopt;
    std::size_t pos = start + 2;
    while (has(pos) && chars[pos] != U'\n' && chars[pos] != U'\r') ++pos;
    return pos;
  }

  std::optional<std::size_t> block_comment(std::size_t start) {
    const std::size_t body_start = start + 2;
    std::size_t close = body_start;
    while (has(close + 1) && !(chars[close] == U'*' && chars[close + 1] == U'/')) ++close;
    if (!has(close + 1)) return std::nullopt;
    if (close > body_start) {
      const char32_t first = chars[body_start];
      const bool allowed = is_sql_space(first) || first == U'*' || first == U'+' || first == U'-' || first == U'=';
      if (!allowed) return std::nullopt;
    }
    for (std::size_t pos = body_start; pos + 1 < close; ++pos) {
      if (chars[pos] == U'/' && chars[pos + 1] == U'*') return std::nullopt;
    }
    if (start > 0 && chars[start - 1] == U'.') return std::nullopt;
    if (has(close + 2) && chars[close + 2] == U'.') return std::nullopt;
    if (close > body_start && chars[body_start] == U'+') tokens.push_back(encode(chars, start, close + 2));
    return close + 2;
  }

  // Reads a name or a number. Numbers also take dots and a signed exponent: in `1.5e-3` the `-`
  // follows `e` and precedes a digit, so all of it is one token, while `a-3` stops at the `-`.
  std::size_t word(std::size_t start) {
    const bool is_number = is_ascii_digit(chars[start]) || chars[start] == U'.';
    std::size_t pos = chars[start] == U'.' ? start + 1 : start;
    while (has(pos)) {
      const char32_t c = chars[pos];
      if (is_word_char(c)) {
        ++pos;
      } else if (is_number && c == U'.') {
        ++pos;
      } else if (is_number && (c == U'+' || c == U'-') && (chars[pos - 1] == U'e' || chars[pos - 1] == U'E') &&
                 has(pos + 1) && is_ascii_digit(chars[pos + 1])) {
        ++pos;
      } else {
        break;
      }
    }
    tokens.push_back(encode(chars, start, pos));
    return pos;
  }

  // Keeps a run of operator characters whole, as splitting it would need the dialect's operators:
  // `a<=b` gives `a <= b`, but `a< =b` gives `a < = b`.
  std::optional<std::size_t> operator_run(std::size_t start) {
    if (chars[start] == U'.') {
      // `a.b` already becomes `a . b`, so accepting white space beside the dot would give two
      // different texts one form.
      if (!has(start + 1) || is_sql_space(chars[start + 1]) || (start > 0 && is_sql_space(chars[start - 1]))) {
        return std::nullopt;
      }
    }
    std::size_t pos = start + 1;
    while (has(pos)) {
      const char32_t c = chars[pos];
      if (!is_operator_char(c) && c != U'.') break;
      if (c == U'-' && at(pos + 1) == U'-') break;
      if (c == U'/' && (at(pos + 1) == U'/' || at(pos + 1) == U'*')) break;
      if (c == U'.' && (!has(pos + 1) || is_sql_space(chars[pos + 1]))) return std::nullopt;
      ++pos;
    }
    tokens.push_back(encode(chars, start, pos));
    return pos;
  }

  // The order matters: comment openers come before operators, which share `-` and `/`, and `.5`
  // comes before the plain dot. An accepted step moves at least one character on, so the loop in
  // normalize_sql ends.
  std::optional<std::size_t> step(std::size_t pos) {
    const char32_t c = chars[pos];
    if (is_sql_space(c)) return pos + 1;
    if (c == U'(' || c == U')' || c == U',' || c == U';') {
      tokens.push_back(std::string(1, static_cast<char>(c)));
      return pos + 1;
    }
    if (is_quote(c)) return quoted(pos);
    if (c == U'-' && at(pos + 1) == U'-') return line_comment(pos);
    if (c == U'/' && at(pos + 1) == U'*') return block_comment(pos);
    // `//` starts a comment in some dialects and divides in others.
    if (c == U'/' && at(pos + 1) == U'/') return std::nullopt;
    if (is_word_char(c) || (c == U'.' && is_ascii_digit(at(pos + 1)))) return word(pos);
    if (is_operator_char(c) || c == U'.') return operator_run(pos);
    return std::nullopt;
  }
};

enum class JinjaKind { Name, Literal, Punct };

struct JinjaToken {
  JinjaKind kind;
  std::string text;  // the name, or the punctuation character; empty for literals
  bool after_dot = false;
};

// Names a `set` or `for` may not rebind. A newly permitted function belongs here and in
// k_allowed_calls, or a template could redefine it and still pass.
constexpr std::array<std::string_view, 6> k_builtins = {"ref", "var", "source", "config", "env_var", "is_incremental"};
// `raw` isn't here, so a template whose braces are plain text is refused rather than misread.
constexpr std::array<std::string_view, 8> k_statements = {"if", "elif", "else", "endif", "for", "endfor", "set", "endset"};
// The operators and keywords are listed because a parenthesis after them only groups, as in `not
// (a or b)`.
constexpr std::array<std::string_view, 14> k_allowed_calls = {"ref", "var", "source", "config", "env_var",
                                                              "is_incremental", "and", "or", "not", "in",
                                                              "is", "if", "elif", "else"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

bool is_punct(const JinjaToken& token, char32_t c) {
  return token.kind == JinjaKind::Punct && token.text.size() == 1 && static_cast<char32_t>(token.text[0]) == c;
}

bool tag_is_pure(const std::vector<JinjaToken>& tokens, bool is_statement) {
  if (is_statement) {
    if (tokens.empty() || tokens[0].kind != JinjaKind::Name || !contains(k_statements, tokens[0].text)) return false;
  }
  // Looks at the targets, up to `=` or `in`: after `{% set ref = x %}` a later `ref(...)` would no
  // longer be the built-in.
  if (!tokens.empty() && tokens[0].kind == JinjaKind::Name && (tokens[0].text == "set" || tokens[0].text == "for")) {
    for (std::size_t index = 1; index < tokens.size(); ++index) {
      const JinjaToken& token = tokens[index];
      if (is_punct(token, U'=') || (token.kind == JinjaKind::Name && token.text == "in")) break;
      if (token.kind == JinjaKind::Name && contains(k_builtins, token.text)) return false;
    }
  }
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const JinjaToken& token = tokens[index];
    if (token.kind == JinjaKind::Name && token.text == "adapter") return false;
    // What precedes `(` decides whether it is a call. `config.get(` fails as a method and `f()(`
    // as a call on a result, while `= (` merely groups.
    if (!is_punct(token, U'(') || index == 0) continue;
    const JinjaToken& callee = tokens[index - 1];
    switch (callee.kind) {
      case JinjaKind::Name:
        if (callee.after_dot || !contains(k_allowed_calls, callee.text)) return false;
        break;
      case JinjaKind::Literal: return false;
      case JinjaKind::Punct:
        if (is_punct(callee, U')') || is_punct(callee, U']')) return false;
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_sql(std::string_view sql) {
  const Chars chars = nuv_core::text::decode_utf8(sql);
  // Refuses a lone carriage return, even inside quotes. line_comment ends at either line-break
  // character, so `-- a\rb` would otherwise yield the token `b`.
  for (std::size_t pos = 0; pos < chars.size(); ++pos) {
    if (chars[pos] == U'\r' && (pos + 1 >= chars.size() || chars[pos + 1] != U'\n')) return std::nullopt;
  }
  SqlScanner scanner{chars, {}};
  std::size_t pos = 0;
  while (pos < chars.size()) {
    const std::optional<std::size_t> next = scanner.step(pos);
    if (!next) return std::nullopt;
    pos = *next;
  }
  // For example, `select a, -- x` followed by `'b' from t` on the next line gives `select a , 'b'
  // from t`. Letter case is kept.
  std::string joined;
  for (const std::string& token : scanner.tokens) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(token);
  }
  return joined;
}

bool jinja_is_pure(std::string_view raw_code) {
  const Chars chars = nuv_core::text::decode_utf8(raw_code);
  const std::size_t size = chars.size();
  std::size_t pos = 0;
  std::vector<JinjaToken> tokens;
  while (pos < size) {
    if (chars[pos] != U'{' || pos + 1 >= size || (chars[pos + 1] != U'#' && chars[pos + 1] != U'{' && chars[pos + 1] != U'%')) {
      ++pos;
      continue;
    }
    const char32_t opener = chars[pos + 1];
    const std::size_t body = pos + 2;
    if (body >= size) return false;
    if (opener == U'#') {
      std::size_t close = body;
      while (close + 1 < size && !(chars[close] == U'#' && chars[close + 1] == U'}')) ++close;
      if (close + 1 >= size) return false;
      pos = close + 2;
      continue;
    }
    const char32_t closer = opener == U'{' ? U'}' : U'%';
    tokens.clear();
    std::size_t cursor = body;
    bool closed = false;
    while (cursor < size) {
      const char32_t c = chars[cursor];
      // Quoted strings are consumed whole further down, so a `}}` inside one doesn't end the tag.
      if (c == closer && cursor + 1 < size && chars[cursor + 1] == U'}') {
        closed = true;
        cursor += 2;
        break;
      }
      if (nuv_core::text::is_white_space(c)) {
        ++cursor;
        continue;
      }
      if (c == U'\'' || c == U'"') {
        std::size_t end = cursor + 1;
        while (end < size && chars[end] != c) end += chars[end] == U'\\' ? 2 : 1;
        if (end >= size) return false;
        tokens.push_back({JinjaKind::Literal, {}, false});
        cursor = end + 1;
        continue;
      }
      // Drops the white-space control marks of `{%-` and `-%}`; otherwise `-` would be the first
      // token and tag_is_pure would refuse the statement.
      if ((c == U'+' || c == U'-') && (cursor == body || (cursor + 1 < size && chars[cursor + 1] == closer))) {
        ++cursor;
        continue;
      }
      if (is_word_char(c)) {
        std::size_t end = cursor;
        while (end < size && is_word_char(chars[end])) ++end;
        // White space is already skipped, so `x . ref` counts as a member just like `x.ref`.
        const bool after_dot = !tokens.empty() && is_punct(tokens.back(), U'.');
        tokens.push_back({JinjaKind::Name, encode(chars, cursor, end), after_dot});
        cursor = end;
        continue;
      }
      tokens.push_back({JinjaKind::Punct, encode(chars, cursor, cursor + 1), false});
      ++cursor;
    }
    if (!closed) return false;
    if (!tag_is_pure(tokens, opener == U'%')) return false;
    pos = cursor;
  }
  return true;
}

}  // namespace nuv_provider_dbt::normalize
