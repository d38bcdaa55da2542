// SELECT blocks: output names, wildcards, the clauses' row inputs and the row digest.

#include "analyze/lineage_text.hpp"

#include <nuv_provider_sqlparser/analyze.hpp>

#include <nuv_core/text/case.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace nuv_provider_sqlparser::testing_support {
namespace {

const TableSchema k_tables{{"t", {"a", "b", "x"}}, {"u", {"x", "y"}}, {"a", {"id", "name"}}, {"b", {"id", "v"}},
                           {"c", {"id", "w"}}};

TEST(SelectBlock, FixedDigests) {
  const QueryLineage one = analyze_sql("SELECT 1");
  ASSERT_EQ(names_of(one), Texts{"1"});
  EXPECT_TRUE(one.outputs[0].inputs.empty());
  EXPECT_EQ(one.outputs[0].confidence, Confidence::Exact);
  EXPECT_EQ(one.outputs[0].expression_digest, "cc977ca00277f53700104ef7fe486868a1eb270e9b6b648e3ea8a7cb49aa7867");
  EXPECT_EQ(one.outputs[0].expression_digest, analyze::digest_parts({"expr", "1", ""}));

  const QueryLineage star = analyze_sql("SELECT * FROM t", TableSchema{{"t", {"a"}}});
  ASSERT_EQ(names_of(star), Texts{"a"});
  EXPECT_EQ(star.outputs[0].expression_digest, "8407c1a18b43af92a117355c756bc12a360cb7463e21a7f44399e138155e604d");
}

// Digests see the logic, not its spelling: the case of a function's name and parentheses that
// group nothing change neither the column's digest nor the rows'.
TEST(SelectBlock, DigestsIgnoreSpellingThatChangesNothing) {
  struct Case {
    std::string_view one;
    std::string_view other;
    bool same;
  };
  const Case cases[] = {
      {"select upper(a) as u from t", "select UPPER(a) as u from t", true},
      {"select Coalesce((a), 0) as u from t", "select coalesce(a, 0) as u from t", true},
      {"select a from t where (b > 0)", "select a from t where b > 0", true},
      {"select a from t where (b > 0) and (x = 'k')", "select a from t where b > 0 and x = 'k'", true},
      {"select (a + b) * 2 as u from t", "select a + b * 2 as u from t", false},
      {"select a - (b - x) as u from t", "select a - b - x as u from t", false},
      {"select a from t where (b > 0 or x = 'k') and a = 1", "select a from t where b > 0 or x = 'k' and a = 1", false},
      {"select \"UPPER\"(a) as u from t", "select upper(a) as u from t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.one) + " / " + std::string(c.other));
    const QueryLineage one = analyze_sql(c.one, k_tables);
    const QueryLineage other = analyze_sql(c.other, k_tables);
    ASSERT_EQ(outcome(one), "traced");
    ASSERT_EQ(outcome(other), "traced");
    EXPECT_EQ(one.outputs[0].expression_digest == other.outputs[0].expression_digest && one.row_digest == other.row_digest,
              c.same);
  }
}

TEST(SelectBlock, OutputNamesFollowTheDialect) {
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    std::string_view name;
  };
  const Case cases[] = {
      {SqlDialect::Generic, "SELECT A + B FROM t", "a + b"},
      // PostgreSQL names every expression without a name of its own `?column?`.
      {SqlDialect::Postgres, "SELECT A + B FROM t", "?column?"},
      {SqlDialect::Snowflake, "SELECT A + B FROM t", "A + B"},
      {SqlDialect::Databricks, "SELECT t.Col FROM t", "col"},
      {SqlDialect::Snowflake, "SELECT t.Col FROM t", "COL"},
      {SqlDialect::Postgres, "SELECT \"Col\" FROM t", "Col"},
      {SqlDialect::Postgres, "SELECT a AS \"Total\" FROM t", "Total"},
      {SqlDialect::Generic, "SELECT count(*) FROM t", "count(*)"},
  };
  for (const Case& c : cases) {
    const QueryLineage lineage = analyze_sql(c.sql, {}, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced") << c.sql;
    EXPECT_EQ(names_of(lineage), Texts{std::string(c.name)}) << c.sql;
  }
}

// Unaliased expressions are named as the warehouse names them, so a reader of those names resolves.
TEST(SelectBlock, UnaliasedNamesFollowTheWarehouse) {
  const TableSchema tables{{"t", {"a", "id", "created_at"}}};
  struct Case {
    SqlDialect dialect;
    Texts names;
  };
  const std::string sql = "select (a), id::int, t.created_at::date, upper(a), count(*), cast((id) as text), a || 'x' from t";
  const Case cases[] = {
      {SqlDialect::Postgres, {"a", "id", "created_at", "upper", "count", "id", "?column?"}},
      {SqlDialect::Redshift, {"a", "id", "created_at", "upper", "count", "id", "?column?"}},
      {SqlDialect::Generic,
       {"a", "id::int", "t.created_at::date", "upper(a)", "count(*)", "cast((id) as text)", "a || 'x'"}},
      {SqlDialect::Snowflake,
       {"A", "ID::INT", "T.CREATED_AT::DATE", "UPPER(A)", "COUNT(*)", "CAST((ID) AS TEXT)", "A || 'X'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dialect::SqlDialect(c.dialect).name()));
    const QueryLineage lineage = analyze_sql(sql, c.dialect == SqlDialect::Snowflake ? TableSchema{{"T", {"A", "ID", "CREATED_AT"}}} : tables, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(names_of(lineage), c.names);
  }
  // A model reading those names downstream is traced.
  const QueryLineage reader = analyze_sql(
      "with s as (select id::int, upper(a), (created_at) from t) select id, upper, created_at from s", tables,
      SqlDialect::Postgres);
  ASSERT_EQ(outcome(reader), "traced");
  EXPECT_EQ(inputs_text(reader.outputs[0].inputs), (Texts{"t.id transformation"}));
  EXPECT_EQ(inputs_text(reader.outputs[2].inputs), (Texts{"t.created_at identity"}));
}

// Each unaliased item named as the engine names it. PostgreSQL's names are psql's (and the judge
// test's generated views check them); Redshift's are PostgreSQL's but for forms PostgreSQL 8
// named otherwise, which keep their text; DuckDB's are its printed forms as DuckDB 1.5.6 gives
// them (its node package, tried by hand; the tests have no DuckDB), other forms keeping their text.
TEST(SelectBlock, UnaliasedExpressionsAreNamedAsTheEngineNamesThem) {
  const TableSchema tables{{"t", {"id", "a", "d", "tags", "amount", "s"}}, {"u", {"x", "y"}}, {"v", {"w"}}};
  struct Case {
    SqlDialect dialect;
    std::string_view item;
    std::string_view name;
  };
  const Case cases[] = {
      {SqlDialect::Postgres, "extract(month from d)", "extract"},
      {SqlDialect::Postgres, "case when a > 0 then 1 end", "case"},
      {SqlDialect::Postgres, "case when a > 0 then 1 else id end", "id"},
      {SqlDialect::Postgres, "case when a > 0 then 'x' else upper(s) end", "upper"},
      {SqlDialect::Postgres, "(case when a > 0 then 1 end)::text", "text"},
      {SqlDialect::Postgres, "(select max(x) from u)", "max"},
      {SqlDialect::Postgres, "(select x as zz from u limit 1)", "zz"},
      {SqlDialect::Postgres, "(select 1)", "?column?"},
      {SqlDialect::Postgres, "(select * from v)", "w"},
      {SqlDialect::Postgres, "(select x from u union select y from u limit 1)", "x"},
      {SqlDialect::Postgres, "tags[1]", "tags"},
      {SqlDialect::Postgres, "(tags)[1:2]", "tags"},
      {SqlDialect::Postgres, "1::int", "int4"},
      {SqlDialect::Postgres, "cast(1 as integer)", "int4"},
      {SqlDialect::Postgres, "'1'::text::int", "int4"},
      {SqlDialect::Postgres, "'2020-01-01'::date", "date"},
      {SqlDialect::Postgres, "date '2020-01-01'", "date"},
      {SqlDialect::Postgres, "interval '1 day'", "interval"},
      {SqlDialect::Postgres, "(a + 1)::numeric", "numeric"},
      {SqlDialect::Postgres, "1.5::float", "float8"},
      {SqlDialect::Postgres, "1::real", "float4"},
      {SqlDialect::Postgres, "1::double precision", "float8"},
      {SqlDialect::Postgres, "1::bigint", "int8"},
      {SqlDialect::Postgres, "1::smallint", "int2"},
      {SqlDialect::Postgres, "'x'::varchar(3)", "varchar"},
      {SqlDialect::Postgres, "'x'::character varying", "varchar"},
      {SqlDialect::Postgres, "'x'::char(2)", "bpchar"},
      {SqlDialect::Postgres, "true::boolean", "bool"},
      {SqlDialect::Postgres, "now()::timestamp with time zone", "now"},
      {SqlDialect::Postgres, "'2020-01-01'::timestamp with time zone", "timestamptz"},
      {SqlDialect::Postgres, "'1'::numeric(3, 1)", "numeric"},
      {SqlDialect::Postgres, "a::int", "a"},
      {SqlDialect::Postgres, "1", "?column?"},
      {SqlDialect::Postgres, "true", "?column?"},
      {SqlDialect::Postgres, "null", "?column?"},
      {SqlDialect::Postgres, "a + 1", "?column?"},
      {SqlDialect::Postgres, "-a", "?column?"},
      {SqlDialect::Postgres, "a is null", "?column?"},
      {SqlDialect::Postgres, "s || 'x'", "?column?"},
      {SqlDialect::Postgres, "trim(s)", "btrim"},
      {SqlDialect::Postgres, "trim(leading from s)", "ltrim"},
      {SqlDialect::Postgres, "substring(s from 1)", "substring"},
      {SqlDialect::Postgres, "position('a' in s)", "position"},
      {SqlDialect::Postgres, "d at time zone 'utc'", "timezone"},
      {SqlDialect::Postgres, "coalesce(a, 1)", "coalesce"},
      {SqlDialect::Postgres, "array[a]", "array"},
      {SqlDialect::Postgres, "row(a, id)", "row"},
      {SqlDialect::Postgres, "(a, id)", "row"},
      {SqlDialect::Postgres, "exists (select 1 from u)", "exists"},
      {SqlDialect::Postgres, "count(*)", "count"},
      {SqlDialect::Redshift, "case when a > 0 then 1 end", "case"},
      {SqlDialect::Redshift, "1::int", "int4"},
      {SqlDialect::Redshift, "a + 1", "?column?"},
      {SqlDialect::Redshift, "trim(s)", "btrim"},
      {SqlDialect::Redshift, "extract(month from d)", "extract(month from d)"},
      {SqlDialect::Redshift, "(select max(x) from u)", "(select max(x) from u)"},
      {SqlDialect::Redshift, "true", "true"},
      {SqlDialect::DuckDb, "id::int", "cast(id as integer)"},
      {SqlDialect::DuckDb, "cast(t.id as bigint)", "cast(t.id as bigint)"},
      // DuckDB 1.5.6: TRY_CAST(s AS "DATE"), CAST(amount AS DECIMAL), CAST(id AS "DOUBLE"),
      // CAST(id AS "TINYINT"), CAST(s AS "json"), CAST(s AS VARCHAR(1)), CAST(s AS VARCHAR(3)),
      // CAST(amount AS DECIMAL(12, 4)); the last two keep their text here.
      {SqlDialect::DuckDb, "try_cast(s as date)", "try_cast(s as \"date\")"},
      {SqlDialect::DuckDb, "amount::numeric", "cast(amount as decimal)"},
      {SqlDialect::DuckDb, "id::double", "cast(id as \"double\")"},
      {SqlDialect::DuckDb, "id::tinyint", "cast(id as \"tinyint\")"},
      {SqlDialect::DuckDb, "s::json", "cast(s as \"json\")"},
      {SqlDialect::DuckDb, "s::char", "cast(s as varchar(1))"},
      {SqlDialect::DuckDb, "s::varchar(3)", "s::varchar(3)"},
      {SqlDialect::DuckDb, "amount::decimal(12, 4)", "amount::decimal(12, 4)"},
      {SqlDialect::DuckDb, "count(*)", "count_star()"},
      {SqlDialect::DuckDb, "amount + 1", "(amount + 1)"},
      {SqlDialect::DuckDb, "a + id * 2 - 1", "((a + (id * 2)) - 1)"},
      {SqlDialect::DuckDb, "a <> 1", "(a != 1)"},
      {SqlDialect::DuckDb, "upper(s)", "upper(s)"},
      {SqlDialect::DuckDb, "sum(DISTINCT (amount + 1))", "sum(distinct (amount + 1))"},
      {SqlDialect::DuckDb, "s || 'X'", "(s || 'x')"},
      // Not known for certain: the text.
      {SqlDialect::DuckDb, "case when a > 0 then 1 end", "case when a > 0 then 1 end"},
      {SqlDialect::DuckDb, "sum(a) over (partition by id)", "sum(a) over (partition by id)"},
      {SqlDialect::Generic, "a + 1", "a + 1"},
      {SqlDialect::Generic, "extract(month from d)", "extract(month from d)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dialect::SqlDialect(c.dialect).name()) + ": " + std::string(c.item));
    const QueryLineage lineage = analyze_sql("select " + std::string(c.item) + " from t", tables, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(names_of(lineage), Texts{std::string(c.name)});
  }
  // Two `?column?` outputs stay two (PostgreSQL's `select 1, 2` has two columns of that name).
  EXPECT_EQ(names_of(analyze_sql("select 1, a + 1 from t", tables, SqlDialect::Postgres)), (Texts{"?column?", "?column?"}));
}

// A model that reads the names the warehouse gave an earlier model's unaliased items is traced.
TEST(SelectBlock, ReadersOfTheEnginesNamesAreTraced) {
  const TableSchema tables{{"t", {"id", "a", "d", "tags"}}};
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    std::vector<Texts> inputs;
  };
  const Case cases[] = {
      {SqlDialect::Postgres,
       "with s as (select extract(month from d), case when a > 0 then 1 end, tags[1], a + 1, '1'::int from t) "
       "select extract, \"case\", tags, \"?column?\", int4 from s",
       {{"t.d transformation"}, {"t.a conditional"}, {"t.tags transformation"}, {"t.a transformation"}, {}}},
      {SqlDialect::Postgres, "select m.max from (select (select max(a) from t)) m", {{"t.a aggregation"}}},
      {SqlDialect::DuckDb,
       "with s as (select id::int, count(*), a + 1 from t) select \"CAST(id AS INTEGER)\", \"count_star()\", \"(a + 1)\" from s",
       {{"t.id transformation"}, {}, {"t.a transformation"}}},
      // DuckDB 1.5.6 names `a::double` CAST(a AS "DOUBLE"), quotes and all.
      {SqlDialect::DuckDb, "with s as (select a::double from t) select \"CAST(a AS \"\"DOUBLE\"\")\" from s",
       {{"t.a transformation"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, tables, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced");
    ASSERT_EQ(lineage.outputs.size(), c.inputs.size());
    for (std::size_t index = 0; index < c.inputs.size(); ++index) {
      EXPECT_EQ(inputs_text(lineage.outputs[index].inputs), c.inputs[index]) << index;
    }
  }
}

struct ClauseCase {
  std::string_view sql;
  Texts rows;
};

TEST(SelectBlock, ClausesGiveRowInputsOfTheirKind) {
  const ClauseCase cases[] = {
      {"select a from t where b > 0", {"t.b filter"}},
      {"select a, sum(b) from t group by all", {"t.a group_by"}},
      {"select distinct a, sum(b) from t group by a", {"t.a group_by", "t.b group_by"}},
      {"select a, x from t group by 2", {"t.x group_by"}},
      {"select a from t group by 0", {}},
      {"select a from t group by 99", {}},
      // A source column wins over a select alias of the same name.
      {"select a as x from t group by x", {"t.x group_by"}},
      {"select a + b as s from t group by s", {"t.a group_by", "t.b group_by"}},
      {"select a, count(*) from t group by a having sum(b) > 1", {"t.a group_by", "t.b filter"}},
      {"select a, row_number() over (order by b) as r from t qualify r = 1", {"t.b filter"}},
      {"select distinct on (a) a, b from t", {"t.a group_by", "t.b group_by"}},
      {"select top 5 a from t", {}},
      // The empty grouping set `()`: one group of all rows (PostgreSQL and DuckDB read it; PostgreSQL
      // refuses it inside ROLLUP and CUBE, which nuv reads all the same).
      {"select a, count(*) from t group by grouping sets ((a), ())", {"t.a group_by"}},
      {"select a, b, count(*) from t group by grouping sets ((a, b), (a), ())", {"t.a group_by", "t.b group_by"}},
      {"select a, count(*) from t group by grouping sets (rollup (a), ())", {"t.a group_by"}},
      {"select a, count(*) from t group by rollup (a, ())", {"t.a group_by"}},
      {"select a, count(*) from t group by cube (a, ())", {"t.a group_by"}},
      {"select a, count(*) from t group by (), a", {"t.a group_by"}},
      {"select count(*) from t group by ()", {}},
      {"select a from t, lateral (select x from u where u.x = t.b) d", {"u.x filter", "t.b filter"}},
  };
  for (const ClauseCase& c : cases) {
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    ASSERT_EQ(outcome(lineage), "traced") << c.sql;
    Texts rows = inputs_text(lineage.row_inputs);
    Texts want = c.rows;
    std::sort(rows.begin(), rows.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows, want) << c.sql;
  }
}

// GROUP BY ALL groups by the items that hold no aggregate of the dialect. DuckDB 1.5.6 over
// t(a, b) = (1, 1), (1, 2), (2, 3) gives one row per a (two rows) for each of these.
TEST(SelectBlock, GroupByAllLeavesTheDialectsAggregatesOut) {
  const std::string_view aggregates[] = {"list(b)", "mode(b)", "quantile_cont(b, 0.5)", "product(b)", "histogram(b)",
                                         "arbitrary(b)", "entropy(b)", "fsum(b)", "mode() within group (order by b)",
                                         "percentile_cont(0.5) within group (order by b)"};
  for (const std::string_view aggregate : aggregates) {
    const std::string sql = "select a, " + std::string(aggregate) + " as v from t group by all";
    const QueryLineage lineage = analyze_sql(sql, k_tables, SqlDialect::DuckDb);
    ASSERT_EQ(outcome(lineage), "traced") << sql;
    EXPECT_EQ(inputs_text(lineage.row_inputs), Texts{"t.a group_by"}) << sql;
  }
}

TEST(SelectBlock, RowDigestTextsMatter) {
  // GROUP BY by position carries the column's digest; by alias, the alias's canonical text.
  EXPECT_NE(analyze_sql("select a + b as s, x from t group by 1", k_tables).row_digest,
            analyze_sql("select a + b as s, x from t group by 2", k_tables).row_digest);
  EXPECT_NE(analyze_sql("select a + b as s from t group by 1", k_tables).row_digest,
            analyze_sql("select a + b as s from t group by s", k_tables).row_digest);
  EXPECT_NE(analyze_sql("select a from t group by 0", k_tables).row_digest,
            analyze_sql("select a from t group by 99", k_tables).row_digest);
  EXPECT_NE(analyze_sql("select a from t group by a", k_tables).row_digest,
            analyze_sql("select a from t", k_tables).row_digest);
  // Qualifiers and aliases do not change the canonical text of a clause.
  EXPECT_EQ(analyze_sql("select a from t where b > 0", k_tables).row_digest,
            analyze_sql("select q.a from t as q where q.b > 0", k_tables).row_digest);
  EXPECT_EQ(analyze_sql("select a from t", k_tables).outputs[0].expression_digest,
            analyze_sql("select q.a as z from t q", k_tables).outputs[0].expression_digest);
  EXPECT_NE(analyze_sql("select a from t where b > 0", k_tables).row_digest,
            analyze_sql("select a from t where b > 1", k_tables).row_digest);
  EXPECT_NE(analyze_sql("select distinct a from t", k_tables).row_digest,
            analyze_sql("select a from t", k_tables).row_digest);
  EXPECT_NE(analyze_sql("select top 5 a from t", k_tables).row_digest, analyze_sql("select a from t", k_tables).row_digest);
  // The WINDOW clause is part of every column's digest.
  EXPECT_NE(analyze_sql("select a from t window w as (partition by b)", k_tables).outputs[0].expression_digest,
            analyze_sql("select a from t", k_tables).outputs[0].expression_digest);
}

TEST(SelectBlock, Wildcards) {
  struct Case {
    std::string_view sql;
    Texts names;
    Texts wildcard_relations;
  };
  const Case cases[] = {
      {"select * exclude (a) from t", {"b", "x"}, {"t"}},
      {"select * except (a, b) from t", {"x"}, {"t"}},
      {"select * from t, (select y from u) d", {"a", "b", "x", "y"}, {"t"}},
      {"select * from t, (select * from u) d", {"a", "b", "x", "x", "y"}, {"t", "u"}},
      {"select d.* from t, (select y from u) d", {"y"}, {}},
      {"select t.* from t join u on t.x = u.x", {"a", "b", "x"}, {"t"}},
      // `q.*` of a source of the enclosing query only.
      {"select (select count(*) from (select t.* from u) d) as n from t", {"n"}, {}},
      {"select * from a left semi join b on a.id = b.id", {"id", "name"}, {"a"}},
  };
  for (const Case& c : cases) {
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    ASSERT_EQ(outcome(lineage), "traced") << c.sql;
    EXPECT_EQ(names_of(lineage), c.names) << c.sql;
    Texts relations;
    for (const auto& relation : lineage.wildcard_relations) relations.push_back(nuv_core::lineage::to_string(relation));
    EXPECT_EQ(relations, c.wildcard_relations) << c.sql;
  }
  const QueryLineage derived = analyze_sql("select * from (select a + 1 as y from t) d", k_tables);
  ASSERT_EQ(derived.outputs.size(), 1u);
  EXPECT_EQ(inputs_text(derived.outputs[0].inputs), Texts{"t.a transformation"});
}

// A `*` inside a CTE or derived table reaches the query's wildcard relations only when the query's
// own output selects `*` over that source: a reader that names its columns gains no added column.
TEST(SelectBlock, WildcardRelationsComeFromTheOutputsOwnStar) {
  struct Case {
    std::string_view sql;
    Texts wildcard_relations;
  };
  const Case cases[] = {
      {"with c as (select * from u) select c.x from c", {}},
      {"with c as (select * from u) select * from c", {"u"}},
      {"with c as (select * from u) select c.* from c join t on t.x = c.x", {"u"}},
      {"with c as (select * from u) select t.* from c join t on t.x = c.x", {"t"}},
      {"select d.y from (select * from u) d", {}},
      {"select * from (select * from u) d", {"u"}},
      {"with c as (select * from u), e as (select * from c) select e.y from e", {}},
      {"with c as (select * from u), e as (select * from c) select * from e", {"u"}},
      {"select x, b from t union all select * from u", {"u"}},
  };
  for (const Case& c : cases) {
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    ASSERT_EQ(outcome(lineage), "traced") << c.sql;
    Texts relations;
    for (const auto& relation : lineage.wildcard_relations) relations.push_back(nuv_core::lineage::to_string(relation));
    EXPECT_EQ(relations, c.wildcard_relations) << c.sql;
  }
}

// Known columns that may be only some of a relation's: the declarations of a model whose SQL
// can't be traced, as the lineage build hands them on (and the columns a `*` over them passed to
// another model).
class DeclaredSchema final : public nuv_sdk::contracts::sql_lineage::SchemaLookup {
 public:
  std::optional<std::vector<std::string>> columns(const nuv_core::lineage::RelationName& relation) const override {
    auto known = relation_columns(relation);
    if (!known) return std::nullopt;
    return known->names;
  }
  std::optional<nuv_sdk::contracts::sql_lineage::RelationColumns> relation_columns(
      const nuv_core::lineage::RelationName& relation) const override {
    const std::string text = nuv_core::lineage::to_string(relation);
    if (text == "stg") return nuv_sdk::contracts::sql_lineage::RelationColumns{{"id", "name"}, relation};
    if (text == "loc") return nuv_sdk::contracts::sql_lineage::RelationColumns{{"id"}, rel("stg")};
    if (text == "t") return nuv_sdk::contracts::sql_lineage::RelationColumns{{"id", "v"}, std::nullopt};
    return std::nullopt;
  }

 private:
  static nuv_core::lineage::RelationName rel(std::string_view text) {
    return *nuv_core::lineage::RelationName::make({std::string(text)});
  }
};

// A `*` whose columns reach the output from a relation known only by declared columns lists them
// as inferred, with a note of where the list came from; a name picked among them is exact, a name
// beside them is still unresolved, and a rename by position, which would guess their order, is
// refused.
TEST(SelectBlock, StarsOverDeclaredColumnsAreInferred) {
  const std::string own = "the columns `*` lists for `stg` are only those declared for it: it may have more";
  const std::string passed_on = "the columns `*` lists for `loc` rest on those declared for `stg`: it may have more";
  struct Case {
    std::string_view sql;
    Texts names;
    std::vector<Confidence> confidences;
    Texts diagnostics;
  };
  const Case cases[] = {
      {"select * from stg", {"id", "name"}, {Confidence::Inferred, Confidence::Inferred}, {own}},
      {"select s.* from stg s", {"id", "name"}, {Confidence::Inferred, Confidence::Inferred}, {own}},
      {"select * from loc", {"id"}, {Confidence::Inferred}, {passed_on}},
      {"select * from stg, stg as b", {"id", "name", "id", "name"}, std::vector<Confidence>(4, Confidence::Inferred), {own}},
      {"select * from t join stg using (id)", {"id", "v", "name"},
       {Confidence::Inferred, Confidence::Exact, Confidence::Inferred}, {own}},
      {"select * from (select * from stg) d", {"id", "name"}, {Confidence::Inferred, Confidence::Inferred}, {own}},
      {"with c as (select * from stg) select * from c, c as c2", {"id", "name", "id", "name"},
       std::vector<Confidence>(4, Confidence::Inferred), {own}},
      {"select * from loc union all select id from stg", {"id"}, {Confidence::Inferred}, {passed_on}},
      // Names picked from such a list are as sure as names read from the table.
      {"with c as (select * from stg) select c.id, upper(c.name) as n from c", {"id", "n"},
       {Confidence::Exact, Confidence::Exact}, {}},
      {"select * from (select id from stg) d", {"id"}, {Confidence::Exact}, {}},
      {"select t.*, stg.id from t join stg on t.id = stg.id", {"id", "v", "id"},
       {Confidence::Exact, Confidence::Exact, Confidence::Exact}, {}},
      {"select id from t where exists (select * from stg where stg.id = t.id)", {"id"}, {Confidence::Exact}, {}},
  };
  const DeclaredSchema schema;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto lineage = SqlparserAnalyzer(SqlDialect::Generic).analyze(c.sql, schema);
    ASSERT_TRUE(lineage.has_value());
    ASSERT_EQ(outcome(*lineage), "traced");
    EXPECT_EQ(names_of(*lineage), c.names);
    std::vector<Confidence> confidences;
    for (const OutputColumn& column : lineage->outputs) confidences.push_back(column.confidence);
    EXPECT_EQ(confidences, c.confidences);
    EXPECT_EQ(lineage->diagnostics, c.diagnostics);
  }
  auto refused = [&](std::string_view sql) { return outcome(*SqlparserAnalyzer(SqlDialect::Generic).analyze(sql, schema)); };
  EXPECT_EQ(refused("select tax_rate from stg"), "`tax_rate` could not be resolved to a column");
  EXPECT_EQ(refused("select * from stg as s(a, b)"),
            "columns of `stg` are renamed by position but only those declared for `stg` are known");
  EXPECT_EQ(refused("select * from (t join stg using (id)) as j(a, b, c)"),
            "columns of a join are renamed by position but only those declared for `stg` are known");
  // DuckDB's COLUMNS(…) lists what `*` lists; Snowflake's `$n` can't be placed in such a list.
  auto columns = SqlparserAnalyzer(SqlDialect::DuckDb).analyze("select min(columns(*)) from stg", schema);
  ASSERT_TRUE(columns.has_value());
  ASSERT_EQ(outcome(*columns), "traced");
  EXPECT_EQ(names_of(*columns), (Texts{"id", "name"}));
  for (const OutputColumn& column : columns->outputs) EXPECT_EQ(column.confidence, Confidence::Inferred);
  EXPECT_EQ(columns->diagnostics, Texts{own});
  EXPECT_EQ(outcome(*SqlparserAnalyzer(SqlDialect::Snowflake).analyze("select $2 from \"stg\"", schema)),
            "`$2` names a column by position, but only the columns declared for `stg` are known");
  EXPECT_EQ(outcome(*SqlparserAnalyzer(SqlDialect::Snowflake).analyze("select $1 from (select * from \"loc\")", schema)),
            "`$1` names a column by position, but only the columns declared for `stg` are known");
}

// A USING column is listed once by `*`, at its first place, with every joined source's column.
TEST(SelectBlock, UsingColumnsAppearOnceUnderStar) {
  const QueryLineage two = analyze_sql("select * from a join b using (id)", k_tables);
  ASSERT_EQ(outcome(two), "traced");
  EXPECT_EQ(names_of(two), (Texts{"id", "name", "v"}));
  EXPECT_EQ(inputs_text(two.outputs[0].inputs), (Texts{"a.id identity", "b.id identity"}));
  const QueryLineage three = analyze_sql("select * from a join b using (id) join c using (id)", k_tables);
  EXPECT_EQ(names_of(three), (Texts{"id", "name", "v", "w"}));
  EXPECT_EQ(inputs_text(three.outputs[0].inputs), (Texts{"a.id identity", "b.id identity", "c.id identity"}));
  // One source's `q.*` is unchanged.
  EXPECT_EQ(names_of(analyze_sql("select b.* from a join b using (id)", k_tables)), (Texts{"id", "v"}));
  // USING merges only the join's two sides, never another comma-separated item.
  const QueryLineage comma = analyze_sql("select * from a, b join c using (id)", k_tables);
  ASSERT_EQ(outcome(comma), "traced");
  EXPECT_EQ(names_of(comma), (Texts{"id", "name", "id", "v", "w"}));
  EXPECT_EQ(inputs_text(comma.outputs[0].inputs), (Texts{"a.id identity"}));
  EXPECT_EQ(inputs_text(comma.outputs[2].inputs), (Texts{"b.id identity", "c.id identity"}));
  EXPECT_EQ(inputs_text(comma.row_inputs), (Texts{"b.id join", "c.id join"}));
  // An ON join keeps both columns.
  EXPECT_EQ(names_of(analyze_sql("select * from a join b on a.id = b.id", k_tables)), (Texts{"id", "name", "id", "v"}));
}

// `*` over USING joins lists the columns in each engine's order, with the same columns and
// digests in every dialect. PostgreSQL's answers (psql, and the judge test's generated views):
// the USING columns first in the list's order, then the rest of the left side, then the rest of
// the right. DuckDB's, from its documentation of USING and the order nuv followed before: a USING
// column at its place on the left, left out on the right. Redshift is PostgreSQL's; Spark's
// analyzer puts the USING keys first too.
TEST(SelectBlock, UsingColumnsUnderStarInTheEnginesOrder) {
  const TableSchema tables{{"a", {"k", "x", "m"}}, {"b", {"k", "y", "m"}}, {"c", {"k", "z"}}, {"d", {"j", "m"}}};
  struct Case {
    std::string_view from;
    Texts postgres;  // also Redshift, Spark and Databricks
    Texts duckdb;    // also Snowflake, BigQuery and generic
  };
  const Case cases[] = {
      // PostgreSQL: m | k | x | k | y
      {"a join b using (m)", {"m", "k", "x", "k", "y"}, {"k", "x", "m", "k", "y"}},
      // PostgreSQL: m | k | x | y
      {"a join b using (m, k)", {"m", "k", "x", "y"}, {"k", "x", "m", "y"}},
      {"a join b using (k, m)", {"k", "m", "x", "y"}, {"k", "x", "m", "y"}},
      // PostgreSQL: k | m | x | y | z
      {"a join b using (m, k) join c using (k)", {"k", "m", "x", "y", "z"}, {"k", "x", "m", "y", "z"}},
      // The right side laid out first: (b join c using (k)) is k, y, m, z.
      {"a join (b join c using (k)) using (m)", {"m", "k", "x", "k", "y", "z"}, {"k", "x", "m", "k", "y", "z"}},
      // Another FROM item keeps its place and its own columns.
      {"c, a join d using (m)", {"k", "z", "m", "k", "x", "j"}, {"k", "z", "k", "x", "m", "j"}},
      {"a left join d using (m) cross join c", {"m", "k", "x", "j", "k", "z"}, {"k", "x", "m", "j", "k", "z"}},
  };
  const TableSchema upper{{"A", {"K", "X", "M"}}, {"B", {"K", "Y", "M"}}, {"C", {"K", "Z"}}, {"D", {"J", "M"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string sql = "select * from " + std::string(c.from);
    // Each column's inputs, whatever the order.
    std::optional<std::multiset<Texts>> columns_of_postgres;
    for (SqlDialect dialect : {SqlDialect::Postgres, SqlDialect::Redshift, SqlDialect::Spark, SqlDialect::Databricks,
                               SqlDialect::DuckDb, SqlDialect::Snowflake, SqlDialect::BigQuery, SqlDialect::Generic}) {
      SCOPED_TRACE(std::string(dialect.name()));
      const bool standard = dialect == SqlDialect::Postgres || dialect == SqlDialect::Redshift ||
                            dialect == SqlDialect::Spark || dialect == SqlDialect::Databricks;
      const bool snowflake = dialect == SqlDialect::Snowflake;
      const QueryLineage lineage = analyze_sql(sql, snowflake ? upper : tables, dialect);
      ASSERT_EQ(outcome(lineage), "traced");
      Texts names = names_of(lineage);
      if (snowflake) {
        for (std::string& name : names) name = nuv_core::text::lower_case(name);
      }
      EXPECT_EQ(names, standard ? c.postgres : c.duckdb);
      if (snowflake) continue;
      std::multiset<Texts> columns;
      for (const OutputColumn& output : lineage.outputs) columns.insert(inputs_text(output.inputs));
      if (!columns_of_postgres) columns_of_postgres = columns;
      EXPECT_EQ(columns, *columns_of_postgres);
    }
  }
  // The USING column has both sides' inputs, and its digest is the same in either order.
  const QueryLineage postgres = analyze_sql("select * from a join b using (m)", tables, SqlDialect::Postgres);
  const QueryLineage duckdb = analyze_sql("select * from a join b using (m)", tables, SqlDialect::DuckDb);
  ASSERT_EQ(postgres.outputs.size(), 5u);
  ASSERT_EQ(duckdb.outputs.size(), 5u);
  EXPECT_EQ(inputs_text(postgres.outputs[0].inputs), (Texts{"a.m identity", "b.m identity"}));
  EXPECT_EQ(postgres.outputs[0].expression_digest, duckdb.outputs[2].expression_digest);
  EXPECT_EQ(postgres.outputs[1].expression_digest, duckdb.outputs[0].expression_digest);
}

// A USING column that is more than one column of a side is refused, as PostgreSQL ("common
// column name "k" appears more than once in left table") and DuckDB refuse the query, whether or
// not a `*` lists it. Spark and Databricks join on the first such column.
TEST(SelectBlock, AmbiguousUsingColumnsAreRefused) {
  const TableSchema tables{{"a", {"k", "x", "m"}}, {"b", {"k", "y", "m"}}, {"c", {"k", "z"}}};
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    std::string_view outcome;
    Texts names;
  };
  const std::string_view left = "the USING column `k` is more than one column of the join's left side";
  const Case cases[] = {
      {SqlDialect::Postgres, "select * from a left join b using (m) join c using (k)", left, {}},
      {SqlDialect::DuckDb, "select * from a left join b using (m) join c using (k)", left, {}},
      {SqlDialect::Generic, "select z from a join b on a.m = b.m join c using (k)", left, {}},
      {SqlDialect::Postgres, "select z from c join (a join b on a.m = b.m) using (k)",
       "the USING column `k` is more than one column of the join's right side", {}},
      // Merged by the first USING, `k` is one column of the left side.
      {SqlDialect::Postgres, "select * from a join b using (k) join c using (k)", "traced", {"k", "x", "m", "y", "m", "z"}},
      // A comma-separated item is no part of the join's left side.
      {SqlDialect::Postgres, "select z from a, b join c using (k)", "traced", {"z"}},
      {SqlDialect::Spark, "select * from a left join b using (m) join c using (k)", "traced", {"k", "m", "x", "k", "y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, tables, c.dialect);
    EXPECT_EQ(outcome(lineage), c.outcome);
    EXPECT_EQ(names_of(lineage), c.names);
  }
  const QueryLineage spark = analyze_sql("select * from a left join b using (m) join c using (k)", tables, SqlDialect::Spark);
  ASSERT_EQ(spark.outputs.size(), 6u);
  EXPECT_EQ(inputs_text(spark.outputs[0].inputs), (Texts{"a.k identity", "c.k identity"}));
}

// DuckDB's COLUMNS(…) is one output per column it matches, named after it. DuckDB 1.5.6's names
// beside each row; its regular expressions match anywhere in a name, case-sensitively.
TEST(SelectBlock, DuckDbColumnsExpandPerColumn) {
  const TableSchema tables{{"orders", {"id", "amount", "OrderTotal", "customer_id"}}, {"customers", {"id", "name"}},
                           {"a", {"k", "x", "m"}}, {"b", {"k", "y", "m"}}};
  struct Case {
    std::string_view sql;
    Texts names;
    std::vector<Texts> inputs;  // per output column
    Texts rows;
    Texts wildcard_relations;
  };
  const Case cases[] = {
      // DuckDB: amount
      {"select columns('am.*') from orders", {"amount"}, {{"orders.amount identity"}}, {}, {"orders"}},
      // DuckDB: amount, OrderTotal
      {"select columns('a') from orders", {"amount", "OrderTotal"}, {{"orders.amount identity"}, {"orders.OrderTotal identity"}}, {},
       {"orders"}},
      // DuckDB: id, amount, OrderTotal, customer_id
      {"select min(columns(*)) from orders", {"id", "amount", "OrderTotal", "customer_id"},
       {{"orders.id aggregation"}, {"orders.amount aggregation"}, {"orders.OrderTotal aggregation"}, {"orders.customer_id aggregation"}},
       {}, {"orders"}},
      {"select columns(*) from orders", {"id", "amount", "OrderTotal", "customer_id"},
       {{"orders.id identity"}, {"orders.amount identity"}, {"orders.OrderTotal identity"}, {"orders.customer_id identity"}}, {},
       {"orders"}},
      // DuckDB: id, customer_id, id
      {"select columns('id') from orders o join customers c on o.customer_id = c.id", {"id", "customer_id", "id"},
       {{"orders.id identity"}, {"orders.customer_id identity"}, {"customers.id identity"}},
       {"customers.id join", "orders.customer_id join"}, {"customers", "orders"}},
      // DuckDB: id, amount (in the order of the FROM, not of the list)
      {"select columns(['amount', 'id']) from orders", {"id", "amount"}, {{"orders.id identity"}, {"orders.amount identity"}}, {}, {}},
      // DuckDB: amount
      {"select columns('(?i)AM.*') from orders", {"amount"}, {{"orders.amount identity"}}, {}, {"orders"}},
      // DuckDB: amount (the column's name, not the expression's)
      {"select columns('amount') + 1 from orders", {"amount"}, {{"orders.amount transformation"}}, {}, {"orders"}},
      {"select max(columns('am.*')) + min(columns('am.*')) from orders", {"amount"}, {{"orders.amount aggregation"}}, {},
       {"orders"}},
      // DuckDB: x, x
      {"select columns('a.*') as x from orders", {"x", "x"}, {{"orders.amount identity"}, {"orders.OrderTotal identity"}}, {},
       {"orders"}},
      // DuckDB: id, OrderTotal, customer_id
      {"select columns(* exclude (amount)) from orders", {"id", "OrderTotal", "customer_id"},
       {{"orders.id identity"}, {"orders.OrderTotal identity"}, {"orders.customer_id identity"}}, {}, {"orders"}},
      // DuckDB: id, name
      {"select columns(c.*) from orders o, customers c", {"id", "name"}, {{"customers.id identity"}, {"customers.name identity"}}, {},
       {"customers"}},
      // DuckDB: k, x, m, y, m (a USING column once, as `*` lists it)
      {"select columns(*) from a join b using (k)", {"k", "x", "m", "y", "m"},
       {{"a.k identity", "b.k identity"}, {"a.x identity"}, {"a.m identity"}, {"b.y identity"}, {"b.m identity"}},
       {"a.k join", "b.k join"}, {"a", "b"}},
      // DuckDB: id, amount; GROUP BY ALL groups by both
      {"select id, columns('am.*') from orders group by all", {"id", "amount"}, {{"orders.id identity"}, {"orders.amount identity"}},
       {"orders.amount group_by", "orders.id group_by"}, {"orders"}},
      // DuckDB: id; a condition stands for all the columns, joined by AND
      {"select id from orders where columns('am.*|Order.*') > 0", {"id"}, {{"orders.id identity"}},
       {"orders.OrderTotal filter", "orders.amount filter"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, tables, SqlDialect::DuckDb);
    expect_traced(lineage, c.names, c.inputs, c.rows);
    EXPECT_EQ(relations_text(lineage.wildcard_relations), c.wildcard_relations);
  }
  // Each output has a digest of its own, the same as the column's whatever matched it.
  const QueryLineage star = analyze_sql("select columns(*) from orders", tables, SqlDialect::DuckDb);
  const QueryLineage pattern = analyze_sql("select columns('^am') from orders", tables, SqlDialect::DuckDb);
  ASSERT_EQ(star.outputs.size(), 4u);
  ASSERT_EQ(pattern.outputs.size(), 1u);
  EXPECT_NE(star.outputs[0].expression_digest, star.outputs[1].expression_digest);
  EXPECT_EQ(star.outputs[1].expression_digest, pattern.outputs[0].expression_digest);
  EXPECT_NE(analyze_sql("select id from orders where columns('am.*') > 0", tables, SqlDialect::DuckDb).row_digest,
            analyze_sql("select id from orders where columns('Order.*') > 0", tables, SqlDialect::DuckDb).row_digest);
  // Other dialects have no COLUMNS: a call of a function of that name.
  EXPECT_EQ(names_of(analyze_sql("select columns(id) from orders", tables, SqlDialect::Postgres)), Texts{"columns"});

  const std::initializer_list<Refusal> refusals = {
      // DuckDB: No matching columns found that match regex "AM.*"
      {"select columns('AM.*') from orders", "`columns('AM.*')` matches no column"},
      // DuckDB: Multiple different STAR/COLUMNS in the same expression are not supported
      {"select columns('amount') + columns('id') from orders", "COLUMNS(…) of different arguments in one expression are not supported"},
      // DuckDB: Column "x" was selected but was not found in the FROM clause
      {"select columns(['x']) from orders", "`columns(['x'])` names `x`, which no source has"},
      {"select columns(c -> c like 'a%') from orders",
       "`columns(c -> c LIKE 'a%')` picks its columns with a lambda, which is not supported"},
      {"select columns('x') from nowhere", "`columns('x')` over `nowhere`, whose columns are unknown"},
      {"select columns(*) from nowhere", "`columns(*)` over `nowhere`, whose columns are unknown"},
      {"select columns('[') from orders", "`columns('[')` has an invalid regular expression: missing ]: ["},
      {"select columns(id) from orders", "`columns(id)` picks its columns by a `Identifier`, which is not supported"},
      {"select columns(* replace (1 as id)) from orders", "`*` with ILIKE, REPLACE, RENAME or an alias is not supported"},
      {"select * from (values (columns(*))) v", "`columns(*)` is read only in a select list or a condition"},
  };
  expect_refusals(refusals, tables, SqlDialect::DuckDb);
}

// Snowflake's `$n` is the n-th column of the SELECT's one source; where that is not certain the
// model is refused.
TEST(SelectBlock, SnowflakePositionalColumns) {
  const TableSchema tables{{"ORDERS", {"ID", "AMOUNT"}}, {"CUSTOMERS", {"ID", "NAME"}}};
  struct Case {
    std::string_view sql;
    std::string_view outcome;
    std::vector<Texts> inputs;  // per output column
    Texts rows;
  };
  const Case cases[] = {
      {"select $2 from orders", "traced", {{"ORDERS.AMOUNT identity"}}, {}},
      {"select $1, $2 from (values (1, 'a')) v", "traced", {{}, {}}, {}},
      {"select upper($2) from customers where $1 > 0", "traced", {{"CUSTOMERS.NAME transformation"}}, {"CUSTOMERS.ID filter"}},
      {"select $1 from (select amount from orders) d", "traced", {{"ORDERS.AMOUNT identity"}}, {}},
      {"select $3 from orders", "`$3` is beyond the 2 columns of its source", {}, {}},
      {"select $1 from orders o join customers c on o.id = c.id",
       "`$1` names a column by position, but its SELECT reads more than one source", {}, {}},
      {"select $1 from nowhere", "`$1` names a column by position of `NOWHERE`, whose columns are unknown", {}, {}},
      {"select $1", "`$1` names a column by position, but its SELECT reads no source", {}, {}},
      // A session variable is a value.
      {"select id from orders where amount > $limit", "traced", {{"ORDERS.ID identity"}}, {"ORDERS.AMOUNT filter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, tables, SqlDialect::Snowflake);
    ASSERT_EQ(outcome(lineage), c.outcome);
    ASSERT_EQ(lineage.outputs.size(), c.inputs.size());
    for (std::size_t index = 0; index < c.inputs.size(); ++index) {
      EXPECT_EQ(inputs_text(lineage.outputs[index].inputs), c.inputs[index]);
    }
    EXPECT_EQ(inputs_text(lineage.row_inputs), c.rows);
  }
  // The position's column is what the digest hashes; elsewhere `$1` is a parameter.
  EXPECT_NE(analyze_sql("select $1 from orders", tables, SqlDialect::Snowflake).outputs[0].expression_digest,
            analyze_sql("select $1 from customers", tables, SqlDialect::Snowflake).outputs[0].expression_digest);
  EXPECT_EQ(analyze_sql("select $1 from orders", tables, SqlDialect::Snowflake).outputs[0].expression_digest,
            analyze_sql("select $1 from orders", tables, SqlDialect::Snowflake).outputs[0].expression_digest);
  const QueryLineage parameter = analyze_sql("select $1 from orders", tables, SqlDialect::Postgres);
  ASSERT_EQ(outcome(parameter), "traced");
  EXPECT_TRUE(parameter.outputs[0].inputs.empty());
}

TEST(SelectBlock, LateralViews) {
  const TableSchema tables{{"t", {"arr", "k"}}};
  const QueryLineage lineage = analyze_sql("select k, e from t lateral view explode(arr) ex as e", tables, SqlDialect::Spark);
  ASSERT_EQ(outcome(lineage), "traced");
  EXPECT_EQ(names_of(lineage), (Texts{"k", "e"}));
  EXPECT_EQ(inputs_text(lineage.outputs[1].inputs), Texts{"t.arr transformation"});
  EXPECT_NE(lineage.row_digest, analyze_sql("select k from t", tables, SqlDialect::Spark).row_digest);
  const QueryLineage no_alias = analyze_sql("select * from t lateral view explode(arr) ex", tables, SqlDialect::Spark);
  EXPECT_EQ(names_of(no_alias), (Texts{"arr", "k"}));
}

TEST(SelectBlock, Failures) {
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  const Case cases[] = {
      {"select * from nowhere", "`select *` over `nowhere`, whose columns are unknown"},
      {"select q.* from t", "`q.*` names no source in scope"},
      {"select * ilike '%a%' from t", "`*` with ILIKE, REPLACE, RENAME or an alias is not supported"},
      {"select * replace (a + 1 as a) from t", "`*` with ILIKE, REPLACE, RENAME or an alias is not supported"},
      {"select * rename (a as z) from t", "`*` with ILIKE, REPLACE, RENAME or an alias is not supported"},
      {"select a as (p, q) from t", "multi-alias select items are not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(analyze_sql(c.sql, k_tables)), c.message) << c.sql;
}

TEST(SelectBlock, CteDiagnosticsOncePerReference) {
  const QueryLineage lineage = analyze_sql(
      "with c as (select a from t order by 0 limit 1) select * from c c1, c c2 where c1.a = c2.a", k_tables);
  ASSERT_EQ(outcome(lineage), "traced");
  EXPECT_EQ(lineage.diagnostics.size(), 2u);
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
