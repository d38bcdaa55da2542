/*
 * Checks how SQL text turns into a lineage result, from dialect names and identifier folding
 * through whole statements to the small helpers for digests and node kinds. The single-threaded
 * statement tests send tables of cases through analyze_text, which pairs a new analyzer with a
 * schema that knows no relation, so the outcome depends on the dialect and the SQL alone. A
 * statement that is refused or cannot be traced still comes back as a value, marked opaque and
 * carrying a diagnostic. Only relation_name reports bad input as an error here.
 */
#include <nuv_provider_sqlparser/analyzer.hpp>

#include <nuv_provider_sqlparser/analyze.hpp>
#include <nuv_provider_sqlparser/sql/parser.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nuv_provider_sqlparser {
namespace {

using dialect::SqlDialect;
using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::sql_lineage::Confidence;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

// Answers nullopt for whatever relation is asked about, so there is no column list from which a
// star over a table could be expanded.
class NoSchema final : public nuv_sdk::contracts::sql_lineage::SchemaLookup {
 public:
  std::optional<std::vector<std::string>> columns(const RelationName&) const override { return std::nullopt; }
};

// Builds an expected name. The parts must be valid, as the result is dereferenced at once, and
// already folded: Raw.Events in Postgres is written here as raw, events.
RelationName relation(std::vector<std::string> parts) { return *RelationName::make(std::move(parts)); }

// Runs one statement and unwraps the result. A gtest ASSERT cannot be used in a function that
// returns a value, so an error is recorded with EXPECT and the caller goes on with an empty
// lineage.
QueryLineage analyze_text(SqlDialect dialect, std::string_view sql) {
  const NoSchema schema;
  auto lineage = SqlparserAnalyzer(dialect).analyze(sql, schema);
  EXPECT_TRUE(lineage.has_value());
  return lineage.value_or(QueryLineage{});
}

// Letter case is ignored and some aliases are known, but the text is neither trimmed nor otherwise
// normalised: " postgres" and "spark_sql" find nothing.
TEST(SqlDialect, FromNameTakesTheNamesAndAliases) {
  struct Case {
    std::string_view text;
    std::optional<SqlDialect> want;
  };
  const Case cases[] = {
      {"DATABRICKS", SqlDialect::Databricks}, {"SparkSQL", SqlDialect::Spark}, {"spark", SqlDialect::Spark},
      {"PostgreSQL", SqlDialect::Postgres},   {"duckdb", SqlDialect::DuckDb},  {"Snowflake", SqlDialect::Snowflake},
      {"bigquery", SqlDialect::BigQuery},     {"redshift", SqlDialect::Redshift}, {"generic", SqlDialect::Generic},
      {"spark_sql", std::nullopt},            {"mysql", std::nullopt},          {"", std::nullopt},
      {" postgres", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SqlDialect::from_name(c.text), c.want) << c.text;
  // Looking up each listed name must lead back to the same spelling, which keeps k_dialect_names
  // and from_name in step.
  for (std::string_view name : dialect::k_dialect_names) EXPECT_EQ(SqlDialect::from_name(name)->name(), name);
}

// The version string starts with the name and version that info reports, followed by the dialect,
// so analyzers of two dialects can be told apart by it.
TEST(SqlparserAnalyzer, InfoAndVersionNameTheParserAndDialect) {
  const SqlparserAnalyzer spark(SqlDialect::Spark);
  EXPECT_EQ(spark.analyzer_version(), "nuvsql-0.0.1/spark/2");
  EXPECT_TRUE(spark.analyzer_version().ends_with("spark/2"));
  EXPECT_EQ(SqlparserAnalyzer(SqlDialect::Postgres).analyzer_version(), "nuvsql-0.0.1/postgres/2");
  const auto info = spark.info();
  EXPECT_EQ(info.kind, "nuvsql");
  EXPECT_EQ(info.name, "nuvsql");
  EXPECT_EQ(info.version, "0.0.1");
  EXPECT_TRUE(info.capabilities.empty());
}

// column_name folds the text as it stands, without parsing it: quotes are ordinary characters that
// stay in the result. This differs from relation_name, which reads them as quoting.
TEST(SqlparserAnalyzer, ColumnNameFoldsWithFullCaseMapping) {
  struct Case {
    SqlDialect dialect;
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {SqlDialect::Snowflake, "Order_Id", "ORDER_ID"},
      {SqlDialect::Postgres, "Order_Id", "order_id"},
      {SqlDialect::Databricks, "Order_Id", "order_id"},
      {SqlDialect::Generic, "\"Quoted\"", "\"quoted\""},          // quoting is not considered
      {SqlDialect::Snowflake, "straße", "STRASSE"},               // one letter becomes two
      {SqlDialect::Postgres, "ΟΔΟΣ", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
  };
  for (const Case& c : cases) EXPECT_EQ(SqlparserAnalyzer(c.dialect).column_name(c.text), c.want) << c.text;
}

// relation_name parses the text and folds part by part, so "Analytics".Orders in Snowflake gives
// Analytics and ORDERS. Quoting preserves case in Postgres, Redshift, Generic and Snowflake; in
// Databricks, Spark, DuckDB and BigQuery a quoted part is folded like a bare one.
TEST(SqlparserAnalyzer, RelationNameFoldsPartsByDialect) {
  struct Case {
    SqlDialect dialect;
    std::string_view text;
    std::vector<std::string> want;
  };
  // The last four rows fix where a name ends and splits. Words after the name are ignored.
  // BigQuery takes a hyphen in a bare project name and splits one backticked string at its dots,
  // while in Postgres a dot inside quotes belongs to the part, so "a.b".c has two parts and not
  // three.
  const Case cases[] = {
      {SqlDialect::Postgres, "Analytics.Orders", {"analytics", "orders"}},
      {SqlDialect::Snowflake, "Analytics.Orders", {"ANALYTICS", "ORDERS"}},
      {SqlDialect::Postgres, "\"Analytics\".Orders", {"Analytics", "orders"}},
      {SqlDialect::Redshift, "\"Analytics\".Orders", {"Analytics", "orders"}},
      {SqlDialect::Generic, "\"Analytics\".Orders", {"Analytics", "orders"}},
      {SqlDialect::Snowflake, "\"Analytics\".Orders", {"Analytics", "ORDERS"}},
      {SqlDialect::Databricks, "`Analytics`.Orders", {"analytics", "orders"}},
      {SqlDialect::Spark, "`Analytics`.Orders", {"analytics", "orders"}},
      {SqlDialect::DuckDb, "\"Analytics\".Orders", {"analytics", "orders"}},
      {SqlDialect::BigQuery, "`Analytics`.Orders", {"analytics", "orders"}},
      {SqlDialect::Postgres, "analytics.orders where more words", {"analytics", "orders"}},
      {SqlDialect::BigQuery, "my-project.Data.t", {"my-project", "data", "t"}},
      {SqlDialect::BigQuery, "`my-project.data.t`", {"my-project", "data", "t"}},
      {SqlDialect::Postgres, "\"a.b\".c", {"a.b", "c"}},
  };
  for (const Case& c : cases) {
    auto name = SqlparserAnalyzer(c.dialect).relation_name(c.text);
    ASSERT_TRUE(name.has_value()) << c.text << ": " << nuv_sdk::error::to_string(name.error());
    EXPECT_EQ(name->parts(), c.want) << c.text;
  }
}

// Covers blank text, a leading digit, a missing or empty part, a string literal in place of a
// name, and a quote left open. All are Failed errors with the same prefix, so a caller can
// recognise them without knowing the parser's own wording.
TEST(SqlparserAnalyzer, RelationNameRefusesTextThatIsNoName) {
  const std::string_view texts[] = {"", "   ", "1abc", ".orders", "analytics.", "\"\".orders", "'orders'", "\"open"};
  for (std::string_view text : texts) {
    auto name = SqlparserAnalyzer(SqlDialect::Postgres).relation_name(text);
    ASSERT_FALSE(name.has_value()) << text;
    EXPECT_EQ(name.error().kind(), nuv_sdk::error::ProviderErrorKind::Failed);
    EXPECT_TRUE(nuv_sdk::error::to_string(name.error()).starts_with("invalid relation name: ")) << text;
  }
  // For a pair of quotes around nothing the complaint is about the empty part, not about the
  // syntax.
  EXPECT_EQ(nuv_sdk::error::to_string(SqlparserAnalyzer(SqlDialect::Postgres).relation_name("\"\"").error()),
            "invalid relation name: relation name parts must not be empty");
}

// The three refusals and the parse failure give opaque results with no relations.
TEST(SqlparserAnalyzer, RefusalsGiveOpaqueResults) {
  // The SQL is an owned string, not a view, because some rows build their text at run time and a
  // view of such a temporary would dangle.
  struct Case {
    SqlDialect dialect;
    std::string sql;
    std::string_view message;
  };
  // Columns count characters from 1, not bytes: in the row with é the open quote is at column 20,
  // though it is the 21st byte in UTF-8. Input that ends too early is reported one past its end,
  // so the 16 characters of "  from t where (" give column 17. The text with a NUL needs its
  // explicit length of 8, since a plain literal would stop before the NUL. In the last row column
  // 8 is the backtick that Postgres rejects; the open string that would stop generic starts at
  // column 13.
  const Case cases[] = {
      {SqlDialect::Postgres, "", "expected exactly one SQL statement"},
      {SqlDialect::Postgres, " ; -- nothing", "expected exactly one SQL statement"},
      {SqlDialect::Postgres, "select 1 from a; select 2 from b", "expected exactly one SQL statement"},
      {SqlDialect::Postgres, "insert into t select a from b", "only a single SELECT query can be analyzed"},
      {SqlDialect::Snowflake, "create or replace table t as select a from b", "only a single SELECT query can be analyzed"},
      {SqlDialect::Databricks, "merge into t using s on t.id = s.id when matched then delete",
       "only a single SELECT query can be analyzed"},
      {SqlDialect::Postgres, "update t set a = 1", "only a single SELECT query can be analyzed"},
      {SqlDialect::Postgres, "select from where", "SQL did not parse (at line: 1, column: 8)"},
      {SqlDialect::Postgres, "select 1\n  from t where (", "SQL did not parse (at line: 2, column: 17)"},
      {SqlDialect::Postgres, std::string("select \0", 8), "SQL did not parse (at line: 1, column: 8)"},
      {SqlDialect::Postgres, "select 'é, x' from 'open", "SQL did not parse (at line: 1, column: 20)"},
      {SqlDialect::Generic, "select " + std::string(200, '(') + "1" + std::string(200, ')'), "SQL did not parse"},
      // Every parser setting rejects it: the primary one's position is reported, not generic's.
      {SqlDialect::Postgres, "select `a`, 'b", "SQL did not parse (at line: 1, column: 8)"},
  };
  for (const Case& c : cases) {
    const QueryLineage lineage = analyze_text(c.dialect, c.sql);
    EXPECT_TRUE(lineage.opaque) << c.sql;
    // Comparing the whole list also proves that there is exactly one diagnostic.
    EXPECT_EQ(lineage.diagnostics, std::vector<std::string>{std::string(c.message)}) << c.sql;
    // Holds even for insert into t select a from b, which names two tables: a refused statement
    // lists none, unlike a query whose walk fails.
    EXPECT_TRUE(lineage.relations_read.empty()) << c.sql;
    EXPECT_TRUE(lineage.outputs.empty());
    EXPECT_EQ(lineage.confidence, Confidence::Unknown);
    EXPECT_EQ(lineage.row_digest, "");
  }
}

// Table modifiers, samples, versions and hints parse and are not read; ONLY is no table; forms
// the walk refuses parse first; a misspelt statement and a reserved word as a table are parse
// errors with their position, except where the warehouse reads such a name.
TEST(SqlparserAnalyzer, ModifiersParseAndMisspeltStatementsDoNot) {
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    std::string_view outcome;  // "traced", or the one diagnostic
    // Given in the order of the relations_read set, which need not be the order in the SQL.
    std::vector<std::string> relations;
  };
  // ONLY counts as a modifier only when a table follows, so in "from only" it is the table's own
  // name. Where the walk fails, the tables read are still listed: (t.s).* reports t. The target of
  // an INSERT inside a CTE is not one of them. Error columns point at the offending word: in
  // "SELECT a FROM where" the word where starts at column 15. Spark accepts order as a table name,
  // while Snowflake rejects it.
  const Case cases[] = {
      {SqlDialect::Postgres, "select a from only t", "traced", {"t"}},
      {SqlDialect::Postgres, "select a from only t as x", "traced", {"t"}},
      {SqlDialect::Redshift, "select t.a from only s.t, only (u) where t.a = u.b", "traced", {"s.t", "u"}},
      {SqlDialect::Generic, "select x.a from t, only u x", "traced", {"t", "u"}},
      {SqlDialect::Postgres, "select only.a from only", "traced", {"only"}},
      // DuckDB's grammar is PostgreSQL's here.
      {SqlDialect::DuckDb, "select a from only (orders)", "traced", {"orders"}},
      {SqlDialect::DuckDb, "select o.a from only orders o", "traced", {"orders"}},
      {SqlDialect::DuckDb, "select a from t using sample 10%", "traced", {"t"}},
      {SqlDialect::DuckDb, "select a from t where a > 0 using sample 5 rows", "traced", {"t"}},
      {SqlDialect::DuckDb, "select a from t using sample reservoir(50 rows) repeatable (100)", "traced", {"t"}},
      {SqlDialect::DuckDb, "select a from t tablesample 10%", "traced", {"t"}},
      {SqlDialect::Databricks, "select a from t@v3", "traced", {"t"}},
      {SqlDialect::Databricks, "select a from db.t@20240101000000000 x", "traced", {"db.t"}},
      {SqlDialect::Databricks, "select a from t with (readChangeFeed = 'true')", "traced", {"t"}},
      {SqlDialect::Generic, "select a from t with (nolock) join u on t.a = u.a", "traced", {"t", "u"}},
      {SqlDialect::Generic, "select p.a from t partition (p1) as p", "traced", {"t"}},
      {SqlDialect::Postgres, "select a from t where a between symmetric 3 and 1", "traced", {"t"}},
      {SqlDialect::Postgres, "select (t.s).* from t", "wildcards over expressions are not supported", {"t"}},
      {SqlDialect::Postgres, "with x as (insert into t (a) values (1) returning a) select a from x",
       "unsupported query body: a `Insert`", {}},
      {SqlDialect::Postgres, "SELCT a FROM t", "SQL did not parse (at line: 1, column: 1)", {}},
      {SqlDialect::Postgres, "SELECT a FROM where", "SQL did not parse (at line: 1, column: 15)", {}},
      {SqlDialect::Snowflake, "SELECT a FROM t, order", "SQL did not parse (at line: 1, column: 18)", {}},
      {SqlDialect::Spark, "SELECT a FROM order", "traced", {"order"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_text(c.dialect, c.sql);
    // The diagnostic is read only from an opaque result, as a traced one may have none.
    EXPECT_EQ(lineage.opaque ? lineage.diagnostics.front() : std::string("traced"), c.outcome);
    std::vector<std::string> relations;
    for (const RelationName& name : lineage.relations_read) relations.push_back(nuv_core::lineage::to_string(name));
    EXPECT_EQ(relations, c.relations);
  }
}

// A failed walk keeps every table and view the statement names, at any depth: not the CTEs in
// scope where a name stands, nor table functions.
TEST(SqlparserAnalyzer, FailedWalkListsTheStatementsRelations) {
  // The four tables stand in four different places: a CTE body, a join, an EXISTS subquery and a
  // derived table in the second arm of the union. The name c is left out wherever it occurs, as
  // the CTE is in scope for the whole statement. Raw.Events is folded while "Dim" keeps its case,
  // and the closing semicolon does not count as a second statement.
  const QueryLineage lineage = analyze_text(SqlDialect::Postgres,
                                            "with c as (select * from Raw.Events) "
                                            "select * from c join \"Dim\" d on c.k = d.k "
                                            "where exists (select 1 from audit.log l where l.k = c.k) "
                                            "union all select * from (select * from z) s;");
  EXPECT_TRUE(lineage.opaque);
  EXPECT_EQ(lineage.diagnostics.size(), 1u);
  EXPECT_EQ(lineage.relations_read, (std::set<RelationName>{relation({"Dim"}), relation({"audit", "log"}),
                                                            relation({"raw", "events"}), relation({"z"})}));
  // Apart from the relations nothing partial is kept: there are no outputs, no unresolved entries
  // and no confidence.
  EXPECT_TRUE(lineage.outputs.empty());
  EXPECT_EQ(lineage.confidence, Confidence::Unknown);
  EXPECT_TRUE(lineage.unresolved.empty());

  struct Case {
    std::string_view sql;
    std::set<RelationName> relations;
  };
  // A function is not a relation, but a subquery in its arguments is searched, hence u under
  // my_fn. A CTE sees only those defined before it, so in "with a as (select * from b), b as ..."
  // the b read by a is a table and is listed along with v. A qualified name never means a CTE, so
  // s.c is reported although a CTE c exists further in.
  const Case cases[] = {
      {"with date_spine as (select * from generate_series(1, 10) g) select * from date_spine", {}},
      {"select * from my_fn(1) f join t on f.k = t.k", {relation({"t"})}},
      {"select * from my_fn((select max(k) from u)) f", {relation({"u"})}},
      // The inner `t` is a CTE, the outer one a table.
      {"select * from (with t as (select 1 as k) select * from t) a join t on a.k = t.k", {relation({"t"})}},
      // Without RECURSIVE a CTE's own body reads the table of its name; with it, itself.
      {"with src as (select * from src) select * from src", {relation({"src"})}},
      {"with recursive r as (select 1 as n union all select n + 1 from r) select * from r join u using (n)",
       {relation({"u"})}},
      {"with a as (select * from b), b as (select * from v) select * from a", {relation({"b"}), relation({"v"})}},
      {"select * from s.c, (with c as (select 1) select * from c) x", {relation({"s", "c"})}},
  };
  for (const Case& c : cases) {
    const QueryLineage failed = analyze_text(SqlDialect::Postgres, c.sql);
    EXPECT_TRUE(failed.opaque) << c.sql;
    EXPECT_EQ(failed.relations_read, c.relations) << c.sql;
  }
}

// Text the primary setting rejects but generic reads is analysed.
TEST(SqlparserAnalyzer, FallsBackToTheGenericSetting) {
  // The Postgres setting rejects backticks, so this text is readable only by the second attempt.
  // The backticks then count as quotes and Sch keeps its capital. The result carries no sign of
  // the fallback: no diagnostic is added.
  const QueryLineage lineage = analyze_text(SqlDialect::Postgres, "select `a` from `Sch`.t");
  EXPECT_EQ(lineage.relations_read, (std::set<RelationName>{relation({"Sch", "t"})}));
  EXPECT_FALSE(lineage.opaque);
  EXPECT_TRUE(lineage.diagnostics.empty());
  ASSERT_EQ(lineage.outputs.size(), 1u);
  EXPECT_EQ(lineage.outputs.front().name, "a");
}

// Eight threads share one const analyzer and one schema, and each repeats the same analysis 40
// times. State kept between calls without protection could show up as a result that differs from
// want.
TEST(SqlparserAnalyzer, AnalyzesOnManyThreadsAtOnce) {
  const SqlparserAnalyzer analyzer(SqlDialect::Snowflake);
  const NoSchema schema;
  // Worked out before any thread starts, so the workers only read it.
  const QueryLineage want = *analyzer.analyze("select a from db.s.t join u on t.id = u.id", schema);
  std::vector<std::thread> threads;
  // Each worker increments only its own element, so no lock is needed. This relies on the elements
  // being separate ints; the packed bits of a vector<bool> would not be independent.
  std::vector<int> matches(8, 0);
  for (int worker = 0; worker < 8; ++worker) {
    threads.emplace_back([&, worker] {
      for (int round = 0; round < 40; ++round) {
        if (*analyzer.analyze("select a from db.s.t join u on t.id = u.id", schema) == want) ++matches[worker];
      }
    });
  }
  // The workers hold references to locals of this test and write the counts, so all must be joined
  // before the counts are read.
  for (std::thread& thread : threads) thread.join();
  for (int count : matches) EXPECT_EQ(count, 40);
}

// Without lengths the lists ab, c and a, bc would both be hashed as abc and share a digest; the
// prefixes keep them apart. The literal digests pin the exact format, so any change to the prefix
// or the hash shows up here.
TEST(DigestParts, LengthPrefixesEveryPart) {
  using analyze::digest_parts;
  EXPECT_EQ(digest_parts({"abc"}), "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
  EXPECT_NE(digest_parts({"ab", "c"}), digest_parts({"a", "bc"}));
  EXPECT_EQ(digest_parts(std::vector<std::string>{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A vector and a braced list of the same parts must give the same digest.
  EXPECT_EQ(digest_parts(std::vector<std::string>{"ab", "c"}), digest_parts({"ab", "c"}));
}

// Expects a tree from parse_object_name, whose first statement holds the name's parts as children.
// The reference points into the tree, so the tree must outlive it.
const sql::Node& first_identifier(const sql::Tree& tree) { return *tree.statements().front()->at(0); }

// Tests on parsed nodes the folding rule that the relation name cases show from outside. Full case
// mapping applies here too, so a bare Straße grows by a letter in Snowflake, while a quoted "Ünï"
// in Postgres stays untouched.
TEST(FoldIdent, FollowsTheDialectsQuotingRule) {
  struct Case {
    SqlDialect dialect;
    std::string_view name;  // as written
    std::string_view want;
  };
  const Case cases[] = {
      {SqlDialect::Snowflake, "Amount", "AMOUNT"},   {SqlDialect::Snowflake, "\"Amount\"", "Amount"},
      {SqlDialect::Postgres, "Amount", "amount"},    {SqlDialect::Postgres, "\"Amount\"", "Amount"},
      {SqlDialect::Redshift, "\"Amount\"", "Amount"}, {SqlDialect::Generic, "\"Amount\"", "Amount"},
      {SqlDialect::DuckDb, "\"Amount\"", "amount"},  {SqlDialect::Databricks, "`Amount`", "amount"},
      {SqlDialect::Spark, "`Amount`", "amount"},     {SqlDialect::BigQuery, "`Amount`", "amount"},
      {SqlDialect::Snowflake, "Straße", "STRASSE"},  {SqlDialect::Postgres, "\"Ünï\"", "Ünï"},
  };
  for (const Case& c : cases) {
    // The dialect's own parser setting is used because it decides which characters quote a name.
    auto tree = sql::parse_object_name(c.name, c.dialect.primary());
    ASSERT_TRUE(tree.has_value()) << c.name;
    EXPECT_EQ(analyze::fold_ident(first_identifier(*tree), c.dialect), c.want) << c.name << " in " << c.dialect.name();
  }
}

// leading_word keeps the case as written and stops at the first character that cannot belong to a
// word, so a_1(b) gives a_1 and text that opens with a parenthesis gives an empty word.
// describe_kind names the kind of syntax node, with its article, for use in messages.
TEST(Helpers, LeadingWordAndDescribeKind) {
  EXPECT_EQ(analyze::leading_word("Select { ... }"), "Select");
  EXPECT_EQ(analyze::leading_word("a_1(b)"), "a_1");
  EXPECT_EQ(analyze::leading_word("(x)"), "");
  struct Case {
    std::string_view sql;
    std::string_view want;  // describe_kind of the first FROM item's source, or of its join
    bool join;
  };
  const Case cases[] = {
      {"select 1 from unnest(x)", "a `UNNEST`", false},
      {"select 1 from t pivot (sum(v) for k in ('a'))", "a `Pivot`", false},
      {"select 1 from t unpivot (v for k in (a, b))", "a `Unpivot`", false},
      {"select 1 from table(f(x))", "a `TableFunction`", false},
      {"select 1 from lateral f(x)", "a `Function`", false},
      {"select 1 from a cross apply b", "a `CrossApply`", true},
      {"select 1 from a outer apply b", "a `OuterApply`", true},
      {"select 1 from a asof join b match_condition (a.t >= b.t)", "a `AsOf`", true},
  };
  for (const Case& c : cases) {
    // Generic is used for all rows, since these forms come from different warehouses and this one
    // setting reads them all.
    auto tree = sql::parse_statements(c.sql, sql::ParserDialect::Generic);
    ASSERT_TRUE(tree.has_value()) << c.sql << ": " << tree.error().message;
    const sql::Node& select = *sql::query_body(*tree->statements().front());
    const sql::Node& item = *select.at(sql::k_select_from)->at(0);
    // In a FROM item child 0 is the source and child 1 the first join, so join may be true only
    // for SQL that has one.
    EXPECT_EQ(analyze::describe_kind(c.join ? *item.at(1) : *item.at(0)), c.want) << c.sql;
  }
}

}  // namespace
}  // namespace nuv_provider_sqlparser
