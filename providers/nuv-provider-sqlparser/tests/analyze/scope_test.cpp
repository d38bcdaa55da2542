// Name resolution: sources, output columns, outer levels, unknown tables, struct fields, special
// names, and what a failed reference leaves in `unresolved`.

#include "analyze/lineage_text.hpp"

#include <gtest/gtest.h>

namespace nuv_provider_sqlparser::testing_support {
namespace {

const TableSchema k_tables{{"t", {"a", "b", "k", "x"}}, {"u", {"a", "k", "y"}}, {"v", {"c"}},
                           {"db.sch.t", {"c"}}};

struct ResolveCase {
  std::string_view sql;
  Texts inputs;  // of the first output column
  Confidence confidence;
};

TEST(Resolution, FindsTheColumnANameStandsFor) {
  const ResolveCase cases[] = {
      {"select a from t", {"t.a identity"}, Confidence::Exact},
      {"select q from unknown_t", {"unknown_t.q identity"}, Confidence::Inferred},
      {"select a from t, u", {"t.a identity", "u.a identity"}, Confidence::Inferred},
      {"select y from v, unknown_t", {"unknown_t.y identity"}, Confidence::Inferred},
      {"select x.f from t", {"t.x transformation"}, Confidence::Exact},
      {"select t.x.f from t", {"t.x transformation"}, Confidence::Exact},
      {"select sch.t.c from db.sch.t", {"db.sch.t.c identity"}, Confidence::Exact},
      {"select db.sch.t.c from db.sch.t", {"db.sch.t.c identity"}, Confidence::Exact},
      {"select t.id from orders", {"orders.t transformation"}, Confidence::Inferred},
      {"select a + 1 as b2, b2 * 2 as c from t", {"t.a transformation"}, Confidence::Exact},
      {"select (select max(u.y) from u where u.k = t.k) from t", {"t.k filter", "u.k filter", "u.y aggregation"},
       Confidence::Exact},
      {"select (select a from unknown_t) from t", {"t.a transformation"}, Confidence::Exact},
      {"select x.a from t x, t x", {"t.a identity"}, Confidence::Exact},
      {"select \"current_date\" from unknown_t", {"unknown_t.current_date identity"}, Confidence::Inferred},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    ASSERT_EQ(outcome(lineage), "traced");
    const std::size_t column = c.sql.starts_with("select a + 1") ? 1 : 0;
    Texts got = inputs_text(lineage.outputs[column].inputs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.inputs);
    EXPECT_EQ(lineage.outputs[column].confidence, c.confidence);
  }
  // A source column of the same name wins over an earlier select item.
  const QueryLineage shadowed = analyze_sql("select x + 1 as b, b * 2 as c from t", k_tables);
  EXPECT_EQ(inputs_text(shadowed.outputs[1].inputs), Texts{"t.b transformation"});
  // An ambiguous name's canonical text is the sorted union, so its digest differs from either side's.
  EXPECT_NE(analyze_sql("select a from t, u", k_tables).outputs[0].expression_digest,
            analyze_sql("select t.a from t, u", k_tables).outputs[0].expression_digest);
}

TEST(Resolution, SpecialNamesAreNeverColumns) {
  const QueryLineage lineage = analyze_sql("select current_date, CURRENT_USER, null from t", k_tables);
  ASSERT_EQ(outcome(lineage), "traced");
  for (const OutputColumn& column : lineage.outputs) EXPECT_TRUE(column.inputs.empty()) << column.name;
  EXPECT_EQ(outcome(analyze_sql("select \"current_date\" from t", k_tables)),
            "`current_date` could not be resolved to a column");
}

// PostgreSQL reads `user`, `current_user`, `session_user`, `current_role`, `current_catalog`,
// `current_schema` (and the date and time ones) unquoted as SQL value functions, before any
// column: psql gives the session's user for `select user from (select 1 as "user") s`, and
// view_column_usage lists no column for them. Quoted or qualified, the name is the column.
// Redshift reserves `user`, `current_user`, `session_user` and the date and time ones.
TEST(Resolution, ValueFunctionsComeBeforeColumns) {
  const TableSchema tables{{"t", {"user", "current_user", "session_user", "current_role", "current_catalog",
                                  "current_schema", "current_date", "a"}}};
  struct Case {
    SqlDialect dialect;
    std::string_view item;
    Texts inputs;
  };
  const Case cases[] = {
      {SqlDialect::Postgres, "user", {}},
      {SqlDialect::Postgres, "USER", {}},
      {SqlDialect::Postgres, "current_user", {}},
      {SqlDialect::Postgres, "session_user", {}},
      {SqlDialect::Postgres, "current_role", {}},
      {SqlDialect::Postgres, "current_catalog", {}},
      {SqlDialect::Postgres, "current_schema", {}},
      {SqlDialect::Postgres, "current_date", {}},
      {SqlDialect::Postgres, "\"user\"", {"t.user identity"}},
      {SqlDialect::Postgres, "t.user", {"t.user identity"}},
      {SqlDialect::Postgres, "upper(user || a)", {"t.a transformation"}},
      {SqlDialect::Redshift, "user", {}},
      {SqlDialect::Redshift, "session_user", {}},
      {SqlDialect::Redshift, "current_role", {"t.current_role identity"}},
      // Elsewhere a column of the name wins, as before.
      {SqlDialect::Generic, "user", {"t.user identity"}},
      {SqlDialect::Snowflake, "current_user", {"T.CURRENT_USER identity"}},
  };
  const TableSchema upper{{"T", {"CURRENT_USER"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dialect::SqlDialect(c.dialect).name()) + ": " + std::string(c.item));
    const QueryLineage lineage =
        analyze_sql("select " + std::string(c.item) + " from t", c.dialect == SqlDialect::Snowflake ? upper : tables, c.dialect);
    ASSERT_EQ(outcome(lineage), "traced");
    ASSERT_EQ(lineage.outputs.size(), 1u);
    EXPECT_EQ(inputs_text(lineage.outputs[0].inputs), c.inputs);
  }
  // In clauses and joins too; over a table of unknown columns no column is assumed.
  const QueryLineage where = analyze_sql("select a from t where current_user = 'x' group by user", tables, SqlDialect::Postgres);
  ASSERT_EQ(outcome(where), "traced");
  EXPECT_TRUE(where.row_inputs.empty());
  const QueryLineage unknown = analyze_sql("select user from elsewhere", tables, SqlDialect::Postgres);
  ASSERT_EQ(outcome(unknown), "traced");
  EXPECT_TRUE(unknown.outputs[0].inputs.empty());
  // The value and the column are not one expression.
  EXPECT_NE(analyze_sql("select user as u from t", tables, SqlDialect::Postgres).outputs[0].expression_digest,
            analyze_sql("select \"user\" as u from t", tables, SqlDialect::Postgres).outputs[0].expression_digest);
}

TEST(Resolution, UnresolvedNamesFailAndArePinnedToKnownTables) {
  struct Case {
    std::string_view sql;
    std::string_view message;
    Texts unresolved;
  };
  const Case cases[] = {
      {"select q from t", "`q` could not be resolved to a column", {"t.q"}},
      {"select q from t, u", "`q` could not be resolved to a column", {}},
      {"select r.q from t as r", "`r.q` could not be resolved to a column", {"t.q"}},
      {"select d.a from (select 1 as b) d", "`d.a` could not be resolved to a column", {}},
      {"select a as z from t where z > 0", "`z` could not be resolved to a column", {"t.z"}},
      {"select a as z from t where q > 0", "`q` could not be resolved to a column", {"t.q"}},
      {"select \"A\" from t", "`A` could not be resolved to a column", {"t.A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, k_tables, SqlDialect::Postgres);
    EXPECT_EQ(outcome(lineage), c.message);
    Texts unresolved;
    for (const auto& column : lineage.unresolved) unresolved.push_back(nuv_core::lineage::to_string(column));
    EXPECT_EQ(unresolved, c.unresolved);
  }
}

TEST(Resolution, AliasesAfterTheSelectListAndInWhereWhereTheWarehouseAllowsIt) {
  const QueryLineage having = analyze_sql("select a as z from t group by a having z > 0", k_tables, SqlDialect::Postgres);
  ASSERT_EQ(outcome(having), "traced");
  const Texts rows = inputs_text(having.row_inputs);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "t.a filter"), rows.end());
  // Snowflake and DuckDB read a select alias in WHERE; PostgreSQL does not.
  for (SqlDialect dialect : {SqlDialect::Snowflake, SqlDialect::DuckDb}) {
    const TableSchema tables{{"T", {"A", "B"}}, {"t", {"a", "b"}}};
    const QueryLineage lineage = analyze_sql("select a + 1 as z, b from t where z > 0", tables, dialect);
    ASSERT_EQ(outcome(lineage), "traced") << dialect.name();
    EXPECT_EQ(lineage.row_inputs.size(), 1u);
    EXPECT_TRUE(lineage.unresolved.empty());
  }
  EXPECT_EQ(outcome(analyze_sql("select a + 1 as z from t where z > 0", k_tables, SqlDialect::Postgres)),
            "`z` could not be resolved to a column");
}

// Where WHERE is walked again after the select list, a select list that fails first still
// reports what WHERE could not resolve (but not a select alias, which WHERE may name).
TEST(Resolution, DeferredWhereKeepsItsUnresolvedNames) {
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    Texts unresolved;
  };
  const TableSchema tables{{"T", {"A", "B"}}, {"t", {"a", "b"}}};
  const Case cases[] = {
      {SqlDialect::Snowflake, "SELECT b AS x, zz FROM t WHERE yy > 0", {"T.YY", "T.ZZ"}},
      {SqlDialect::DuckDb, "SELECT b AS x, zz FROM t WHERE yy > 0", {"t.yy", "t.zz"}},
      {SqlDialect::Generic, "SELECT b AS x, zz FROM t WHERE yy > 0 AND x > 1", {"t.yy", "t.zz"}},
      {SqlDialect::Generic, "SELECT b AS x, zz FROM t WHERE x > 1", {"t.zz"}},
      {SqlDialect::Generic, "SELECT b AS x, a FROM t WHERE yy > 0", {"t.yy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, tables, c.dialect);
    EXPECT_TRUE(lineage.opaque);
    Texts unresolved;
    for (const auto& column : lineage.unresolved) unresolved.push_back(nuv_core::lineage::to_string(column));
    EXPECT_EQ(unresolved, c.unresolved);
  }
}

TEST(Resolution, QuotingAndFolding) {
  const TableSchema upper{{"T", {"AMOUNT"}}};
  EXPECT_EQ(outcome(analyze_sql("select Amount from t", upper, SqlDialect::Snowflake)), "traced");
  const TableSchema mixed{{"t", {"Amount"}}};
  EXPECT_EQ(outcome(analyze_sql("select \"Amount\" from t", mixed, SqlDialect::Postgres)), "traced");
  EXPECT_EQ(outcome(analyze_sql("select Amount from t", mixed, SqlDialect::Postgres)),
            "`Amount` could not be resolved to a column");
  // canonical text: a resolved name becomes the column's text, whatever its qualifier.
  EXPECT_EQ(analyze_sql("select upper(x.c) from db.sch.t x", k_tables).outputs[0].expression_digest,
            analyze_sql("select upper(c) from db.sch.t", k_tables).outputs[0].expression_digest);
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
