/*
 * Checks how SQL text is split into tokens, seen from outside through parse_statements rather than
 * by calling a tokenizer directly. One table pins the exact message and position for malformed
 * text; the other pins whether a quoting or comment form is accepted in a given dialect. The same
 * text often appears under two dialects with opposite results, so a change to one dialect's rules
 * should leave the other's rows passing.
 */
#include <nuv_provider_sqlparser/sql/parser.hpp>

#include <gtest/gtest.h>

#include <string>

namespace nuv_provider_sqlparser::sql {
namespace {

// Bad input never crashes: each gives a positioned error (columns count characters).
struct BadText {
  std::string_view name;
  // An owning string, so that rows with a NUL can give an explicit length; built from a bare
  // literal, the text would end at the NUL and the bad byte would never reach the parser.
  std::string text;
  ParserDialect dialect;
  // The message without the "sql parser error: " prefix, which the test adds.
  std::string_view error;
};

TEST(Tokenizer, BadTextGivesPositionedErrors) {
  // Lines and columns start at 1: "select " fills columns 1 to 7, so a bad byte right after it is
  // at column 8. Unterminated strings, comments and quoted names are reported where they open, not
  // where the text ends. In the last row the second comma is at column 13; counting bytes would
  // give 14, because é takes two in UTF-8.
  const BadText cases[] = {
      {"nul byte", std::string("select \0 1", 10), ParserDialect::Postgres, "unexpected NUL byte at Line: 1, Column: 8"},
      {"nul in a string", std::string("select 'a\0'", 12), ParserDialect::Postgres, "unexpected NUL byte at Line: 1, Column: 10"},
      {"invalid utf-8", "select \xff", ParserDialect::Postgres, "invalid UTF-8 in the SQL text at Line: 1, Column: 8"},
      {"invalid utf-8 in a quoted name", "select \"a\xc3\"", ParserDialect::Postgres, "invalid UTF-8 in the SQL text at Line: 1, Column: 10"},
      {"unterminated string", "select\n  'abc", ParserDialect::Postgres, "Unterminated string literal at Line: 2, Column: 3"},
      {"unterminated comment", "select 1 /* x", ParserDialect::Generic, "Unterminated multi-line comment at Line: 1, Column: 10"},
      {"unterminated nested comment", "select 1 /* /* */", ParserDialect::Postgres, "Unterminated multi-line comment at Line: 1, Column: 10"},
      {"unterminated dollar quote", "select $x$ abc", ParserDialect::Postgres, "Unterminated dollar-quoted string at Line: 1, Column: 8"},
      {"unterminated snowflake $$", "select $$ abc", ParserDialect::Snowflake, "Unterminated dollar-quoted string at Line: 1, Column: 8"},
      {"unterminated quoted name", "select \"abc", ParserDialect::Postgres, "Expected close delimiter '\"' before EOF. at Line: 1, Column: 8"},
      {"unterminated backtick", "select `abc", ParserDialect::BigQuery, "Expected close delimiter '`' before EOF. at Line: 1, Column: 8"},
      {"unterminated triple quote", "select '''abc''", ParserDialect::BigQuery, "Unterminated string literal at Line: 1, Column: 8"},
      {"backslash at the end", "select 'abc\\", ParserDialect::Snowflake, "Unterminated string literal at Line: 1, Column: 8"},
      {"columns count characters", "select 'é' ,, 1", ParserDialect::Postgres, "Expected: an expression, found: , at Line: 1, Column: 13"},
  };
  for (const BadText& c : cases) {
    auto tree = parse_statements(c.text, c.dialect);
    // Fatal, since reading the error of a successful parse is not allowed.
    ASSERT_FALSE(tree.has_value()) << c.name;
    EXPECT_EQ(tree.error().message, "sql parser error: " + std::string(c.error)) << c.name;
  }
}

// Which quotes make strings and which make names, per dialect.
struct Quoting {
  std::string_view text;
  ParserDialect dialect;
  // Only acceptance is checked here, not the value the literal gets.
  bool parses;
};

TEST(Tokenizer, QuotingFollowsTheDialect) {
  const Quoting cases[] = {
      {"select 'a\\'b'", ParserDialect::Snowflake, true},   // backslash escapes
      {"select 'a\\'b'", ParserDialect::Postgres, false},   // standard strings: the quote ends it
      {"select E'a\\'b'", ParserDialect::Postgres, true},
      {"select $$a'b$$", ParserDialect::Snowflake, true},
      {"select $t$a'b$t$", ParserDialect::Snowflake, false},  // Snowflake has no tagged quotes
      {"select $t$a'b$t$", ParserDialect::DuckDb, true},
      {"select /* a /* b */ c */ 1", ParserDialect::Postgres, true},
      {"select /* a /* b */ c */ 1", ParserDialect::Snowflake, false},
      {"select 1 # comment", ParserDialect::BigQuery, true},
      {"select 1 // comment", ParserDialect::Snowflake, true},
      {"select r'\\d', '''x''', \"\"\"y\"\"\"", ParserDialect::BigQuery, true},
      {"select `a b` from t", ParserDialect::Databricks, true},
      {"select `a b` from t", ParserDialect::Generic, true},
      {"select `a b` from t", ParserDialect::Postgres, false},
  };
  for (const Quoting& c : cases) {
    EXPECT_EQ(parse_statements(c.text, c.dialect).has_value(), c.parses) << c.text << " in " << settings(c.dialect).name;
  }
}

}  // namespace
}  // namespace nuv_provider_sqlparser::sql
