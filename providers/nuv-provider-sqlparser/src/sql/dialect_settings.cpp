/*
 * Holds the syntax switches of each parser dialect in one table built at compile time. Each
 * function starts from a default DialectSettings, sets a display name and turns on what its
 * dialect accepts, so a switch not mentioned keeps its default. The tokenizer and the parser get
 * an entry through settings() and ask the switches instead of comparing dialects.
 */
#include <nuv_provider_sqlparser/sql/dialect_settings.hpp>

#include <array>

namespace nuv_provider_sqlparser::sql {

namespace {

// Spark's switches plus colon_path and pipe_syntax; a change to what the two share has to be made
// in both functions.
constexpr DialectSettings databricks() {
  DialectSettings s;
  s.name = "Databricks";
  s.double_quote_string = true;
  s.backtick_identifier = true;
  s.backslash_escapes = true;
  s.raw_strings = true;
  s.nested_comments = true;
  s.double_colon_cast = true;
  s.colon_path = true;
  s.lambdas = true;
  s.pipe_syntax = true;
  s.lateral_views = true;
  s.minus_set_operator = true;
  s.version_suffix = true;
  s.reserved_names = true;
  return s;
}

constexpr DialectSettings spark() {
  DialectSettings s;
  s.name = "Spark SQL";
  s.double_quote_string = true;
  s.backtick_identifier = true;
  s.backslash_escapes = true;
  s.raw_strings = true;
  s.nested_comments = true;
  s.double_colon_cast = true;
  s.lambdas = true;
  s.lateral_views = true;
  s.minus_set_operator = true;
  s.version_suffix = true;
  s.reserved_names = true;
  return s;
}

// from_first lets a query open with FROM, as pipe_syntax does in other dialects.
constexpr DialectSettings duckdb() {
  DialectSettings s;
  s.name = "DuckDB";
  s.dollar_quoting = true;
  s.escape_strings = true;
  s.nested_comments = true;
  s.double_colon_cast = true;
  s.lambdas = true;
  s.bracket_arrays = true;
  s.brace_structs = true;
  s.from_first = true;
  s.only_modifier = true;
  return s;
}

constexpr DialectSettings snowflake() {
  DialectSettings s;
  s.name = "Snowflake";
  s.backslash_escapes = true;
  s.dollar_quoting = true;
  // Set together with dollar_quoting, which it narrows.
  s.dollar_quoting_untagged = true;
  s.slash_comments = true;
  s.double_colon_cast = true;
  s.colon_path = true;
  s.lambdas = true;
  s.bracket_arrays = true;
  s.brace_structs = true;
  s.at_variables = true;
  s.minus_set_operator = true;
  return s;
}

// Without double_colon_cast the parser does not read `::` as a cast here.
constexpr DialectSettings bigquery() {
  DialectSettings s;
  s.name = "BigQuery";
  s.double_quote_string = true;
  s.backtick_identifier = true;
  s.backslash_escapes = true;
  s.raw_strings = true;
  s.triple_quotes = true;
  s.hash_comments = true;
  s.dashed_names = true;
  // A backquoted path such as `a.b.c` becomes three name parts instead of one name holding dots.
  s.split_quoted_paths = true;
  s.pipe_syntax = true;
  s.bracket_arrays = true;
  s.struct_literals = true;
  s.at_variables = true;
  return s;
}

constexpr DialectSettings postgres() {
  DialectSettings s;
  s.name = "PostgreSQL";
  s.dollar_quoting = true;
  s.escape_strings = true;
  s.nested_comments = true;
  s.double_colon_cast = true;
  s.only_modifier = true;
  return s;
}

// Unlike postgres(), it leaves escape_strings and nested_comments at their defaults and turns on
// minus_set_operator.
constexpr DialectSettings redshift() {
  DialectSettings s;
  s.name = "Redshift";
  s.dollar_quoting = true;
  s.double_colon_cast = true;
  s.minus_set_operator = true;
  s.only_modifier = true;
  return s;
}

// A broad mix of the other dialects' syntax, but colon_path, at_variables and double_quote_string
// stay at their defaults.
constexpr DialectSettings generic() {
  DialectSettings s;
  s.name = "generic";
  s.backtick_identifier = true;
  s.dollar_quoting = true;
  s.escape_strings = true;
  s.nested_comments = true;
  s.double_colon_cast = true;
  s.lambdas = true;
  s.pipe_syntax = true;
  s.bracket_arrays = true;
  s.brace_structs = true;
  s.struct_literals = true;
  s.lateral_views = true;
  s.from_first = true;
  s.minus_set_operator = true;
  s.only_modifier = true;
  return s;
}

// Indexed by ParserDialect, so the order here must be the enum's order; a swapped pair would
// silently give one dialect the other's syntax.
constexpr std::array<DialectSettings, 8> k_settings{databricks(), spark(),    duckdb(),   snowflake(),
                                                    bigquery(),   postgres(), redshift(), generic()};

}  // namespace

// The reference points into a constant with static lifetime, so a parser can hold it without
// owning it.
const DialectSettings& settings(ParserDialect dialect) { return k_settings[static_cast<std::size_t>(dialect)]; }

}  // namespace nuv_provider_sqlparser::sql
