#pragma once
// The SQL dialect of a project: which parser settings are tried, in which order, and how names
// are folded to the case the warehouse stores them in.

#include <nuv_provider_sqlparser/sql/dialect_settings.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nuv_provider_sqlparser::dialect {

class SqlDialect {
 public:
  enum Value : std::uint8_t { Databricks, Spark, DuckDb, Snowflake, BigQuery, Postgres, Redshift, Generic };

  constexpr SqlDialect(Value value) : value_(value) {}  // NOLINT: a dialect is its value

  // The eight names and the aliases "sparksql" and "postgresql", compared after lower-casing ASCII
  // letters; nothing is trimmed. Anything else, the empty text included, gives none.
  [[nodiscard]] static std::optional<SqlDialect> from_name(std::string_view name);

  // "databricks", "spark", "duckdb", "snowflake", "bigquery", "postgres", "redshift", "generic".
  [[nodiscard]] std::string_view name() const;

  // The parser settings tried in order; the first is the primary one, the last always generic.
  [[nodiscard]] std::span<const sql::ParserDialect> parser_dialects() const;
  [[nodiscard]] sql::ParserDialect primary() const { return parser_dialects().front(); }

  // Whether a quoted identifier keeps its case (otherwise quoted names fold like unquoted ones).
  [[nodiscard]] bool keeps_quoted_case() const;
  // Whether unquoted names fold to upper case (Snowflake) rather than lower case.
  [[nodiscard]] bool folds_to_upper() const { return value_ == Snowflake; }

  [[nodiscard]] constexpr Value value() const { return value_; }
  friend constexpr bool operator==(SqlDialect, SqlDialect) = default;

 private:
  Value value_;
};

// The eight names in declaration order, for messages that list them.
inline constexpr std::array<std::string_view, 8> k_dialect_names{"databricks", "spark",    "duckdb",   "snowflake",
                                                                 "bigquery",   "postgres", "redshift", "generic"};

}  // namespace nuv_provider_sqlparser::dialect
