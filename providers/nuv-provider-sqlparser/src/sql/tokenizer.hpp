#pragma once
// The tokenizer: tokens are scanned as the parser reaches them (so a statement that fails early,
// too deeply nested for one, is refused without reading the rest), into pages that never move, so
// the parser can look ahead freely; pages the parser has passed are freed, so one long statement
// holds only a window of its tokens. Token texts are views into the text (they outlive the
// token); a quoted name whose inner quotes had to be undoubled is copied into the arena.

#include <nuv_provider_sqlparser/sql/arena.hpp>
#include <nuv_provider_sqlparser/sql/dialect_settings.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_sqlparser::sql {

enum class TokenType : std::uint8_t { Word, QuotedIdent, String, Number, Symbol, Placeholder, End };

// 24 bytes: a statement has about one token per three bytes of text.
struct Token {
  std::string_view text;      // the token exactly as written
  std::uint32_t offset = 0;   // byte offset in the text
  TokenType type = TokenType::End;
  char quote = 0;             // QuotedIdent: the opening quote character
  bool space_before = false;  // white space or a comment comes right before the token
};

// The name a QuotedIdent stands for (quotes removed, inner quotes undoubled, copied into the
// arena only when some were doubled); any other token's text.
[[nodiscard]] std::string_view token_value(const Token& token, Arena& arena);

struct TokenizeFailure {
  std::string message;  // without position
  std::uint32_t offset = 0;
};

class Scanner;

// Tokens by their index in the text, in pages of fixed size that never move; pages below an
// index can be freed.
class TokenPages {
 public:
  static constexpr std::size_t k_page_bits = 10;
  static constexpr std::size_t k_page_size = std::size_t{1} << k_page_bits;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const Token& operator[](std::size_t index) const {
    return pages_[index >> k_page_bits][index & (k_page_size - 1)];
  }
  [[nodiscard]] const Token& back() const { return (*this)[size_ - 1]; }
  void push_back(const Token& token) {
    if ((size_ & (k_page_size - 1)) == 0) pages_.push_back(std::make_unique_for_overwrite<Token[]>(k_page_size));
    pages_.back()[size_ & (k_page_size - 1)] = token;
    ++size_;
  }
  // Frees the pages whose tokens all come before `index`; the last page stays.
  void release_before(std::size_t index) {
    const std::size_t pages = std::min(index >> k_page_bits, pages_.empty() ? 0 : pages_.size() - 1);
    for (; released_ < pages; ++released_) pages_[released_].reset();
  }

 private:
  std::vector<std::unique_ptr<Token[]>> pages_;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

// The tokens of one text, scanned on demand.
class TokenStream {
 public:
  TokenStream(std::string_view text, const DialectSettings& dialect, Arena& arena);
  ~TokenStream();
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  // Scans until at least `count` tokens are there or the End token is; false (with `failure`)
  // at the first byte that starts no valid token.
  [[nodiscard]] bool fill(std::size_t count);
  [[nodiscard]] const TokenPages& tokens() const { return tokens_; }
  // Tokens before `index` will not be read again.
  void release_before(std::size_t index) { tokens_.release_before(index); }
  [[nodiscard]] const TokenizeFailure& failure() const { return failure_; }

 private:
  TokenPages tokens_;
  TokenizeFailure failure_;
  std::unique_ptr<Scanner> scanner_;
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
