#pragma once
// The parser's dialects: one table of flags rather than one parser per warehouse. Generic is the
// most permissive setting and the fallback every analyzer dialect ends with.

#include <cstdint>
#include <string_view>

namespace nuv_provider_sqlparser::sql {

enum class ParserDialect : std::uint8_t { Databricks, Spark, DuckDb, Snowflake, BigQuery, Postgres, Redshift, Generic };

struct DialectSettings {
  std::string_view name;                 // "Databricks", "Spark SQL", ... as error texts show it
  bool double_quote_string = false;      // "..." is a string, not an identifier
  bool backtick_identifier = false;      // `...` is an identifier
  bool backslash_escapes = false;        // '\'' and friends inside '...' strings
  bool dollar_quoting = false;           // $tag$...$tag$ strings
  bool dollar_quoting_untagged = false;  // only $$...$$ (no tag)
  bool escape_strings = false;           // E'...' strings with backslash escapes
  bool raw_strings = false;              // r'...' strings
  bool triple_quotes = false;            // '''...''' and """..."""
  bool nested_comments = false;          // /* /* */ */
  bool hash_comments = false;            // # to the end of the line
  bool slash_comments = false;           // // to the end of the line
  bool double_colon_cast = false;        // x::type
  bool colon_path = false;               // v:field.sub[0]
  bool lambdas = false;                  // x -> body inside calls
  bool dashed_names = false;             // my-project.dataset.table
  bool split_quoted_paths = false;       // `project.dataset.table` is three parts
  bool pipe_syntax = false;              // |> operators (read so that they can be refused)
  bool bracket_arrays = false;           // [1, 2] array literals
  bool brace_structs = false;            // {'k': v} struct literals
  bool struct_literals = false;          // STRUCT(...) and STRUCT<...>(...)
  bool lateral_views = false;            // LATERAL VIEW explode(...)
  bool at_variables = false;             // @name placeholders
  bool from_first = false;               // FROM t SELECT ...
  bool minus_set_operator = false;       // MINUS as EXCEPT
  bool only_modifier = false;            // FROM ONLY t (no inheriting tables)
  bool version_suffix = false;           // t@v3 and t@20240101000000000 (Delta versions)
  bool reserved_names = false;           // reserved words may name tables (Spark's default mode)
};

[[nodiscard]] const DialectSettings& settings(ParserDialect dialect);

}  // namespace nuv_provider_sqlparser::sql
