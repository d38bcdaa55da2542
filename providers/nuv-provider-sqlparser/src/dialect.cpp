/*
 * Maps a dialect's name to a SqlDialect value and answers questions about that value. from_name
 * lowers ASCII letters, looks through k_dialect_names, then tries two further spellings; the
 * position found in the table becomes the stored value, which name() uses as an index again.
 * parser_dialects hands out views of constant arrays, so its result needs no owner.
 */
#include <nuv_provider_sqlparser/dialect.hpp>

#include <string>

namespace nuv_provider_sqlparser::dialect {

namespace {

using sql::ParserDialect;

// This list and the ones below end with Generic; only Databricks has another parser dialect in
// between.
constexpr std::array<ParserDialect, 3> k_databricks{ParserDialect::Databricks, ParserDialect::Spark, ParserDialect::Generic};
constexpr std::array<ParserDialect, 2> k_spark{ParserDialect::Spark, ParserDialect::Generic};
constexpr std::array<ParserDialect, 2> k_duckdb{ParserDialect::DuckDb, ParserDialect::Generic};
constexpr std::array<ParserDialect, 2> k_snowflake{ParserDialect::Snowflake, ParserDialect::Generic};
constexpr std::array<ParserDialect, 2> k_bigquery{ParserDialect::BigQuery, ParserDialect::Generic};
constexpr std::array<ParserDialect, 2> k_postgres{ParserDialect::Postgres, ParserDialect::Generic};
constexpr std::array<ParserDialect, 2> k_redshift{ParserDialect::Redshift, ParserDialect::Generic};
constexpr std::array<ParserDialect, 1> k_generic{ParserDialect::Generic};

}  // namespace

std::optional<SqlDialect> SqlDialect::from_name(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t index = 0; index < k_dialect_names.size(); ++index) {
    // The cast ties k_dialect_names to the order of Value: reordering one alone changes the
    // meaning of names.
    if (lowered == k_dialect_names[index]) return SqlDialect(static_cast<Value>(index));
  }
  if (lowered == "sparksql") return SqlDialect(Spark);
  if (lowered == "postgresql") return SqlDialect(Postgres);
  // An unknown name, the empty one too unless listed, gives no dialect.
  return std::nullopt;
}

std::string_view SqlDialect::name() const { return k_dialect_names[value_]; }

std::span<const ParserDialect> SqlDialect::parser_dialects() const {
  switch (value_) {
    case Databricks: return k_databricks;
    case Spark: return k_spark;
    case DuckDb: return k_duckdb;
    case Snowflake: return k_snowflake;
    case BigQuery: return k_bigquery;
    case Postgres: return k_postgres;
    case Redshift: return k_redshift;
    case Generic: return k_generic;
  }
  // Reached only by a value outside the enumerators.
  return k_generic;
}

bool SqlDialect::keeps_quoted_case() const {
  return value_ == Snowflake || value_ == Postgres || value_ == Redshift || value_ == Generic;
}

}  // namespace nuv_provider_sqlparser::dialect
