#pragma once
// The hand-written tokenizer and recursive-descent parser. Errors are values: a failure's text
// ends with its position, " at Line: L, Column: C" (1-based, columns counted in characters), except
// the nesting-limit failure, which names no position.
//
// Only real nesting counts toward the limit: parentheses, subqueries, calls, CASE, derived tables,
// nested joins, struct and array literals, one level each. Operator chains and set operations
// are lists (see ast.hpp), so a union of thousands of branches or a concatenation of a hundred
// thousand terms parses at any length.

#include <nuv_provider_sqlparser/sql/ast.hpp>
#include <nuv_provider_sqlparser/sql/dialect_settings.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace nuv_provider_sqlparser::sql {

inline constexpr std::size_t k_default_nesting_limit = 50;

struct ParseOptions {
  std::size_t nesting_limit = k_default_nesting_limit;
  // The tree points into `sql` instead of a copy of it: the caller keeps the text alive (and
  // unchanged) for as long as the tree.
  bool borrow_text = false;
};

struct ParseError {
  std::string message;  // "sql parser error: Expected: ..., found: ... at Line: 3, Column: 14"
};

// Every statement of the text (empty statements between semicolons are skipped, so an empty text
// gives none). The tree keeps copies of the texts it needs, so `sql` may go away afterwards,
// unless the options borrow it.
[[nodiscard]] std::expected<Tree, ParseError> parse_statements(std::string_view sql, ParserDialect dialect,
                                                               ParseOptions options = {});

// One dotted object name from the start of the text (tokens after it are ignored). The tree's
// only statement is the ObjectName node.
[[nodiscard]] std::expected<Tree, ParseError> parse_object_name(std::string_view text, ParserDialect dialect);

// Only the tokenizer: fails where the text holds no valid token (a NUL byte, invalid UTF-8, an
// unterminated string, quoted name, comment or dollar quote).
[[nodiscard]] std::expected<void, ParseError> check_tokens(std::string_view sql, ParserDialect dialect);

}  // namespace nuv_provider_sqlparser::sql
