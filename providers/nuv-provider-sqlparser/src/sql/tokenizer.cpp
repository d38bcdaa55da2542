/*
 * Cuts SQL text into tokens in one forward pass, with the dialect's switches deciding what counts
 * as a comment, string, identifier or operator. The run loop drops blanks and comments, noting
 * only that they were there, and lets scan choose a token kind from the next few bytes and move
 * pos_ past it; the token's text is whatever lies between. A helper that fails records message and
 * offset and returns false, which its callers pass straight up. tokenize goes to the end in one
 * call, while TokenStream keeps its scanner and resumes it from the same pos_ for each batch.
 */
#include "sql/tokenizer.hpp"

#include <nuv_core/text/utf8.hpp>

#include <array>
#include <span>

namespace nuv_provider_sqlparser::sql {

namespace {

// Every byte from 0x80 up counts as part of a word, so names in any script are words; whether the
// bytes form valid UTF-8 is checked later, in scan.
bool is_word_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
// A dollar sign may continue a word but not start one: a$1 is one word, while $1 is a placeholder.
bool is_word_char(unsigned char c) { return is_word_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Longest first, so the first match is the longest operator.
constexpr std::array<std::string_view, 41> k_symbols{
    "!~~*", "->>", "#>>", "<=>", "!~*", "!~~", "~~*", "||/", "::", ":=", "=>", "->", "#>", "#-", "@>", "<@", "<=", ">=", "<>", "!=", "==",
    "||", "|>", "&&", "<<", ">>", "!~", "~*", "~~", "**", "//", "?|", "?&", "@@", "|/", "-|-", "^@", "&<", "&>", "<^", ">^"};

}  // namespace

// Scans into a vector (the whole text at once) or into the pages of a stream.
template <typename Out>
class ScannerInto {
 public:
  // The text, settings, output and failure are held by view or reference, so all of them must
  // outlive the scanner.
  ScannerInto(std::string_view text, const DialectSettings& dialect, Arena& arena, Out& out, TokenizeFailure& failure)
      : text_(text), dialect_(dialect), arena_(arena), out_(out), failure_(failure) {}

  // Scans until `out` holds at least `until` tokens or the text ends (then the End token is
  // added); false on the first byte that starts no valid token.
  bool run(std::size_t until = static_cast<std::size_t>(-1)) {
    bool& space = space_;
    // The limit is tested between tokens, so a token is never cut in two; blanks after the last
    // token of a batch wait for the next call.
    while (pos_ < text_.size() && out_.size() < until) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (is_space(c)) {
        ++pos_;
        space = true;
        continue;
      }
      if (c == 0) return fail("unexpected NUL byte", pos_);
      if (c == '-' && peek(1) == '-') {
        skip_line();
        space = true;
        continue;
      }
      // This test comes before any operator is tried, so with hash_comments on, #> starts a
      // comment, and with slash_comments on, // is no operator.
      if ((c == '#' && dialect_.hash_comments) || (c == '/' && peek(1) == '/' && dialect_.slash_comments)) {
        skip_line();
        space = true;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        if (!skip_block_comment()) return false;
        space = true;
        continue;
      }
      const std::size_t start = pos_;
      Token token;
      token.space_before = space;
      // Reset before scanning, so the mark belongs to this token alone: in "a b(" it is set for b
      // and not for the parenthesis.
      space = false;
      if (!scan(token)) return false;
      token.offset = static_cast<std::uint32_t>(start);
      // Taken from the saved start, so a string keeps its prefix and its quotes in the token text.
      token.text = text_.substr(start, pos_ - start);
      out_.push_back(token);
    }
    // Text left over means the limit stopped the loop, so no End token is due yet; ended_ keeps a
    // further call from adding a second one.
    if (pos_ < text_.size() || ended_) return true;
    ended_ = true;
    Token end;
    end.type = TokenType::End;
    end.offset = static_cast<std::uint32_t>(text_.size());
    end.space_before = true;
    out_.push_back(end);
    return true;
  }

 private:
  [[nodiscard]] char peek(std::size_t ahead) const {
    // Past the end this gives a NUL, which equals none of the characters that callers compare
    // with, so lookahead needs no bounds check of its own.
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  // Returns false in all cases, so a caller can record the failure and leave in one statement.
  bool fail(std::string message, std::size_t offset) {
    failure_.message = std::move(message);
    failure_.offset = static_cast<std::uint32_t>(offset);
    return false;
  }

  // Stops on the newline without consuming it; the main loop then skips it as white space. A lone
  // carriage return does not end the comment.
  void skip_line() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }

  bool skip_block_comment() {
    const std::size_t start = pos_;
    pos_ += 2;
    int depth = 1;
    while (pos_ < text_.size()) {
      if (text_[pos_] == '*' && peek(1) == '/') {
        pos_ += 2;
        if (--depth == 0) return true;
        continue;
      }
      if (dialect_.nested_comments && text_[pos_] == '/' && peek(1) == '*') {
        pos_ += 2;
        ++depth;
        continue;
      }
      ++pos_;
    }
    return fail("Unterminated multi-line comment", start);
  }

  // A valid UTF-8 sequence or a failure; advances past it.
  bool step_character() {
    const std::size_t length = nuv_core::text::valid_sequence_length(text_.substr(pos_));
    // A zero length has to end the scan, since adding it would leave pos_ in place and the calling
    // loops would never finish.
    if (length == 0) return fail("invalid UTF-8 in the SQL text", pos_);
    pos_ += length;
    return true;
  }

  bool scan(Token& token) {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    const char next = peek(1);
    // String prefixes: E'..', N'..', X'..', B'..', R'..', and the BigQuery pairs rb, br.
    if ((c == 'e' || c == 'E') && next == '\'' && dialect_.escape_strings) {
      ++pos_;
      return scan_quoted_string(token, '\'', true);
    }
    if ((c == 'n' || c == 'N' || c == 'x' || c == 'X' || c == 'b' || c == 'B') && next == '\'') {
      ++pos_;
      return scan_quoted_string(token, '\'', dialect_.backslash_escapes);
    }
    if (dialect_.raw_strings) {
      std::size_t prefix = 0;
      // Setting bit 0x20 turns R (0x52) into r (0x72). No other bytes map to r, and the same holds
      // for b, so the comparisons below are exact although this is no general lower-casing.
      const auto lower = [](char ch) { return static_cast<char>(ch | 0x20); };
      if (lower(static_cast<char>(c)) == 'r' && (next == '\'' || next == '"')) prefix = 1;
      else if ((lower(static_cast<char>(c)) == 'r' && lower(next) == 'b') || (lower(static_cast<char>(c)) == 'b' && lower(next) == 'r')) {
        if (peek(2) == '\'' || peek(2) == '"') prefix = 2;
      } else if (lower(static_cast<char>(c)) == 'b' && next == '"' && dialect_.double_quote_string) {
        prefix = 1;
        pos_ += 1;
        return scan_quoted_string(token, '"', dialect_.backslash_escapes);
      }
      // After the prefix pos_ is on the quote, which may be single or double. Backslashes are
      // plain characters here, so r'\' is a complete string.
      if (prefix > 0) {
        pos_ += prefix;
        return scan_quoted_string(token, text_[pos_], false);
      }
    }
    if (is_word_start(c)) {
      while (pos_ < text_.size()) {
        const unsigned char ch = static_cast<unsigned char>(text_[pos_]);
        // Non-ASCII characters are stepped over whole, so a malformed sequence inside a name fails
        // here.
        if (ch >= 0x80) {
          if (!step_character()) return false;
        } else if (is_word_char(ch)) {
          ++pos_;
        } else {
          break;
        }
      }
      token.type = TokenType::Word;
      return true;
    }
    // A dot starts a number only when a digit follows, so .5 is a number while the dot in a.b
    // stays a symbol.
    if (is_digit(c) || (c == '.' && is_digit(static_cast<unsigned char>(next)))) return scan_number(token);
    if (c == '\'') return scan_quoted_string(token, '\'', dialect_.backslash_escapes);
    if (c == '"') {
      if (dialect_.double_quote_string) return scan_quoted_string(token, '"', dialect_.backslash_escapes);
      return scan_quoted_identifier(token, '"', '"');
    }
    if (c == '`' && dialect_.backtick_identifier) return scan_quoted_identifier(token, '`', '`');
    if (c == '$') {
      if (is_digit(static_cast<unsigned char>(next))) {
        ++pos_;
        while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        token.type = TokenType::Placeholder;
        return true;
      }
      // Dollar strings are tried before named placeholders: $ab$ opens a string with a tag of
      // length 3 - 0 + 1 = 4 when it stands at offset 0, whereas $ab without a second dollar sign
      // falls through to a placeholder.
      if (dialect_.dollar_quoting) {
        if (next == '$') return scan_dollar_string(token, 2);
        if (!dialect_.dollar_quoting_untagged && is_word_start(static_cast<unsigned char>(next))) {
          std::size_t end = pos_ + 1;
          while (end < text_.size() && is_word_char(static_cast<unsigned char>(text_[end])) && text_[end] != '$') ++end;
          if (end < text_.size() && text_[end] == '$') return scan_dollar_string(token, end - pos_ + 1);
        }
      }
      if (is_word_start(static_cast<unsigned char>(next))) {
        ++pos_;
        while (pos_ < text_.size() && is_word_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        token.type = TokenType::Placeholder;
        return true;
      }
    }
    if (c == '@' && dialect_.at_variables && (is_word_start(static_cast<unsigned char>(next)) || next == '@')) {
      ++pos_;
      while (pos_ < text_.size() && (is_word_char(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '@')) ++pos_;
      token.type = TokenType::Placeholder;
      return true;
    }
    if (c >= 0x80) return fail("unexpected character", pos_);
    // Only the operators that start with this byte are compared (most symbols are one byte, and
    // parentheses, commas and dots start none).
    static constexpr std::string_view k_symbol_starts = "!#<>~|:=-@^&*/?";
    for (std::string_view symbol : k_symbol_starts.find(static_cast<char>(c)) == std::string_view::npos
                                       ? std::span<const std::string_view>()
                                       : std::span<const std::string_view>(k_symbols)) {
      // Reading the first character needs a non-empty entry, so the declared size of k_symbols
      // must match its list; a larger size would add empty entries.
      if (symbol.front() != static_cast<char>(c)) continue;
      if (text_.substr(pos_, symbol.size()) == symbol) {
        // Without pipe syntax the pair is passed over, and the single-character step below yields
        // | and then > as two symbols.
        if (symbol == "|>" && !dialect_.pipe_syntax) continue;
        pos_ += symbol.size();
        token.type = TokenType::Symbol;
        return true;
      }
    }
    static constexpr std::string_view k_single = "()[]{},;.+-*/%=<>!~^&|#@?:";
    if (k_single.find(static_cast<char>(c)) != std::string_view::npos) {
      ++pos_;
      token.type = TokenType::Symbol;
      return true;
    }
    return fail(std::string("unexpected character '") + static_cast<char>(c) + "'", pos_);
  }

  bool scan_number(Token& token) {
    // At least one hex digit must follow the x: 0x1F is one number, but 0xg gives the number 0 and
    // the word xg.
    if (text_[pos_] == '0' && (peek(1) == 'x' || peek(1) == 'X') && std::isxdigit(static_cast<unsigned char>(peek(2)))) {
      pos_ += 2;
      while (pos_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      token.type = TokenType::Number;
      return true;
    }
    while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // The dot is left alone before another dot or a word, so 1..2 starts with the number 1, and
    // 1.x gives 1, a dot and x.
    if (pos_ < text_.size() && text_[pos_] == '.' && peek(1) != '.' && !is_word_start(static_cast<unsigned char>(peek(1)))) {
      ++pos_;
      while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      // The exponent is looked at through a separate position and taken only if a digit follows;
      // 1e+5 is one number, while 1e gives the number 1 and the word e.
      std::size_t at = pos_ + 1;
      if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
      if (at < text_.size() && is_digit(static_cast<unsigned char>(text_[at]))) {
        pos_ = at;
        while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      }
    }
    token.type = TokenType::Number;
    return true;
  }

  bool scan_quoted_string(Token& token, char quote, bool backslash) {
    // This is the position of the quote, after any prefix, and it is where an unterminated string
    // is reported.
    const std::size_t start = pos_;
    token.type = TokenType::String;
    // An empty string '' has no third quote, so it takes the ordinary path below.
    if (dialect_.triple_quotes && peek(1) == quote && peek(2) == quote) {
      pos_ += 3;
      while (pos_ < text_.size()) {
        if (text_[pos_] == '\\' && backslash && pos_ + 1 < text_.size()) {
          pos_ += 2;
          continue;
        }
        if (text_[pos_] == quote && peek(1) == quote && peek(2) == quote) {
          pos_ += 3;
          return true;
        }
        if (static_cast<unsigned char>(text_[pos_]) >= 0x80) {
          if (!step_character()) return false;
          continue;
        }
        if (text_[pos_] == '\0') return fail("unexpected NUL byte", pos_);
        ++pos_;
      }
      return fail("Unterminated string literal", start);
    }
    ++pos_;
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      if (ch == '\\' && backslash) {
        // A backslash as the last byte has nothing to escape, so the string is reported as
        // unterminated.
        if (pos_ + 1 >= text_.size()) break;
        pos_ += 1;
        if (static_cast<unsigned char>(text_[pos_]) >= 0x80) {
          if (!step_character()) return false;
        } else {
          if (text_[pos_] == '\0') return fail("unexpected NUL byte", pos_);
          ++pos_;
        }
        continue;
      }
      if (ch == quote) {
        // A doubled quote is content: in 'it''s' both inner quotes are passed together and the
        // token ends at the last one.
        if (peek(1) == quote) {
          pos_ += 2;
          continue;
        }
        ++pos_;
        return true;
      }
      if (ch == '\0') return fail("unexpected NUL byte", pos_);
      if (static_cast<unsigned char>(ch) >= 0x80) {
        if (!step_character()) return false;
        continue;
      }
      ++pos_;
    }
    return fail("Unterminated string literal", start);
  }

  bool scan_dollar_string(Token& token, std::size_t tag_length) {
    const std::size_t start = pos_;
    const std::string_view tag = text_.substr(pos_, tag_length);
    pos_ += tag_length;
    // The same tag must come back in full, so inside $a$ .. $a$ a bare $$ is plain content. The
    // body is then walked only to check its bytes, as no escapes apply.
    const std::size_t end = text_.find(tag, pos_);
    if (end == std::string_view::npos) return fail("Unterminated dollar-quoted string", start);
    while (pos_ < end) {
      if (text_[pos_] == '\0') return fail("unexpected NUL byte", pos_);
      if (static_cast<unsigned char>(text_[pos_]) >= 0x80) {
        if (!step_character()) return false;
        if (pos_ > end) return fail("invalid UTF-8 in the SQL text", end);
        continue;
      }
      ++pos_;
    }
    pos_ = end + tag_length;
    token.type = TokenType::String;
    return true;
  }

  bool scan_quoted_identifier(Token& token, char open, char close) {
    const std::size_t start = pos_;
    ++pos_;
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      if (ch == close) {
        // A doubled closing character stays in the token text as written; token_value reduces it
        // to one later.
        if (peek(1) == close) {
          pos_ += 2;
          continue;
        }
        ++pos_;
        token.type = TokenType::QuotedIdent;
        token.quote = open;
        return true;
      }
      if (ch == '\0') return fail("unexpected NUL byte", pos_);
      if (static_cast<unsigned char>(ch) >= 0x80) {
        if (!step_character()) return false;
        continue;
      }
      ++pos_;
    }
    return fail(std::string("Expected close delimiter '") + close + "' before EOF.", start);
  }

  std::string_view text_;
  const DialectSettings& dialect_;
  Arena& arena_;
  Out& out_;
  TokenizeFailure& failure_;
  // Next byte to read; it survives between calls to run, which is what lets a stream continue
  // where it stopped.
  std::size_t pos_ = 0;
  bool space_ = false;
  bool ended_ = false;
};

// Gives the paged scanner a plain class name, which the header can declare in advance without the
// template.
class Scanner : public ScannerInto<TokenPages> {
 public:
  using ScannerInto::ScannerInto;
};

std::string_view token_value(const Token& token, Arena& arena) {
  // The length test keeps the subtraction of the two quotes below from wrapping around.
  if (token.type != TokenType::QuotedIdent || token.text.size() < 2) return token.text;
  const char close = token.quote == '[' ? ']' : token.quote;
  const std::string_view inner = token.text.substr(1, token.text.size() - 2);
  const std::size_t first = inner.find(close);
  if (first == std::string_view::npos) return inner;
  std::string value;
  value.reserve(inner.size());
  for (std::size_t index = 0; index < inner.size(); ++index) {
    value.push_back(inner[index]);
    // Skips the second of each pair: the inner text a""b becomes a"b. The scanner lets a closing
    // character into a name only in pairs, so nothing else is lost.
    if (inner[index] == close) ++index;
  }
  return arena.copy(value);
}

// The scanner writes into tokens_ and failure_ by reference; both are declared before scanner_, so
// they are built before it and destroyed after it.
TokenStream::TokenStream(std::string_view text, const DialectSettings& dialect, Arena& arena)
    : scanner_(std::make_unique<Scanner>(text, dialect, arena, tokens_, failure_)) {
}

// Defined here because destroying the unique_ptr needs the complete Scanner, which the header only
// declares.
TokenStream::~TokenStream() = default;

bool TokenStream::fill(std::size_t count) {
  if (tokens_.size() >= count || (!tokens_.empty() && tokens_.back().type == TokenType::End)) return true;
  constexpr std::size_t k_batch = 1024;
  // Scans ahead by at least a batch, so small requests do not each restart the scanner: with 1024
  // tokens held, a request for 1025 scans up to 2048.
  return scanner_->run(std::max(count, tokens_.size() + k_batch));
}

bool tokenize(std::string_view text, const DialectSettings& dialect, Arena& arena, std::vector<Token>& out,
              TokenizeFailure& failure) {
  out.clear();
  // An estimate of one token per four bytes, so 400 bytes reserve 104 places; denser text just
  // makes the vector grow. After a failure the tokens scanned so far stay in it.
  out.reserve(text.size() / 4 + 4);
  return ScannerInto<std::vector<Token>>(text, dialect, arena, out, failure).run();
}

std::string position_text(std::string_view text, std::uint32_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  // An offset beyond the text is treated as its end.
  const std::size_t end = std::min<std::size_t>(offset, text.size());
  for (std::size_t index = 0; index < end; ++index) {
    const unsigned char c = static_cast<unsigned char>(text[index]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at Line: " + std::to_string(line) + ", Column: " + std::to_string(column);
}

}  // namespace nuv_provider_sqlparser::sql
