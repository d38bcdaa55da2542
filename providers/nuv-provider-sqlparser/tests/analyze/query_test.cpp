// Query levels: WITH and CTE scopes, ORDER BY with LIMIT/OFFSET/FETCH, set operations, VALUES.

#include "analyze/lineage_text.hpp"

#include <nuv_core/text/case.hpp>

#include <gtest/gtest.h>

namespace nuv_provider_sqlparser::testing_support {
namespace {

const TableSchema k_tables{{"t", {"a", "b", "x"}}, {"u", {"a", "b", "c", "y"}}, {"other", {"z"}}};

struct ColumnCase {
  std::string_view name;
  std::string_view sql;
  Texts names;
  std::vector<Texts> inputs;  // per output column
};

TEST(QueryLevels, CteScopesAndRenames) {
  const ColumnCase cases[] = {
      {"a later CTE reads an earlier one", "with a as (select x from t), b as (select x from a) select x from b", {"x"},
       {{"t.x identity"}}},
      {"a CTE does not see itself or later CTEs: the name is a table",
       "with a as (select y from u2), u2 as (select y from u) select y from a", {"y"}, {{"u2.y identity"}}},
      {"an inner WITH hides an outer CTE inside itself only",
       "with a as (select x from t) select * from (with a as (select y from u) select * from a) d, a", {"y", "x"},
       {{"u.y identity"}, {"t.x identity"}}},
      {"listed names rename the first columns", "with a (x, y) as (select 1, 2, 3) select * from a", {"x", "y", "3"},
       {{}, {}, {}}},
      {"a one-part name that is a CTE is the CTE", "with t as (select c as a from u) select a from t", {"a"},
       {{"u.c identity"}}},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(names_of(lineage), c.names);
    for (std::size_t index = 0; index < c.inputs.size() && index < lineage.outputs.size(); ++index) {
      EXPECT_EQ(inputs_text(lineage.outputs[index].inputs), c.inputs[index]) << lineage.outputs[index].name;
    }
  }
}

TEST(QueryLevels, FailuresEndTheWalk) {
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  const Case cases[] = {
      {"with a (x, y, z) as (select 1, 2) select * from a", "3 column names given for 2 columns"},
      {"with recursive a as (select 1) select * from a", "recursive CTEs are not supported"},
      {"with unused as (select * from nowhere) select a from t", "`select *` over `nowhere`, whose columns are unknown"},
      {"select a, b from t union select a, b, c from u", "UNION branches have 2 and 3 columns"},
      {"select a from t union all (select a, b from t except select a from u)", "EXCEPT branches have 2 and 1 columns"},
      {"table t", "unsupported query body: a `Table`"},
      {"select a from t |> where a > 1", "pipe syntax is not supported"},
  };
  for (const Case& c : cases) {
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    EXPECT_EQ(outcome(lineage), c.message) << c.sql;
  }
}

TEST(QueryLevels, AnUnreferencedCteAddsNothing) {
  const QueryLineage with_cte = analyze_sql("with unused as (select z from other where z > 0) select a from t", k_tables);
  const QueryLineage without = analyze_sql("select a from t", k_tables);
  EXPECT_EQ(with_cte.relations_read, without.relations_read);
  EXPECT_EQ(with_cte.row_inputs, without.row_inputs);
  EXPECT_EQ(with_cte.outputs, without.outputs);
}

TEST(QueryLevels, OrderByCountsOnlyWithLimitOffsetOrFetch) {
  const std::string plain = analyze_sql("select a, b from t", k_tables).row_digest;
  EXPECT_EQ(analyze_sql("select a, b from t order by b", k_tables).row_digest,
            analyze_sql("select a, b from t", k_tables).row_digest);
  EXPECT_TRUE(analyze_sql("select a, b from t order by b", k_tables).row_inputs.empty());
  // Every level re-digests its body's digest, so the level itself counts.
  EXPECT_NE(analyze_sql("select * from (select a, b from t) d", k_tables).row_digest,
            analyze_sql("select * from (select a, b from t limit 5) d", k_tables).row_digest);

  struct Case {
    std::string_view sql;
    Texts rows;
    std::string_view note;  // empty: none
  };
  const Case cases[] = {
      {"select a, b from t order by 2 limit 5", {"t.b sort"}, ""},
      {"select a, b from t order by b limit 5", {"t.b sort"}, ""},
      {"select a, b from t order by b offset 5", {"t.b sort"}, ""},
      {"select a, b from t order by b fetch first 3 rows only", {"t.b sort"}, ""},
      {"select a + b as s from t order by all limit 5", {"t.a sort", "t.b sort"}, ""},
      {"select a, b from t order by 0 limit 5", {}, "an ORDER BY a `Value` over a set operation or subquery was not resolved; the sort is recorded by text only"},
      {"select a, b from t order by 3 limit 5", {}, "an ORDER BY a `Value` over a set operation or subquery was not resolved; the sort is recorded by text only"},
      {"select a, b from t order by '2' limit 5", {}, "an ORDER BY a `Value` over a set operation or subquery was not resolved; the sort is recorded by text only"},
      {"select a from t order by zz limit 5", {}, "an ORDER BY a `Identifier` over a set operation or subquery was not resolved; the sort is recorded by text only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(inputs_text(lineage.row_inputs), c.rows);
    if (c.note.empty()) EXPECT_TRUE(lineage.diagnostics.empty());
    else EXPECT_EQ(lineage.diagnostics, Texts{std::string(c.note)});
    EXPECT_NE(lineage.row_digest, plain);
  }
  EXPECT_EQ(analyze_sql("select a, b from t order by b limit 5", k_tables).row_digest,
            analyze_sql("select a, b from t order by 2 limit 5", k_tables).row_digest);
  EXPECT_NE(analyze_sql("select a, b from t order by b desc limit 5", k_tables).row_digest,
            analyze_sql("select a, b from t order by b limit 5", k_tables).row_digest);
  // A parenthesised query's own clauses are a link of the digest chain below the outer level's.
  EXPECT_NE(analyze_sql("(select a from t order by a limit 3) limit 5", k_tables).row_digest,
            analyze_sql("(select a from t) limit 5", k_tables).row_digest);
}

// Keys that name no output column are read in the SELECT's own scope, as the warehouse reads them,
// whenever the order decides the rows (LIMIT, FETCH, TOP, DISTINCT ON).
TEST(QueryLevels, OrderKeysOfAPlainSelectResolveInItsScope) {
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    Texts rows;
  };
  const Case cases[] = {
      {SqlDialect::Generic, "select a from t order by b limit 5", {"t.b sort"}},
      {SqlDialect::Generic, "select a from t as q order by q.b desc limit 5", {"t.b sort"}},
      {SqlDialect::Generic, "select a from t order by a + x limit 5", {"t.a sort", "t.x sort"}},
      {SqlDialect::Generic, "select a, count(*) from t group by a order by count(*) desc limit 5", {"t.a group_by"}},
      {SqlDialect::Generic, "select a from t where exists (select 1 from u order by u.c limit 1) order by b limit 5",
       {"t.b sort", "u.c filter"}},
      {SqlDialect::Generic, "select top 5 a from t order by b", {"t.b sort"}},
      {SqlDialect::Postgres, "select distinct on (a) a from t order by a, x",
       {"t.a group_by", "t.a sort", "t.x sort"}},
      {SqlDialect::Generic, "select a from t order by b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, k_tables, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(inputs_text(lineage.row_inputs), c.rows);
    EXPECT_TRUE(lineage.diagnostics.empty()) << lineage.diagnostics.front();
  }
  EXPECT_NE(analyze_sql("select top 5 a from t order by b", k_tables).row_digest,
            analyze_sql("select top 5 a from t order by x", k_tables).row_digest);
}

TEST(SetOperations, PairColumnsAndGroupDistinctRows) {
  struct Case {
    std::string_view sql;
    Texts names;
    std::vector<Texts> inputs;
    Texts rows;
  };
  const Case cases[] = {
      {"select a, b from t union select c, y from u", {"a", "b"}, {{"t.a identity", "u.c identity"}, {"t.b identity", "u.y identity"}},
       {"t.a group_by", "t.b group_by", "u.c group_by", "u.y group_by"}},
      {"select a from t union all select c from u", {"a"}, {{"t.a identity", "u.c identity"}}, {}},
      {"select a from t intersect all select c from u", {"a"}, {{"t.a identity", "u.c identity"}}, {}},
      {"select a from t union all select c from u union select y from u", {"a"},
       {{"t.a identity", "u.c identity", "u.y identity"}}, {"t.a group_by", "u.c group_by", "u.y group_by"}},
      {"select a from t union select c from u union all select y from u", {"a"},
       {{"t.a identity", "u.c identity", "u.y identity"}}, {"t.a group_by", "u.c group_by"}},
      // BY NAME pairs by name: the left branch's order, then the right-only columns.
      {"select a, b from t union all by name select b, a from u", {"a", "b"},
       {{"t.a identity", "u.a identity"}, {"t.b identity", "u.b identity"}}, {}},
      {"select a, x from t union by name select c, a from u", {"a", "x", "c"},
       {{"t.a identity", "u.a identity"}, {"t.x identity"}, {"u.c identity"}},
       {"t.a group_by", "t.x group_by", "u.a group_by", "u.c group_by"}},
      {"values (1, 'a'), (2, 'b')", {"column1", "column2"}, {{}, {}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(names_of(lineage), c.names);
    for (std::size_t index = 0; index < c.inputs.size() && index < lineage.outputs.size(); ++index) {
      EXPECT_EQ(inputs_text(lineage.outputs[index].inputs), c.inputs[index]);
    }
    EXPECT_EQ(inputs_text(lineage.row_inputs), c.rows);
  }
}

TEST(SetOperations, DigestsAndConfidence) {
  EXPECT_NE(analyze_sql("select a from t union select c from u", k_tables).row_digest,
            analyze_sql("select a from t union all select c from u", k_tables).row_digest);
  EXPECT_NE(analyze_sql("select a from t union select c from u", k_tables).outputs[0].expression_digest,
            analyze_sql("select a from t except select c from u", k_tables).outputs[0].expression_digest);
  const QueryLineage mixed = analyze_sql("select a from t union all select q from unknown_table", k_tables);
  ASSERT_EQ(mixed.outputs.size(), 1u);
  EXPECT_EQ(mixed.outputs[0].confidence, Confidence::Inferred);
  EXPECT_EQ(mixed.confidence, Confidence::Inferred);
}

TEST(ValuesLists, ColumnsByPositionWithFixedDigests) {
  const QueryLineage lineage = analyze_sql("values (1, 'a')");
  ASSERT_EQ(outcome(lineage), "traced");
  EXPECT_EQ(names_of(lineage), (Texts{"column1", "column2"}));
  EXPECT_EQ(lineage.outputs[0].expression_digest, "8bf5090dc9fdbb51b70ab029aa4ae3f9fa842720093d525384819ed68437a317");
  EXPECT_EQ(lineage.outputs[0].confidence, Confidence::Exact);
  EXPECT_TRUE(lineage.relations_read.empty());
  EXPECT_NE(analyze_sql("values (1)").row_digest, analyze_sql("values (2)").row_digest);
  // Literal cells keep the digest of the position whatever they hold.
  EXPECT_EQ(analyze_sql("values (2 + 3, current_date)").outputs[0].expression_digest, lineage.outputs[0].expression_digest);
}

// Each cell is an expression in the scope the list stands in, column k reading the k-th cells of
// every row. PostgreSQL 15's view_column_usage and view_table_usage beside each row (the judge
// test runs them too).
TEST(ValuesLists, CellsReadWhatTheyName) {
  const TableSchema tables{{"orders", {"id", "amount", "OrderTotal", "customer_id"}}, {"customers", {"id", "name"}}};
  struct Case {
    std::string_view sql;
    Texts names;
    std::vector<Texts> inputs;  // per output column
    Texts rows;
    Texts relations;
  };
  const Case cases[] = {
      // PostgreSQL: id, v; used orders.id, orders.amount, orders.OrderTotal
      {"select o.id, s.v from orders o cross join lateral (values (o.amount), (o.\"OrderTotal\")) as s(v)",
       {"id", "v"}, {{"orders.id identity"}, {"orders.OrderTotal identity", "orders.amount identity"}}, {}, {"orders"}},
      {"select s.v from orders o, lateral (values (o.amount + 1), (0)) s(v)",
       {"v"}, {{"orders.amount transformation"}}, {}, {"orders"}},
      // PostgreSQL: m; used orders.amount
      {"select * from (values ((select max(amount) from orders))) v(m)", {"m"}, {{"orders.amount aggregation"}}, {}, {"orders"}},
      // PostgreSQL: column1, column2; used orders.id, orders.amount, orders.customer_id, customers.id
      {"select v.* from orders o, lateral (values (o.amount, 1), (o.id, (select max(id) from customers c where c.id = o.customer_id))) v",
       {"column1", "column2"},
       {{"orders.amount identity", "orders.id identity"},
        {"customers.id aggregation", "customers.id filter", "orders.customer_id filter"}},
       {}, {"customers", "orders"}},
      // A subquery's rows decide a cell's value, and its tables are read.
      {"values ((select name from customers where id > 0))", {"column1"}, {{"customers.id filter", "customers.name transformation"}},
       {}, {"customers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, tables, SqlDialect::Postgres);
    expect_traced(lineage, c.names, c.inputs, c.rows);
    EXPECT_EQ(relations_text(lineage.relations_read), c.relations);
    EXPECT_EQ(lineage.confidence, Confidence::Exact);
  }
  // A column of cells that read columns hashes what they read.
  const auto digest_of = [&](std::string_view sql) {
    return analyze_sql(sql, tables, SqlDialect::Postgres).outputs.back().expression_digest;
  };
  EXPECT_NE(digest_of("select s.v from orders o, lateral (values (o.amount)) s(v)"),
            digest_of("select s.v from orders o, lateral (values (o.id)) s(v)"));
  EXPECT_NE(digest_of("select s.v from orders o, lateral (values (o.amount)) s(v)"), digest_of("select s.v from (values (1)) s(v)"));
  // A cell of a table of unknown columns assumes its column.
  const QueryLineage assumed = analyze_sql("select s.v from t, lateral (values (t.a)) s(v)", tables, SqlDialect::Postgres);
  ASSERT_EQ(outcome(assumed), "traced");
  EXPECT_EQ(assumed.confidence, Confidence::Inferred);

  // PostgreSQL refuses all three ("invalid reference to FROM-clause entry for table "o"",
  // "column "x" does not exist", "VALUES lists must all be the same length").
  const std::initializer_list<Refusal> refusals = {
      {"select s.v from orders o, (values (o.amount)) s(v)", "`o.amount` could not be resolved to a column"},
      {"values (x)", "`x` could not be resolved to a column"},
      {"values (1, 2), (3)", "VALUES rows of 2 and 1 values"},
  };
  expect_refusals(refusals, tables, SqlDialect::Postgres);
}

// The names each warehouse gives VALUES columns: PostgreSQL (and Redshift) `column1`, DuckDB
// 1.5.6 `col0`, Spark and Databricks `col1`, Snowflake `COLUMN1`. BigQuery has no VALUES lists;
// it and the generic setting keep PostgreSQL's names.
TEST(ValuesLists, NamedAsTheWarehouseNamesThem) {
  struct Case {
    SqlDialect dialect;
    Texts names;
  };
  const Case cases[] = {
      {SqlDialect::Postgres, {"column1", "column2"}},  {SqlDialect::Redshift, {"column1", "column2"}},
      {SqlDialect::Generic, {"column1", "column2"}},   {SqlDialect::BigQuery, {"column1", "column2"}},
      {SqlDialect::DuckDb, {"col0", "col1"}},          {SqlDialect::Spark, {"col1", "col2"}},
      {SqlDialect::Databricks, {"col1", "col2"}},      {SqlDialect::Snowflake, {"COLUMN1", "COLUMN2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dialect.name()));
    const QueryLineage lineage = analyze_sql("select * from (values (1, 'a'), (2, 'b')) as v", {}, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(names_of(lineage), c.names);
    // A reader of the first name as written unquoted in the warehouse's own docs resolves.
    const std::string reader = "select " + nuv_core::text::lower_case(c.names.front()) + " from (values (1, 'a')) as v";
    EXPECT_EQ(outcome(analyze_sql(reader, {}, c.dialect)), "traced") << reader;
  }
  // DuckDB renames the first ones by the alias and keeps the others' names.
  EXPECT_EQ(names_of(analyze_sql("select * from (values (1, 2)) as v(a)", {}, SqlDialect::DuckDb)), (Texts{"a", "col1"}));
}

// A count of LIMIT, OFFSET or FETCH may be a subquery: what it reads decides which rows remain,
// and its tables are read. PostgreSQL 15's view_column_usage and view_table_usage beside each.
TEST(QueryLevels, RowCountSubqueriesAreRead) {
  const TableSchema tables{{"orders", {"id", "amount"}}, {"customers", {"id", "name"}}};
  struct Case {
    std::string_view sql;
    Texts rows;
    Texts relations;
  };
  const Case cases[] = {
      // PostgreSQL: used orders.id; tables customers, orders
      {"select id from orders limit (select count(*) from customers)", {}, {"customers", "orders"}},
      // PostgreSQL: used orders.id, customers.id
      {"select id from orders offset (select max(id) from customers)", {"customers.id filter"}, {"customers", "orders"}},
      // PostgreSQL: used orders.id, customers.name
      {"select id from orders order by id limit (select count(name) from customers)",
       {"customers.name filter", "orders.id sort"}, {"customers", "orders"}},
      {"select id from orders fetch first (select count(*) from customers where name > 'a') rows only",
       {"customers.name filter"}, {"customers", "orders"}},
      {"select id from orders limit 5 offset 2", {}, {"orders"}},
      // Correlated, inside a LATERAL subquery.
      {"select s.id from customers c, lateral (select id from orders limit (select max(amount) from orders where id = c.id)) s",
       {"customers.id filter", "orders.amount filter", "orders.id filter"}, {"customers", "orders"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, tables, SqlDialect::Postgres);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(inputs_text(lineage.row_inputs), c.rows);
    Texts relations;
    for (const auto& relation : lineage.relations_read) relations.push_back(nuv_core::lineage::to_string(relation));
    EXPECT_EQ(relations, c.relations);
  }
  // PostgreSQL: "argument of LIMIT must not contain variables".
  EXPECT_EQ(outcome(analyze_sql("select id from orders limit id", tables, SqlDialect::Postgres)),
            "`id` could not be resolved to a column");
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
