// Expression lineage: the edge kind each column gets from the position it stands in.

#include "analyze/lineage_text.hpp"

#include <gtest/gtest.h>

namespace nuv_provider_sqlparser::testing_support {
namespace {

const TableSchema k_tables{{"t", {"a", "b", "c", "x", "y", "z", "g", "o", "f", "arr", "i", "k", "s"}},
                           {"u", {"y", "z", "k"}}};

struct ExprCase {
  std::string_view expression;  // one select item over t
  Texts inputs;
};

TEST(ExpressionLineage, EdgeKindsInTheSelectList) {
  const ExprCase cases[] = {
      {"a", {"t.a identity"}},
      {"(a)", {"t.a identity"}},
      {"a + 0", {"t.a transformation"}},
      {"cast(a AS int)", {"t.a transformation"}},
      {"a::int", {"t.a transformation"}},
      {"upper(a)", {"t.a transformation"}},
      {"sum(x)", {"t.x aggregation"}},
      {"SUM(x)", {"t.x aggregation"}},
      {"myschema.sum(x)", {"t.x aggregation"}},
      {"coalesce(sum(x), 0)", {"t.x aggregation"}},
      {"sum(x) OVER (PARTITION BY g ORDER BY o)", {"t.g window", "t.o window", "t.x transformation"}},
      {"row_number() OVER (ORDER BY o)", {"t.o window"}},
      {"count(*)", {}},
      {"count(x)", {"t.x aggregation"}},
      {"count(DISTINCT x)", {"t.x aggregation"}},
      {"array_agg(x ORDER BY y)", {"t.x aggregation", "t.y sort"}},
      {"max(x) FILTER (WHERE f)", {"t.f filter", "t.x aggregation"}},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY y)", {"t.y aggregation", "t.y sort"}},
      {"CASE WHEN a > 0 THEN b ELSE c END", {"t.a conditional", "t.b transformation", "t.c transformation"}},
      {"CASE WHEN a > 0 THEN a END", {"t.a transformation", "t.a conditional"}},
      {"CASE k WHEN 1 THEN b END", {"t.b transformation", "t.k conditional"}},
      {"x IN (SELECT y FROM u WHERE z > 0)", {"t.x transformation", "u.y filter", "u.z filter"}},
      {"EXISTS (SELECT * FROM u WHERE u.k = t.k)", {"t.k filter", "u.k filter"}},
      {"EXISTS (SELECT u.* FROM u WHERE u.k = t.k)", {"t.k filter", "u.k filter"}},
      {"EXISTS (SELECT * FROM nowhere n WHERE n.k = t.k)", {"nowhere.k filter", "t.k filter"}},
      {"EXISTS (SELECT y FROM u WHERE u.k = t.k)", {"t.k filter", "u.k filter", "u.y filter"}},
      {"EXISTS (SELECT * FROM (SELECT * FROM u) v WHERE v.k = t.k)", {"t.k filter", "u.k filter"}},
      // Every branch of a set operation under EXISTS asks whether rows exist; branches whose `*`
      // lists nothing may meet branches that list columns.
      {"EXISTS (SELECT * FROM u WHERE u.k = t.k UNION ALL SELECT * FROM nowhere n WHERE n.k = t.a)",
       {"nowhere.k filter", "t.a filter", "t.k filter", "u.k filter"}},
      {"EXISTS ((SELECT * FROM u WHERE u.k = t.k) EXCEPT SELECT y FROM u)", {"t.k filter", "u.k filter", "u.y filter"}},
      {"EXISTS (SELECT u.* FROM u UNION SELECT * FROM (SELECT * FROM u) v WHERE v.z = t.k)",
       {"t.k filter", "u.z filter"}},
      {"x IN (SELECT * FROM (SELECT y FROM u) v)", {"t.x transformation", "u.y filter"}},
      {"(SELECT max(y) FROM u)", {"u.y aggregation"}},
      {"(SELECT y FROM u WHERE z = 1)", {"u.y transformation", "u.z filter"}},
      {"transform(arr, e -> e + 1)", {"t.arr transformation"}},
      {"ARRAY[a, b]", {"t.a transformation", "t.b transformation"}},
      {"x[i]", {"t.x transformation"}},
      {"a BETWEEN b AND c", {"t.a transformation", "t.b transformation", "t.c transformation"}},
      {"a LIKE b", {"t.a transformation", "t.b transformation"}},
      {"a IS NOT NULL", {"t.a transformation"}},
      {"a IN (b, 1)", {"t.a transformation", "t.b transformation"}},
      {"trim(a)", {"t.a transformation"}},
      {"substring(s FROM 2 FOR 3)", {"t.s transformation"}},
      {"datediff(day, a, b)", {"t.a transformation", "t.b transformation"}},
      {"date_trunc(month, a)", {"t.a transformation"}},
      {"current_date", {}},
      {"1", {}},
  };
  for (const ExprCase& c : cases) {
    SCOPED_TRACE(c.expression);
    const QueryLineage lineage = analyze_sql("select " + std::string(c.expression) + " from t", k_tables);
    ASSERT_EQ(outcome(lineage), "traced");
    ASSERT_EQ(lineage.outputs.size(), 1u);
    Texts got = inputs_text(lineage.outputs[0].inputs);
    Texts want = c.inputs;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Each dialect's aggregates are its engine's: their arguments are aggregations, where another
// engine's aggregate of that name (or a function it lacks) is a transformation. An ordered-set
// aggregate is an aggregate of its WITHIN GROUP keys; elsewhere those keys only order.
TEST(ExpressionLineage, AggregatesAreTheDialectsOwn) {
  const TableSchema tables{{"t", {"k", "x", "y", "s"}}, {"T", {"K", "X", "Y", "S"}}};
  struct Case {
    SqlDialect dialect;
    std::string_view expression;  // one select item over t
    Texts inputs;
  };
  const Case cases[] = {
      // DuckDB 1.5.6, duckdb_functions() of type aggregate, and its aggregate macros.
      {SqlDialect::DuckDb, "list(x)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "mode(x)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "quantile_cont(x, 0.5)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "quantile_disc(x, 0.5)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "product(x)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "histogram(x)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "arbitrary(x)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "entropy(x)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "fsum(x)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "arg_max(x, y)", {"t.x aggregation", "t.y aggregation"}},
      {SqlDialect::DuckDb, "geomean(x)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "json_group_array(x)", {"t.x aggregation"}},
      {SqlDialect::DuckDb, "mode() WITHIN GROUP (ORDER BY x)", {"t.x aggregation", "t.x sort"}},
      {SqlDialect::DuckDb, "percentile_disc(0.5) WITHIN GROUP (ORDER BY x)", {"t.x aggregation", "t.x sort"}},
      // DuckDB has no aggregate first_value (a window function) nor every.
      {SqlDialect::DuckDb, "first_value(x)", {"t.x transformation"}},
      {SqlDialect::DuckDb, "every(x)", {"t.x transformation"}},
      // PostgreSQL 15, pg_proc's aggregates.
      {SqlDialect::Postgres, "json_agg(x)", {"t.x aggregation"}},
      {SqlDialect::Postgres, "jsonb_agg(x)", {"t.x aggregation"}},
      {SqlDialect::Postgres, "json_object_agg(k, x)", {"t.k aggregation", "t.x aggregation"}},
      {SqlDialect::Postgres, "jsonb_object_agg(k, x)", {"t.k aggregation", "t.x aggregation"}},
      {SqlDialect::Postgres, "xmlagg(s)", {"t.s aggregation"}},
      {SqlDialect::Postgres, "regr_slope(y, x)", {"t.x aggregation", "t.y aggregation"}},
      {SqlDialect::Postgres, "string_agg(s, ',' ORDER BY y)", {"t.s aggregation", "t.y sort"}},
      {SqlDialect::Postgres, "percentile_disc(0.5) WITHIN GROUP (ORDER BY x)", {"t.x aggregation", "t.x sort"}},
      {SqlDialect::Postgres, "mode() WITHIN GROUP (ORDER BY x DESC)", {"t.x aggregation", "t.x sort"}},
      // A hypothetical-set aggregate: the rank 3 would have among the values of x.
      {SqlDialect::Postgres, "rank(3) WITHIN GROUP (ORDER BY x)", {"t.x aggregation", "t.x sort"}},
      {SqlDialect::Postgres, "rank() OVER (ORDER BY x)", {"t.x window"}},
      // PostgreSQL has no median, listagg or count_if.
      {SqlDialect::Postgres, "median(x)", {"t.x transformation"}},
      {SqlDialect::Postgres, "count_if(x > 1)", {"t.x transformation"}},
      // Snowflake: LISTAGG's WITHIN GROUP only orders the list.
      {SqlDialect::Snowflake, "listagg(s, ',') WITHIN GROUP (ORDER BY y)", {"T.S aggregation", "T.Y sort"}},
      {SqlDialect::Snowflake, "array_agg(s) WITHIN GROUP (ORDER BY y)", {"T.S aggregation", "T.Y sort"}},
      {SqlDialect::Snowflake, "percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", {"T.X aggregation", "T.X sort"}},
      {SqlDialect::Snowflake, "booland_agg(x > 0)", {"T.X aggregation"}},
      {SqlDialect::Snowflake, "object_agg(k, x)", {"T.K aggregation", "T.X aggregation"}},
      {SqlDialect::Snowflake, "hash_agg(x)", {"T.X aggregation"}},
      // Redshift.
      {SqlDialect::Redshift, "listagg(s, ',') WITHIN GROUP (ORDER BY y)", {"t.s aggregation", "t.y sort"}},
      {SqlDialect::Redshift, "median(x)", {"t.x aggregation"}},
      {SqlDialect::Redshift, "percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", {"t.x aggregation", "t.x sort"}},
      // BigQuery, HLL_COUNT's functions by their prefixed names.
      {SqlDialect::BigQuery, "logical_and(x > 0)", {"t.x aggregation"}},
      {SqlDialect::BigQuery, "array_concat_agg(x)", {"t.x aggregation"}},
      {SqlDialect::BigQuery, "approx_quantiles(x, 4)", {"t.x aggregation"}},
      {SqlDialect::BigQuery, "hll_count.merge(x)", {"t.x aggregation"}},
      {SqlDialect::BigQuery, "percentile_cont(x, 0.5) OVER ()", {"t.x transformation"}},
      {SqlDialect::BigQuery, "mydataset.merge(x)", {"t.x transformation"}},
      // Spark and Databricks: first_value is an aggregate there.
      {SqlDialect::Spark, "collect_list(x)", {"t.x aggregation"}},
      {SqlDialect::Spark, "percentile_approx(x, 0.5)", {"t.x aggregation"}},
      {SqlDialect::Spark, "first_value(x)", {"t.x aggregation"}},
      {SqlDialect::Spark, "mode() WITHIN GROUP (ORDER BY x)", {"t.x aggregation", "t.x sort"}},
      {SqlDialect::Databricks, "try_sum(x)", {"t.x aggregation"}},
      {SqlDialect::Databricks, "approx_top_k(x)", {"t.x aggregation"}},
      // The generic setting takes every dialect's.
      {SqlDialect::Generic, "list(x)", {"t.x aggregation"}},
      {SqlDialect::Generic, "json_agg(x)", {"t.x aggregation"}},
      {SqlDialect::Generic, "booland_agg(x)", {"t.x aggregation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dialect.name()) + ": " + std::string(c.expression));
    const QueryLineage lineage = analyze_sql("select " + std::string(c.expression) + " as v from t", tables, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced");
    ASSERT_EQ(lineage.outputs.size(), 1u);
    Texts got = inputs_text(lineage.outputs[0].inputs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.inputs);
  }
}

TEST(ExpressionLineage, ClausePositionsKeepTheirKind) {
  const QueryLineage lineage = analyze_sql("select k from t where CASE WHEN a > 0 THEN b ELSE c END = 1", k_tables);
  ASSERT_EQ(outcome(lineage), "traced");
  EXPECT_EQ(inputs_text(lineage.row_inputs), (Texts{"t.a filter", "t.b filter", "t.c filter"}));
  const QueryLineage nested = analyze_sql("select k from t where x in (select y from u where z > 0)", k_tables);
  EXPECT_EQ(inputs_text(nested.row_inputs), (Texts{"t.x filter", "u.y filter", "u.z filter"}));
  const QueryLineage window = analyze_sql("select k from t qualify sum(x) over (partition by g) > 0", k_tables);
  EXPECT_EQ(inputs_text(window.row_inputs), (Texts{"t.g filter", "t.x filter"}));
}

TEST(ExpressionLineage, NamedWindows) {
  const QueryLineage lineage = analyze_sql("select sum(x) over w from t window w as (partition by g)", k_tables);
  ASSERT_EQ(outcome(lineage), "traced");
  EXPECT_EQ(inputs_text(lineage.outputs[0].inputs), (Texts{"t.g window", "t.x transformation"}));
  const QueryLineage built_on = analyze_sql(
      "select sum(x) over (w order by o) from t window w as (partition by g)", k_tables);
  Texts got = inputs_text(built_on.outputs[0].inputs);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Texts{"t.g window", "t.o window", "t.x transformation"}));
  // Windows named after each other in a circle end.
  EXPECT_EQ(outcome(analyze_sql("select sum(x) over w1 from t window w1 as (w2 order by o), w2 as (w1 order by g)",
                                k_tables)),
            "traced");
  EXPECT_EQ(outcome(analyze_sql("select sum(x) over w from t", k_tables)), "unknown window `w`");
}

TEST(ExpressionLineage, FormsThatHideNestedConstructsFail) {
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  const Case cases[] = {
      {"select ARRAY[(SELECT 1)] from t", "a subquery inside a `Array` is not supported"},
      {"select struct(CASE WHEN a > 0 THEN 1 END AS s) from t", "CASE inside a `Struct` is not supported"},
      {"select trim(CASE WHEN a > 0 THEN b END) from t", "CASE inside a `Trim` is not supported"},
      {"select a = ANY (SELECT y FROM u) from t", "a subquery inside a `AnyOp` is not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(analyze_sql(c.sql, k_tables)), c.message) << c.sql;
  // Without such a construct, names inside are read as transformations.
  const QueryLineage plain = analyze_sql("select struct(a AS p, b AS q) from t", k_tables);
  ASSERT_EQ(outcome(plain), "traced");
  EXPECT_EQ(inputs_text(plain.outputs[0].inputs), (Texts{"t.a transformation", "t.b transformation"}));
}

TEST(ExpressionLineage, LambdaParametersAreNoColumns) {
  const QueryLineage lineage = analyze_sql("select filter(arr, x -> x.f > k) from t", k_tables);
  ASSERT_EQ(outcome(lineage), "traced");
  EXPECT_EQ(inputs_text(lineage.outputs[0].inputs), (Texts{"t.arr transformation", "t.k transformation"}));
}

// A word that names a date part is a keyword only where the function takes the part; where the
// engine evaluates that argument (PostgreSQL's and DuckDB's date_trunc, whose part is a text),
// a FROM source's column of that name is the column. Where the grammar takes a keyword there
// (Snowflake, Redshift and the generic setting's DATEADD and the like, BigQuery's granularities,
// Spark's units) it is one whatever the columns; BigQuery's WEEK(MONDAY) is a part.
TEST(ExpressionLineage, DatePartWordsOnlyAtThePartPosition) {
  const TableSchema spine{{"t", {"day", "amount", "d", "start_date", "days", "week", "monday", "month"}},
                          {"S", {"D"}},
                          {"SNOW", {"DAY", "D", "MONTH"}}};
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    Texts first;  // the inputs of the first output column
    Texts rows;
  };
  const Case cases[] = {
      {SqlDialect::Postgres, "SELECT date_trunc('month', day) AS m, sum(amount) FROM t GROUP BY 1", {"t.day transformation"},
       {"t.day group_by"}},
      {SqlDialect::Snowflake, "select dateadd(day, 1, d) from s", {"S.D transformation"}, {}},
      {SqlDialect::Snowflake, "select dateadd(day, 1, d) from snow", {"SNOW.D transformation"}, {}},
      {SqlDialect::Snowflake, "select datediff(DAY, d, day) from snow", {"SNOW.D transformation", "SNOW.DAY transformation"}, {}},
      {SqlDialect::Snowflake, "select date_trunc(month, d) from snow", {"SNOW.D transformation"}, {}},
      {SqlDialect::Snowflake, "select timestampadd(day, 1, d) from snow", {"SNOW.D transformation"}, {}},
      {SqlDialect::Snowflake, "select timestampdiff(day, d, d) from snow", {"SNOW.D transformation"}, {}},
      {SqlDialect::Generic, "select datediff(day, start_date, d) from t", {"t.d transformation", "t.start_date transformation"},
       {}},
      {SqlDialect::Generic, "select date_trunc(week, d) from t", {"t.d transformation"}, {}},
      // DuckDB's and PostgreSQL's date_trunc evaluate the part: a column `month` is read.
      {SqlDialect::DuckDb, "select date_trunc(month, day) from t", {"t.day transformation", "t.month transformation"}, {}},
      {SqlDialect::Postgres, "select date_trunc(month, d) from t", {"t.d transformation", "t.month transformation"}, {}},
      {SqlDialect::BigQuery, "select date_trunc(d, week(monday)) from t", {"t.d transformation"}, {}},
      {SqlDialect::BigQuery, "select extract(week(monday) from d) from t", {"t.d transformation"}, {}},
      {SqlDialect::BigQuery, "select date_diff(d, start_date, WEEK(SUNDAY)) from t",
       {"t.d transformation", "t.start_date transformation"}, {}},
      {SqlDialect::BigQuery, "select last_day(d, week(saturday)) from t", {"t.d transformation"}, {}},
      {SqlDialect::BigQuery, "select timestamp_trunc(d, week(friday)) from t", {"t.d transformation"}, {}},
      {SqlDialect::Spark, "select date_add(start_date, days) from t", {"t.days transformation", "t.start_date transformation"},
       {}},
      // BigQuery's granularity is a keyword of its grammar ("A valid date part name is required"
      // for anything else), whatever columns the FROM has.
      {SqlDialect::BigQuery, "select date_trunc(day, week) from t", {"t.day transformation"}, {}},
      {SqlDialect::BigQuery, "select date_diff(d, amount, day) from t", {"t.amount transformation", "t.d transformation"},
       {}},
      {SqlDialect::BigQuery, "select date_diff(x, y, day) from u", {"u.x transformation", "u.y transformation"}, {}},
      {SqlDialect::BigQuery, "select timestamp_diff(d, start_date, day) from t",
       {"t.d transformation", "t.start_date transformation"}, {}},
      {SqlDialect::BigQuery, "select datetime_diff(d, start_date, week) from t",
       {"t.d transformation", "t.start_date transformation"}, {}},
      {SqlDialect::BigQuery, "select time_diff(d, start_date, day) from t",
       {"t.d transformation", "t.start_date transformation"}, {}},
      {SqlDialect::BigQuery, "select date_trunc(d, month) from t", {"t.d transformation"}, {}},
      {SqlDialect::BigQuery, "select datetime_trunc(d, day) from t", {"t.d transformation"}, {}},
      {SqlDialect::BigQuery, "select timestamp_trunc(d, day, 'UTC') from t", {"t.d transformation"}, {}},
      {SqlDialect::BigQuery, "select time_trunc(d, day) from t", {"t.d transformation"}, {}},
      {SqlDialect::BigQuery, "select last_day(d, month) from t", {"t.d transformation"}, {}},
      // Intervals and EXTRACT hold their part in their own grammar.
      {SqlDialect::BigQuery, "select date_add(d, interval 1 day) from t", {"t.d transformation"}, {}},
      {SqlDialect::BigQuery, "select date_sub(d, interval 1 month) from t", {"t.d transformation"}, {}},
      {SqlDialect::BigQuery, "select extract(day from d) from t", {"t.d transformation"}, {}},
      // Spark's and Databricks' grammar reads the unit of the three-argument TIMESTAMPADD and
      // TIMESTAMPDIFF forms (DATEADD, DATE_ADD, DATEDIFF, DATE_DIFF) as an identifier.
      {SqlDialect::Spark, "select timestampdiff(day, start_date, d) from t",
       {"t.d transformation", "t.start_date transformation"}, {}},
      {SqlDialect::Spark, "select datediff(day, start_date, d) from t",
       {"t.d transformation", "t.start_date transformation"}, {}},
      {SqlDialect::Spark, "select timestampadd(month, 1, d) from t", {"t.d transformation"}, {}},
      {SqlDialect::Databricks, "select dateadd(week, 1, d) from t", {"t.d transformation"}, {}},
      {SqlDialect::Databricks, "select date_diff(day, start_date, d) from t",
       {"t.d transformation", "t.start_date transformation"}, {}},
      // Their two-argument DATEDIFF takes two dates; DATE_PART takes its field as a text value, so
      // a column there is that column.
      {SqlDialect::Spark, "select datediff(d, day) from t", {"t.d transformation", "t.day transformation"}, {}},
      {SqlDialect::Databricks, "select date_part(day, d) from t", {"t.d transformation", "t.day transformation"}, {}},
      // Snowflake's DATE_PART, LAST_DAY, TIMEADD and TIMEDIFF take the part as a keyword.
      {SqlDialect::Snowflake, "select date_part(day, d) from snow", {"SNOW.D transformation"}, {}},
      {SqlDialect::Snowflake, "select last_day(d, month) from snow", {"SNOW.D transformation"}, {}},
      {SqlDialect::Snowflake, "select timeadd(day, 1, d) from snow", {"SNOW.D transformation"}, {}},
      {SqlDialect::Snowflake, "select timediff(day, d, d) from snow", {"SNOW.D transformation"}, {}},
      {SqlDialect::Snowflake, "select date_part('day', d) from snow", {"SNOW.D transformation"}, {}},
      // Redshift's DATE_PART takes an identifier literal.
      {SqlDialect::Redshift, "select date_part(day, d) from t", {"t.d transformation"}, {}},
      // DuckDB's DATE_PART evaluates its part.
      {SqlDialect::DuckDb, "select date_part(day, d) from t", {"t.d transformation", "t.day transformation"}, {}},
      {SqlDialect::Redshift, "select datediff(week, d, day) from t", {"t.d transformation", "t.day transformation"}, {}},
      {SqlDialect::Redshift, "select datediff(week, x, y) from u", {"u.x transformation", "u.y transformation"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, spine, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced");
    Texts got = inputs_text(lineage.outputs[0].inputs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.first);
    EXPECT_EQ(inputs_text(lineage.row_inputs), c.rows);
  }
  // Elsewhere week(...) is a call, and a weekday word in it a column.
  EXPECT_EQ(outcome(analyze_sql("select date_trunc(d, week(monday)) from t", TableSchema{{"t", {"d"}}}, SqlDialect::Generic)),
            "`monday` could not be resolved to a column");
}

// A date-part keyword is a keyword whatever its case: the digests don't change with it. A column
// read at that place keeps its own text, and another part is another digest.
TEST(ExpressionLineage, DatePartCaseChangesNoDigest) {
  const TableSchema tables{{"t", {"d", "e", "month"}}, {"T", {"D", "E"}}};
  struct Case {
    SqlDialect dialect;
    std::string_view one;
    std::string_view other;
    bool same;
  };
  const Case cases[] = {
      {SqlDialect::Snowflake, "dateadd(DAY, 1, d)", "dateadd(day, 1, d)", true},
      {SqlDialect::Snowflake, "datediff(Day, d, e)", "DATEDIFF(day, d, e)", true},
      {SqlDialect::Generic, "date_trunc(WEEK, d)", "date_trunc(week, d)", true},
      {SqlDialect::BigQuery, "date_trunc(d, MONTH)", "date_trunc(d, month)", true},
      {SqlDialect::BigQuery, "date_trunc(d, WEEK(MONDAY))", "date_trunc(d, week(monday))", true},
      {SqlDialect::BigQuery, "extract(WEEK(MONDAY) from d)", "extract(week(monday) from d)", true},
      {SqlDialect::BigQuery, "extract(DAY from d)", "extract(day from d)", true},
      {SqlDialect::Snowflake, "dateadd(day, 1, d)", "dateadd(month, 1, d)", false},
      {SqlDialect::BigQuery, "date_trunc(d, week(monday))", "date_trunc(d, week(sunday))", false},
      // PostgreSQL reads the column `month` there: the same column whatever its spelling.
      {SqlDialect::Postgres, "date_trunc(MONTH, d)", "date_trunc(month, d)", true},
      {SqlDialect::Postgres, "date_trunc(month, d)", "date_trunc('month', d)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.one) + " / " + std::string(c.other));
    const QueryLineage one = analyze_sql("select " + std::string(c.one) + " as v from t", tables, c.dialect);
    const QueryLineage other = analyze_sql("select " + std::string(c.other) + " as v from t", tables, c.dialect);
    ASSERT_EQ(outcome(one), "traced");
    ASSERT_EQ(outcome(other), "traced");
    EXPECT_EQ(one.outputs[0].expression_digest == other.outputs[0].expression_digest, c.same);
  }
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
