/*
 * Checks that parsed SQL prints back as stable text, in the plain form and in the canonical form
 * used for digests. SQL goes through parse_statements for a dialect, the tree is printed, and the
 * print is compared with a golden file, an expected string or its own reprint. The two print
 * helpers return a parse failure as text, so a case that stops parsing shows up as a mismatch. The
 * case table k_cases is shared: the golden test prints it, and the canonical test reuses the
 * entries whose print has no parentheses or semicolons.
 */
#include <nuv_provider_sqlparser/sql/parser.hpp>
#include <nuv_provider_sqlparser/sql/printer.hpp>
#include <nuv_provider_sqlparser/sql/visit.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <string>

namespace nuv_provider_sqlparser::sql {
namespace {

// Prints the statements of `text` in order, joined by ";\n" with none after the last, so the
// result can itself be parsed again as a script.
std::string print_all(std::string_view text, ParserDialect dialect) {
  auto tree = parse_statements(text, dialect);
  // The "error: " prefix is what the golden test looks for to tell a parse failure from a print.
  if (!tree) return "error: " + tree.error().message;
  std::string out;
  for (const Node* statement : tree->statements()) {
    // The separator goes in front of a later statement, so a single statement prints without any
    // semicolon; the canonical test relies on this when it skips prints that contain one.
    if (!out.empty()) out += ";\n";
    out += print_sql(*statement);
  }
  return out;
}

struct PrintCase {
  // Used for the first parse and for the reparse of the print, since a print is only expected to
  // be readable in its own dialect.
  ParserDialect dialect;
  std::string_view text;
};

// The printer's conventions are user-visible (unaliased output names, every digest), so the
// prints of this varied set are frozen in a golden file; each print also parses back to itself.
const PrintCase k_cases[] = {
    {ParserDialect::Postgres, "select a, B as \"Mixed \"\"Q\"\"\", count(*) from s.t where x=1 and y<>2 group by 1,2 order by 2 desc nulls last limit 5 offset 1"},
    {ParserDialect::Postgres, "with a as (select 1 as x), b(y) as materialized (select x from a) select * from b"},
    {ParserDialect::Postgres, "select x::numeric(28,6), y::timestamp without time zone, z::text[], cast(w as varchar(max)) from t"},
    {ParserDialect::Postgres, "select E'a\\'b', $f$ x $f$, 'it''s', y->>'k', y #> '{a}', a || b || c from t"},
    {ParserDialect::Postgres, "select distinct on (a) a, b from t where b is not null and c not in (1, 2) and d between 1 and 2 and e not like 'x%' escape '!'"},
    {ParserDialect::Postgres, "select extract(epoch from x), position('a' in b), substring(c from 2 for 3), trim(both ' ' from d), trim(e), overlay(f placing 'x' from 1 for 2) from t"},
    {ParserDialect::Postgres, "select string_agg(distinct x, ',' order by y) filter (where z) over (partition by g order by o rows between unbounded preceding and current row) from t"},
    {ParserDialect::Postgres, "select case when a > 0 then 'p' when a < 0 then 'n' else 'z' end, case b when 1 then 2 end from t"},
    {ParserDialect::Postgres, "select * from a left outer join b on a.id = b.id full join c using (id) cross join d, lateral (select 1) e"},
    {ParserDialect::Postgres, "(select 1) union all (select 2) except select 3 intersect select 4 order by 1 fetch first 3 rows only"},
    {ParserDialect::Postgres, "select - -x, not not y, -1, @ z from t"},
    {ParserDialect::Postgres, "select x from t where exists (select 1 from u where u.k = t.k) and x = any (select y from v) and x > all(array[1, 2])"},
    {ParserDialect::Postgres, "select percentile_cont(0.5) within group (order by x), x at time zone 'UTC', interval '1 day', date '2020-01-01' from t"},
    {ParserDialect::Postgres, "insert into t (a) select 1"},
    {ParserDialect::Redshift, "select top 10 listagg(x, ',') within group (order by y), nvl(a, b), getdate() from t minus select 1, 2, 3"},
    {ParserDialect::Snowflake, "select v:a.b[0]::string, v:\"Key\", $$a'b$$, iff(a, b, c), t.$1 from db.sch.t qualify row_number() over (partition by a order by b) = 1"},
    {ParserDialect::Snowflake, "select * exclude (a, b) rename c as d from t, lateral flatten(input => t.arr) f, table(flatten(t.x)) g"},
    {ParserDialect::Snowflake, "select * from t at(offset => -60) as x sample (10) pivot (sum(v) for k in ('a', 'b')) as p"},
    {ParserDialect::Snowflake, "select * from a asof join b match_condition (a.t >= b.t) on a.id = b.id"},
    {ParserDialect::BigQuery, "select * except (a) replace (b + 1 as b), struct(1 as x, 'y' as y), [1, 2], \"dq\", r'\\d', b'x' from `p.d.t`, my-project.d.u"},
    {ParserDialect::BigQuery, "select as struct a, b from t where x in unnest(arr) and i = interval 1 day and safe.parse_date('%Y', s) is null"},
    {ParserDialect::BigQuery, "select array_agg(x ignore nulls order by y limit 1), d from t, unnest(t.arr) as e with offset as pos"},
    {ParserDialect::Databricks, "select `a b`, \"str\", x:y.z::string, transform(arr, e -> e + 1), a <=> b, a div b from t lateral view outer explode(m) v as k, w where x rlike 'a'"},
    {ParserDialect::Databricks, "select * from t version as of 3 left anti join u on t.id = u.id left semi join w on t.id = w.id cluster by a"},
    {ParserDialect::Spark, "select named_struct('a', 1), map('k', 1), array(1, 2), x[0], m['k'], cast(x as decimal(10,2)) from t sort by a distribute by b"},
    {ParserDialect::DuckDb, "from t select a, {'k': 1}, [1, 2][1:2], list_transform(l, (x, y) -> x * y) order by all desc"},
    {ParserDialect::DuckDb, "select * exclude (a) from t union all by name select * from u group by all"},
    {ParserDialect::DuckDb, "select columns(* exclude (a)), min(columns(t.* exclude b)), columns('a.*') from t"},
    {ParserDialect::Generic, "select a from t |> where a > 1 |> select a"},
    {ParserDialect::Generic, "select 1; ; select 2;"},
};

// Entries are appended in table order, so adding, moving or editing a row of k_cases changes the
// golden text as well. The checks inside the loop don't stop the test, so one bad row still lets
// the remaining rows be reported and the golden text be completed.
TEST(Printer, GoldenPrintsOfVariedStatements) {
  std::string golden;
  for (const PrintCase& c : k_cases) {
    const std::string printed = print_all(c.text, c.dialect);
    // The input is stored beside its print under the dialect's name, so a difference in the golden
    // file can be read without looking up the row.
    golden += std::string(settings(c.dialect).name) + ": " + std::string(c.text) + "\n=> " + printed + "\n\n";
    EXPECT_FALSE(printed.starts_with("error: ")) << c.text << "\n" << printed;
    // Printing must reach a fixed point after one pass: the print is parsed and printed again and
    // must not change. If it didn't parse, print_all would return an error text, which differs
    // from the print.
    EXPECT_EQ(print_all(printed, c.dialect), printed) << "the print does not parse back to itself: " << printed;
  }
  nuv_testing::expect_golden("printer.txt", golden);
}

// Long runs of literals are kept in a compact form; they print exactly as the same chain of
// nodes would (digests and unaliased names come from these prints), also when copied, and the
// operands around a run keep their places. Each text is written as the printer writes it.
TEST(Printer, LongRunsOfLiteralsPrintAsWritten) {
  // Builds `count` literals with an operator between neighbours. With plus and one, a count of 3
  // gives "1 + 1 + 1".
  auto run = [](std::size_t count, auto op, auto literal) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
      // The operator callback gets the index of the literal to its right, so it is never called
      // with 0.
      if (index > 0) text += op(index);
      text += literal(index);
    }
    return text;
  };
  const auto plus = [](std::size_t) { return std::string(" + "); };
  const auto one = [](std::size_t) { return std::string("1"); };
  const auto concat = [](std::size_t) { return std::string(" || "); };
  // Varies the operator inside one run, so that a run can't be printed right by repeating a single
  // operator. With `numbers`, six literals give "0.5 + 1 + 2 - 3 + 4 + 5.5".
  const auto mixed = [](std::size_t index) { return std::string(index % 3 == 0 ? " - " : " + "); };
  // Distinct values, with a fraction at index 0, 5, 10 and so on, make a lost, repeated or swapped
  // literal visible in the print.
  const auto numbers = [](std::size_t index) { return std::to_string(index) + (index % 5 == 0 ? ".5" : ""); };
  // Odd entries hold a doubled quote and a plus sign inside the string, which must come back as
  // literal text and not as an operator.
  const auto strings = [](std::size_t index) { return index % 2 == 0 ? std::string("'x'") : std::string("'it''s + 1'"); };
  // The texts vary both length and surroundings: one very long run, neighbouring lengths 63, 64
  // and 65 in one select list, and runs that sit between names, under another operator, in a WHERE
  // condition or inside call arguments. They are already in the printer's spelling, so the input
  // serves as the expected output.
  const std::string texts[] = {
      "SELECT " + run(5000, plus, one),
      "SELECT " + run(63, plus, one) + ", " + run(64, plus, one) + ", " + run(65, plus, one),
      "SELECT b + " + run(200, mixed, numbers) + " + c FROM t",
      "SELECT a || " + run(100, concat, strings) + " || 'y' * 2 || " + run(70, concat, strings) + " AS j FROM t",
      "SELECT x FROM t WHERE x = 1 OR " + run(80, [](std::size_t) { return std::string(" OR "); }, one) + " AND y",
      "SELECT f(" + run(300, plus, one) + ", (" + run(300, mixed, numbers) + ") * 2) FROM t",
  };
  for (const std::string& text : texts) {
    auto tree = parse_statements(text, ParserDialect::Generic);
    // A fatal check, because the lines below read the tree and would have nothing to read after a
    // failed parse.
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    const Node& statement = *tree->statements().front();
    EXPECT_EQ(print_sql(statement), text);
    Arena arena;
    // A callback that returns nullptr replaces nothing, so this is a plain copy into a second
    // arena. The arena is declared before the copy is made because it must still exist when the
    // copy is printed.
    const Node* copy = rewrite_copy(arena, statement, [](Arena&, const Node&) -> Node* { return nullptr; });
    EXPECT_EQ(print_sql(*copy), text);
  }
}

// The identifier conventions: each name keeps its quote character, inner quotes doubled.
TEST(Printer, QuotedNamesAreRequotedWithTheirOwnQuotes) {
  struct Case {
    ParserDialect dialect;
    std::string_view text;
    std::string_view printed;
  };
  // The BigQuery row shows that one quoted path becomes three names, each quoted again by itself.
  // The alias 'x' keeps its single quotes, and the unquoted Mixed_Case keeps its letter case while
  // keywords are printed in capitals.
  const Case cases[] = {
      {ParserDialect::Postgres, "select \"a\"\"b\" from \"S\".\"T\"", "SELECT \"a\"\"b\" FROM \"S\".\"T\""},
      {ParserDialect::Databricks, "select `a``b` from t", "SELECT `a``b` FROM t"},
      {ParserDialect::BigQuery, "select x from `proj.data set.t`", "SELECT x FROM `proj`.`data set`.`t`"},
      {ParserDialect::Databricks, "select 1 as 'x'", "SELECT 1 AS 'x'"},
      {ParserDialect::Postgres, "select Mixed_Case from T", "SELECT Mixed_Case FROM T"},
  };
  for (const Case& c : cases) EXPECT_EQ(print_all(c.text, c.dialect), c.printed) << c.text;
}

// Canonical counterpart of print_all, but it prints just the first statement; text without
// statements gives an empty string.
std::string print_canonical(std::string_view text, ParserDialect dialect) {
  auto tree = parse_statements(text, dialect);
  if (!tree) return "error: " + tree.error().message;
  return tree->statements().empty() ? "" : print_canonical_sql(*tree->statements()[0]);
}

// The digests' text: spelling that can't change what an expression means prints alike, and
// parentheses that group differently from the operators' own binding stay.
TEST(Printer, CanonicalPrintsKeepOnlyWhatTheTreeNeeds) {
  struct Case {
    std::string_view text;
    std::string_view canonical;
  };
  // Parentheses go when the tree is the same without them: (a - b) - c loses them, but a - (b - c)
  // must not, as 5 - (3 - 1) is 3 and 5 - 3 - 1 is 1. Nested AND is flattened even when grouped to
  // the right. The inner pair in -(-a) stays, since "--" would start a comment. Unquoted function
  // names are lowercased, while the quoted "Upper" keeps its case.
  const Case cases[] = {
      {"select UPPER(a), Coalesce(b, 0), s.MyFn(c)", "SELECT upper(a), coalesce(b, 0), s.myfn(c)"},
      {"select \"Upper\"(a)", "SELECT \"Upper\"(a)"},
      {"select (b > 0), ((a)), f((a), (b + 1))", "SELECT b > 0, a, f(a, b + 1)"},
      {"select (a + b) * c, a + (b * c), (a * b) + c", "SELECT (a + b) * c, a + b * c, a * b + c"},
      {"select (a - b) - c, a - (b - c), (a - b) + c", "SELECT a - b - c, a - (b - c), a - b + c"},
      {"select (x > 0) and (y > 0 and z > 0), (x or y) and z, x and (y or z)",
       "SELECT x > 0 AND y > 0 AND z > 0, (x OR y) AND z, x AND (y OR z)"},
      {"select not (a = b), not (a and b), -(a), -(a + b), - (-a)", "SELECT NOT a = b, NOT (a AND b), -a, -(a + b), -(-a)"},
      {"select (a = b) is null, (a and b) is null, (a + b) like c, (a or b) in (1, (2))",
       "SELECT a = b IS NULL, (a AND b) IS NULL, a + b LIKE c, (a OR b) IN (1, 2)"},
      {"select (a)::int, (a + b)::int, (t.a).b, cast((a) AS VARCHAR(10))",
       "SELECT a::int, (a + b)::int, (t.a).b, CAST(a AS varchar(10))"},
      {"select case when (a > 0) then (b) else (c + 1) end, extract(EPOCH from x), interval '1' DAY",
       "SELECT CASE WHEN a > 0 THEN b ELSE c + 1 END, EXTRACT(epoch FROM x), INTERVAL '1' day"},
      {"select a from t where (b > 0)", "SELECT a FROM t WHERE b > 0"},
  };
  for (const Case& c : cases) {
    // Attaches the input to a failure of either check below, as the reparse check on its own would
    // show only canonical text.
    SCOPED_TRACE(c.text);
    const std::string canonical = print_canonical(c.text, ParserDialect::Postgres);
    EXPECT_EQ(canonical, c.canonical);
    // The canonical text means what the statement means: it parses back to itself.
    EXPECT_EQ(print_canonical(canonical, ParserDialect::Postgres), canonical);
  }
  // Without redundant spelling the canonical text is the plain print.
  for (const PrintCase& c : k_cases) {
    const std::string printed = print_all(c.text, c.dialect);
    // A parenthesis may be redundant grouping or belong to a function call whose name is
    // lowercased, so the two prints may rightly differ. A semicolon means several statements, of
    // which print_canonical returns only the first.
    if (printed.find('(') != std::string::npos || printed.find(';') != std::string::npos) continue;
    EXPECT_EQ(print_canonical(c.text, c.dialect), printed) << c.text;
  }
}

}  // namespace
}  // namespace nuv_provider_sqlparser::sql
