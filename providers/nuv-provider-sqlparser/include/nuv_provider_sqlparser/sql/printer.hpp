#pragma once
// SQL text of a syntax tree or any fragment of it. The conventions are fixed, since printed texts
// name unaliased output columns and feed every digest: keywords in upper case, single spaces, one
// space after each comma and none inside parentheses, identifiers as written and quoted ones
// re-quoted with their own quote character (inner quotes doubled), literals exactly as written,
// AS before every alias. Printing the parse of a print gives the same print.

#include <nuv_provider_sqlparser/sql/ast.hpp>

#include <string>

namespace nuv_provider_sqlparser::sql {

[[nodiscard]] std::string print_sql(const Node& node);
void append_sql(std::string& out, const Node& node);
// The text that feeds digests: as `print_sql`, but with case-insensitive words (unquoted function
// names, type names, date parts) in lower case and only the parentheses the tree needs, so that
// `UPPER((a))` and `upper(a)` print alike while `(a + b) * c` keeps its own.
[[nodiscard]] std::string print_canonical_sql(const Node& node);

// The ordering options of an ORDER BY item: "ASC", "DESC NULLS LAST", ... or "" when none is written.
[[nodiscard]] std::string print_ordering(const Node& order_by_item);

}  // namespace nuv_provider_sqlparser::sql
