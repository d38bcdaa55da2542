#pragma once
// The tokenizer: the whole text becomes one vector of tokens before parsing starts, so the parser
// can look ahead freely. Token texts are views into the text; a quoted name whose inner quotes
// had to be undoubled is copied into the arena.

#include <nuv_provider_sqlparser/sql/arena.hpp>
#include <nuv_provider_sqlparser/sql/dialect_settings.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_sqlparser::sql {

enum class TokenType : std::uint8_t { Word, QuotedIdent, String, Number, Symbol, Placeholder, End };

struct Token {
  TokenType type = TokenType::End;
  char quote = 0;             // QuotedIdent: the opening quote character
  bool space_before = false;  // white space or a comment comes right before the token
  std::uint32_t offset = 0;   // byte offset in the text
  std::uint32_t length = 0;
  std::string_view text;   // the token exactly as written
  std::string_view value;  // QuotedIdent: the name without quotes, inner quotes undoubled; else = text
};

struct TokenizeFailure {
  std::string message;  // without position
  std::uint32_t offset = 0;
};

// Fails at the first byte that starts no valid token.
[[nodiscard]] bool tokenize(std::string_view text, const DialectSettings& dialect, Arena& arena, std::vector<Token>& out,
                            TokenizeFailure& failure);

// " at Line: L, Column: C" for a byte offset (1-based; columns count characters).
[[nodiscard]] std::string position_text(std::string_view text, std::uint32_t offset);

// ASCII case-insensitive equality with an upper-case keyword.
[[nodiscard]] inline bool equals_keyword(std::string_view word, std::string_view upper_keyword) {
  if (word.size() != upper_keyword.size()) return false;
  for (std::size_t index = 0; index < word.size(); ++index) {
    char c = word[index];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper_keyword[index]) return false;
  }
  return true;
}

}  // namespace nuv_provider_sqlparser::sql
