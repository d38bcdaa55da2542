// What the column walk knows of the functions of each dialect's warehouse: which are aggregates
// (each engine's documented aggregates), which of those take their value from the keys of WITHIN
// GROUP (ORDER BY …), and which take a date or time part as a bare word, at which argument, and
// whether the grammar makes that word a keyword whatever columns are in scope. One table per
// dialect, built on first use and only read after.

#include "analyze/walk.hpp"

#include <array>
#include <span>
#include <unordered_map>

namespace nuv_provider_sqlparser::analyze {

namespace {

using Names = std::span<const std::string_view>;

// PostgreSQL 15's aggregates (pg_proc's prokind 'a'), with those PostgreSQL 16 adds.
constexpr std::string_view k_postgres_aggregates[] = {
    "array_agg", "avg", "bit_and", "bit_or", "bit_xor", "bool_and", "bool_or", "corr", "count", "covar_pop", "covar_samp",
    "cume_dist", "dense_rank", "every", "json_agg", "json_object_agg", "jsonb_agg", "jsonb_object_agg", "max", "min",
    "mode", "percent_rank", "percentile_cont", "percentile_disc", "range_agg", "range_intersect_agg", "rank",
    "regr_avgx", "regr_avgy", "regr_count", "regr_intercept", "regr_r2", "regr_slope", "regr_sxx", "regr_sxy",
    "regr_syy", "stddev", "stddev_pop", "stddev_samp", "string_agg", "sum", "var_pop", "var_samp", "variance", "xmlagg",
    // 16
    "any_value", "json_agg_strict", "json_arrayagg", "json_object_agg_strict", "json_object_agg_unique",
    "json_object_agg_unique_strict", "json_objectagg", "jsonb_agg_strict", "jsonb_object_agg_strict",
    "jsonb_object_agg_unique", "jsonb_object_agg_unique_strict"};
// Ordered-set and hypothetical-set aggregates: `percentile_cont(0.5) WITHIN GROUP (ORDER BY x)`
// is an aggregate of x.
constexpr std::string_view k_postgres_ordered_sets[] = {"cume_dist",       "dense_rank",      "mode", "percent_rank",
                                                        "percentile_cont", "percentile_disc", "rank"};

constexpr std::string_view k_redshift_aggregates[] = {
    "any_value", "avg",       "bit_and",  "bit_or",      "bool_and",    "bool_or", "count",
    "hll",       "hll_combine", "hll_create_sketch", "listagg", "max", "median", "min",
    "percentile_cont", "percentile_disc", "stddev", "stddev_pop", "stddev_samp", "sum", "var_pop",
    "var_samp",  "variance"};
constexpr std::string_view k_redshift_ordered_sets[] = {"percentile_cont", "percentile_disc"};

constexpr std::string_view k_snowflake_aggregates[] = {
    "any_value", "approx_count_distinct", "approx_percentile", "approx_percentile_accumulate",
    "approx_percentile_combine", "approx_top_k", "approx_top_k_accumulate", "approx_top_k_combine",
    "approximate_jaccard_index", "approximate_similarity", "array_agg", "array_union_agg", "array_unique_agg", "arrayagg",
    "avg", "bit_and_agg", "bit_andagg", "bit_or_agg", "bit_oragg", "bit_xor_agg", "bit_xoragg", "bitand_agg",
    "bitmap_construct_agg", "bitmap_or_agg", "bitor_agg", "bitxor_agg", "booland_agg", "boolor_agg", "boolxor_agg",
    "corr", "count", "count_if", "covar_pop", "covar_samp", "hash_agg", "hll", "hll_accumulate", "hll_combine",
    "kurtosis", "listagg", "max", "max_by", "median", "min", "min_by", "minhash", "minhash_combine", "mode",
    "object_agg", "percentile_cont", "percentile_disc", "regr_avgx", "regr_avgy", "regr_count", "regr_intercept",
    "regr_r2", "regr_slope", "regr_sxx", "regr_sxy", "regr_syy", "skew", "st_collect", "st_intersection_agg",
    "st_union_agg", "stddev", "stddev_pop", "stddev_samp", "sum", "var_pop", "var_samp", "variance", "variance_pop",
    "variance_samp"};
constexpr std::string_view k_snowflake_ordered_sets[] = {"percentile_cont", "percentile_disc"};

// BigQuery's HLL_COUNT functions are named with their prefix.
constexpr std::string_view k_bigquery_aggregates[] = {
    "any_value", "approx_count_distinct", "approx_quantiles", "approx_top_count", "approx_top_sum", "array_agg",
    "array_concat_agg", "avg", "bit_and", "bit_or", "bit_xor", "corr", "count", "countif", "covar_pop", "covar_samp",
    "hll_count.init", "hll_count.merge", "hll_count.merge_partial", "logical_and", "logical_or", "max", "max_by",
    "min", "min_by", "st_centroid_agg", "st_extent", "st_union_agg", "stddev", "stddev_pop", "stddev_samp",
    "string_agg", "sum", "var_pop", "var_samp", "variance"};

constexpr std::string_view k_spark_aggregates[] = {
    "any", "any_value", "approx_count_distinct", "approx_percentile", "array_agg", "avg", "bit_and", "bit_or",
    "bit_xor", "bitmap_construct_agg", "bitmap_or_agg", "bool_and", "bool_or", "collect_list", "collect_set", "corr",
    "count", "count_if", "count_min_sketch", "covar_pop", "covar_samp", "every", "first", "first_value",
    "histogram_numeric", "hll_sketch_agg", "hll_union_agg", "kurtosis", "last", "last_value", "listagg", "max",
    "max_by", "mean", "median", "min", "min_by", "mode", "percentile", "percentile_approx", "percentile_cont",
    "percentile_disc", "regr_avgx", "regr_avgy", "regr_count", "regr_intercept", "regr_r2", "regr_slope", "regr_sxx",
    "regr_sxy", "regr_syy", "skewness", "some", "std", "stddev", "stddev_pop", "stddev_samp", "string_agg", "sum",
    "try_avg", "try_sum", "var_pop", "var_samp", "variance"};
// Databricks has Spark's and a few of its own.
constexpr std::string_view k_databricks_extra_aggregates[] = {"approx_top_k"};
constexpr std::string_view k_spark_ordered_sets[] = {"mode", "percentile_cont", "percentile_disc"};

// DuckDB 1.5.6's aggregates (duckdb_functions() of type aggregate, less the window functions it
// lists there, which it refuses without OVER), the macros over aggregates, and the SQL forms its
// parser turns into them.
constexpr std::string_view k_duckdb_aggregates[] = {
    "any_value", "approx_count_distinct", "approx_quantile", "approx_top_k", "arbitrary", "arg_max", "arg_max_null",
    "arg_max_nulls_last", "arg_min", "arg_min_null", "arg_min_nulls_last", "argmax", "argmin", "array_agg", "avg",
    "bit_and", "bit_or", "bit_xor", "bitstring_agg", "bool_and", "bool_or", "corr", "count", "count_if", "count_star",
    "countif", "covar_pop", "covar_samp", "entropy", "favg", "first", "fsum", "geomean", "geometric_mean",
    "group_concat", "histogram", "histogram_exact", "json_group_array", "json_group_object", "json_group_structure",
    "kahan_sum", "kurtosis", "kurtosis_pop", "last", "list", "listagg", "mad", "max", "max_by", "mean", "median", "min",
    "min_by", "mode", "percentile_cont", "percentile_disc", "product", "quantile", "quantile_cont", "quantile_disc",
    "regr_avgx", "regr_avgy", "regr_count", "regr_intercept", "regr_r2", "regr_slope", "regr_sxx", "regr_sxy",
    "regr_syy", "reservoir_quantile", "sem", "skewness", "stddev", "stddev_pop", "stddev_samp", "string_agg", "sum",
    "sum_no_overflow", "sumkahan", "var_pop", "var_samp", "variance", "wavg", "weighted_avg"};
constexpr std::string_view k_duckdb_ordered_sets[] = {"mode", "percentile_cont", "percentile_disc"};

// The generic setting knows no warehouse: every dialect's aggregates, and these of others
// (Trino's approx_distinct, MySQL's group_concat).
constexpr std::string_view k_generic_extra_aggregates[] = {"approx_distinct", "arg_max", "arg_min", "first_value",
                                                           "group_concat", "last_value", "mean", "median"};

// A function taking a date or time part at `slot` when it has at least `min_arguments`: fewer
// are another form of it, without a part.
struct PartSlot {
  std::string_view function;
  std::int8_t slot;
  std::uint8_t min_arguments;
};

// Where the part stands in every dialect; there the argument is evaluated, so a word that names
// a column in scope is that column.
constexpr PartSlot k_part_slots[] = {
    {"datediff", 0, 3},       {"dateadd", 0, 3},         {"date_add", 0, 3},   {"date_sub", 0, 3},
    {"timestampdiff", 0, 3},  {"timestampadd", 0, 3},    {"datepart", 0, 2},   {"date_part", 0, 2},
    {"datetrunc", 0, 2},      {"date_trunc", 0, 2},      {"date_diff", 0, 3},  {"timestamp_diff", 2, 3},
    {"datetime_diff", 2, 3},  {"time_diff", 2, 3},       {"datetime_trunc", 1, 2}, {"timestamp_trunc", 1, 2},
    {"time_trunc", 1, 2},     {"time_slice", 2, 3},      {"last_day", 1, 2}};

// Where the dialect's grammar takes the part as a keyword, whatever columns are in scope.
// Snowflake, Redshift and the generic setting: the first argument of these.
constexpr PartSlot k_leading_keyword_parts[] = {
    {"dateadd", 0, 3}, {"datediff", 0, 3}, {"date_trunc", 0, 2}, {"timestampadd", 0, 3}, {"timestampdiff", 0, 3}};
constexpr PartSlot k_snowflake_keyword_parts[] = {
    {"date_part", 0, 2}, {"last_day", 1, 2}, {"timeadd", 0, 3}, {"timediff", 0, 3}};
// Redshift's DATE_PART takes an identifier literal.
constexpr PartSlot k_redshift_keyword_parts[] = {{"date_part", 0, 2}};
// BigQuery's granularity comes last in the _DIFF functions and second in _TRUNC and LAST_DAY.
constexpr PartSlot k_bigquery_keyword_parts[] = {
    {"date_diff", 2, 3},  {"datetime_diff", 2, 3},  {"timestamp_diff", 2, 3},  {"time_diff", 2, 3}, {"date_trunc", 1, 2},
    {"datetime_trunc", 1, 2}, {"timestamp_trunc", 1, 2}, {"time_trunc", 1, 2}, {"last_day", 1, 2}};
// Spark's grammar reads the unit of the three-argument TIMESTAMPADD and TIMESTAMPDIFF forms (and
// their other names) as an identifier.
constexpr PartSlot k_spark_keyword_parts[] = {{"dateadd", 0, 3},       {"date_add", 0, 3},  {"timestampadd", 0, 3},
                                              {"datediff", 0, 3},      {"date_diff", 0, 3}, {"timestampdiff", 0, 3},
                                              {"timediff", 0, 3}};

// The longest name a table holds, so longer names are passed over unread.
constexpr std::size_t k_longest_name = 32;

using Table = std::unordered_map<std::string_view, FunctionTraits>;

void add_aggregates(Table& table, Names names) {
  for (std::string_view name : names) table[name].aggregate = true;
}

void add_ordered_sets(Table& table, Names names) {
  for (std::string_view name : names) {
    FunctionTraits& traits = table[name];
    traits.aggregate = true;
    traits.ordered_set = true;
  }
}

void add_parts(Table& table, std::span<const PartSlot> slots, bool keyword) {
  for (const PartSlot& slot : slots) {
    FunctionTraits& traits = table[slot.function];
    traits.part_slot = slot.slot;
    traits.part_min_arguments = slot.min_arguments;
    traits.part_keyword = keyword;
  }
}

struct DialectNames {
  Names aggregates;
  Names extra_aggregates;
  Names ordered_sets;
};

DialectNames names_of(SqlDialect::Value dialect) {
  switch (dialect) {
    case SqlDialect::Databricks: return {k_spark_aggregates, k_databricks_extra_aggregates, k_spark_ordered_sets};
    case SqlDialect::Spark: return {k_spark_aggregates, {}, k_spark_ordered_sets};
    case SqlDialect::DuckDb: return {k_duckdb_aggregates, {}, k_duckdb_ordered_sets};
    case SqlDialect::Snowflake: return {k_snowflake_aggregates, {}, k_snowflake_ordered_sets};
    case SqlDialect::BigQuery: return {k_bigquery_aggregates, {}, {}};
    case SqlDialect::Postgres: return {k_postgres_aggregates, {}, k_postgres_ordered_sets};
    case SqlDialect::Redshift: return {k_redshift_aggregates, {}, k_redshift_ordered_sets};
    case SqlDialect::Generic: return {{}, k_generic_extra_aggregates, {}};
  }
  return {};
}

Table build_table(SqlDialect::Value dialect) {
  Table table;
  add_parts(table, k_part_slots, false);
  switch (dialect) {
    case SqlDialect::Snowflake:
      add_parts(table, k_leading_keyword_parts, true);
      add_parts(table, k_snowflake_keyword_parts, true);
      break;
    case SqlDialect::Redshift:
      add_parts(table, k_leading_keyword_parts, true);
      add_parts(table, k_redshift_keyword_parts, true);
      break;
    case SqlDialect::Generic: add_parts(table, k_leading_keyword_parts, true); break;
    case SqlDialect::BigQuery: add_parts(table, k_bigquery_keyword_parts, true); break;
    case SqlDialect::Spark:
    case SqlDialect::Databricks: add_parts(table, k_spark_keyword_parts, true); break;
    default: break;
  }
  if (dialect == SqlDialect::Generic) {
    // Every dialect's aggregates; WITHIN GROUP keys are values wherever one engine reads them so.
    for (std::uint8_t other = 0; other < SqlDialect::Generic; ++other) {
      const DialectNames names = names_of(static_cast<SqlDialect::Value>(other));
      add_aggregates(table, names.aggregates);
      add_aggregates(table, names.extra_aggregates);
      add_ordered_sets(table, names.ordered_sets);
    }
  }
  const DialectNames names = names_of(dialect);
  add_aggregates(table, names.aggregates);
  add_aggregates(table, names.extra_aggregates);
  add_ordered_sets(table, names.ordered_sets);
  return table;
}

const Table& table_of(SqlDialect dialect) {
  static const std::array<Table, 8> tables = [] {
    std::array<Table, 8> built;
    for (std::uint8_t dialect = 0; dialect < built.size(); ++dialect) {
      built[dialect] = build_table(static_cast<SqlDialect::Value>(dialect));
    }
    return built;
  }();
  return tables[dialect.value()];
}

// The identifier's text lower-cased (ASCII) into `buffer` and appended after `at`; false when it
// is no identifier or would pass the longest name.
bool append_lowered(const sql::Node& part, char* buffer, std::size_t& at) {
  if (part.kind != sql::Kind::Identifier) return false;
  const std::string_view text = part.text();
  if (at + text.size() > k_longest_name) return false;
  for (const char c : text) buffer[at++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return true;
}

const FunctionTraits* find(const Table& table, std::string_view name) {
  auto found = table.find(name);
  return found == table.end() ? nullptr : &found->second;
}

}  // namespace

const FunctionTraits* function_traits(const sql::Node& call, SqlDialect dialect) {
  const sql::Node* name = call.at(sql::k_function_name);
  if (name == nullptr || name->count() == 0) return nullptr;
  const Table& table = table_of(dialect);
  char buffer[k_longest_name];
  const std::size_t parts = name->count();
  // A prefixed name such as BigQuery's HLL_COUNT.MERGE first, then the last part alone, so
  // `myschema.sum` is sum.
  if (parts >= 2) {
    std::size_t at = 0;
    if (append_lowered(*name->at(parts - 2), buffer, at) && at < k_longest_name) {
      buffer[at++] = '.';
      if (append_lowered(*name->at(parts - 1), buffer, at)) {
        if (const FunctionTraits* traits = find(table, std::string_view(buffer, at))) return traits;
      }
    }
  }
  std::size_t at = 0;
  if (!append_lowered(*name->at(parts - 1), buffer, at)) return nullptr;
  return find(table, std::string_view(buffer, at));
}

}  // namespace nuv_provider_sqlparser::analyze
