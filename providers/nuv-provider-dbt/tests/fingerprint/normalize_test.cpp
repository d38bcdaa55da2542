/*
 * Feeds short SQL and Jinja texts to normalize_sql and jinja_is_pure and compares the results with
 * tables of expected answers. The two tables are separate and hold no shared state, so a row can
 * be added or moved without touching the others. Both functions are expected to decline what they
 * can't handle, by nullopt or by false, and many rows pin down where that line runs.
 */
#include "fingerprint/normalize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nuv_provider_dbt::normalize {
namespace {

struct SqlCase {
  std::string_view name;
  std::string sql;
  // nullopt means the text is refused, which differs from an empty string: blank or comment-only
  // input succeeds with "".
  std::optional<std::string> want;
};

// Accepted text comes back as tokens joined by single spaces, with comments dropped and case kept:
// "a>=b||c::int" gives "a >= b || c :: int", and in "1e-5+x" the minus stays inside the number
// while the plus becomes its own token. Neighbouring rows often differ by one character to fix a
// boundary: \r\n is white space but a lone \r is refused, and a block comment passes with a space
// after its opener but not with a letter.
const SqlCase k_sql_cases[] = {
    {"empty", "", ""},
    {"spaces only", "   ", ""},
    {"line comment only", "-- note", ""},
    {"two lines with comment", "select a ,  b\nfrom t -- trailing", "select a , b from t"},
    {"crlf is white space", "select a\r\nfrom t", "select a from t"},
    {"lone carriage return", "select a\rfrom t", std::nullopt},
    {"carriage return at end", "select a\r", std::nullopt},
    {"case is kept", "SELECT A FROM T", "SELECT A FROM T"},
    {"dotted name", "select s.t from s.t", "select s . t from s . t"},
    {"doubled quote in string", "select 'it''s'", "select 'it''s'"},
    {"backslash in string", "select 'a\\'", std::nullopt},
    {"two strings in a row", "select 'a' 'b'", std::nullopt},
    {"prefixed literal", "select E'a'", std::nullopt},
    {"empty string then word", "select '' as x", "select '' as x"},
    {"triple quote", "select '''a'''", std::nullopt},
    {"quote glued after", "select 'a'b", std::nullopt},
    {"comment marker between words", "a--b", std::nullopt},
    {"comment then line", "a -- c\nb", "a b"},
    {"empty block comment", "a/**/b", "a b"},
    {"block comment with space", "a /* note */ b", "a b"},
    {"block comment starting with letter", "a /*note*/ b", std::nullopt},
    {"nested block opener", "a /* x /* y */ b", std::nullopt},
    {"block comment after dot", "a./* x */b", std::nullopt},
    {"unterminated block comment", "a /* x", std::nullopt},
    {"optimizer hint kept", "select /*+ index(t) */ a", "select /*+ index(t) */ a"},
    {"double slash", "a // b", std::nullopt},
    {"square bracket", "select [a]", std::nullopt},
    {"at sign", "select @a", std::nullopt},
    {"hash sign", "select #a", std::nullopt},
    {"dollar sign", "select $1", std::nullopt},
    {"non-ASCII letter outside quotes", "select \xC3\xA9", std::nullopt},
    {"non-ASCII letter inside quotes", "select '\xC3\xA9'", "select '\xC3\xA9'"},
    {"exponent then plus", "select 1e-5+x", "select 1e-5 + x"},
    {"dot then space", "select a. b", std::nullopt},
    {"dot star", "select t.* from t", "select t .* from t"},
    {"operators", "a>=b||c::int", "a >= b || c :: int"},
    {"vertical tab", "a\vb", std::nullopt},
    {"number with leading dot", "select .5", "select .5"},
};

TEST(NormalizeSql, Cases) {
  for (const SqlCase& c : k_sql_cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a refusal where "" is wanted fails too. The check is non-fatal, and
    // the remaining rows still run.
    EXPECT_EQ(normalize_sql(c.sql), c.want);
  }
}

struct JinjaCase {
  std::string_view name;
  std::string raw;
  bool pure;
};

// Parentheses pass as grouping, as in (1 + 2) * 3, but not when they call the result of a call, an
// index or a literal. Tags left open give false, yet a single brace inside SQL text is plain text.
// An empty comment is accepted while an empty statement is not.
const JinjaCase k_jinja_cases[] = {
    {"plain sql", "select 1", true},
    {"ref call", "select * from {{ ref('orders') }}", true},
    {"is_incremental block", "{% if is_incremental() %} where x > 1 {% endif %}", true},
    {"set from var", "{% set n = var('n') %}", true},
    {"run_query", "{{ run_query('select 1') }}", false},
    {"package macro", "{{ dbt_utils.star(ref('a')) }}", false},
    {"adapter use", "{{ adapter.get_columns_in_relation(x) }}", false},
    {"adapter as plain name", "{% if adapter %}{% endif %}", false},
    {"macro statement", "{% macro m() %}{% endmacro %}", false},
    {"set rebinds ref", "{% set ref = 1 %}", false},
    {"grouping", "{{ (1 + 2) * 3 }}", true},
    {"calling a call", "{{ ref('a')('b') }}", false},
    {"calling an index", "{{ x[0]('b') }}", false},
    {"calling a literal", "{{ 'a'('b') }}", false},
    {"open expression", "{{ ref('a') ", false},
    {"open statement", "{% if x ", false},
    {"open comment", "{# note ", false},
    {"open literal", "{{ ref('a) }}", false},
    {"comment opener at end", "select {#", false},
    {"empty comment", "{##} select", true},
    {"whitespace control", "{%- if is_incremental() -%}{%- endif -%}", true},
    {"empty statement", "{% %}", false},
    {"lone brace is text", "select '{' as x", true},
};

TEST(JinjaIsPure, Cases) {
  for (const JinjaCase& c : k_jinja_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jinja_is_pure(c.raw), c.pure);
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::normalize
