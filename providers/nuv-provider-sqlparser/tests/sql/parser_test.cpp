/*
 * Checks the trees that parse_statements builds from short SQL texts in several dialects. Most
 * tests parse a text, take its single statement through only_statement, go down with query_body
 * and at, and compare kinds, texts, operators and child counts. Many also print the tree again,
 * which shows that the structure still holds what the SQL said. The references point into the
 * parsed result, so each test keeps that result in a variable while it uses them.
 */
#include <nuv_provider_sqlparser/sql/parser.hpp>
#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_provider_sqlparser::sql {
namespace {

// Also checks that the text gave exactly one statement. The condition reads error() only where
// there is no value, as std::expected requires.
const Node& only_statement(const std::expected<Tree, ParseError>& tree) {
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message);
  EXPECT_EQ(tree->statements().size(), 1u);
  return *tree->statements().front();
}

TEST(Parser, StatementAndBodyKinds) {
  struct Case {
    std::string_view sql;
    Kind statement;
    Kind body;  // for queries
  };
  // The body column is compared for queries only, and Raw merely fills it in the other rows. A
  // WITH clause leaves the body a Select, while the ORDER BY after the parentheses belongs to an
  // outer query whose body is Parenthesized.
  const Case cases[] = {
      {"select 1", Kind::Query, Kind::Select},
      {"select 1 union select 2", Kind::Query, Kind::SetOperation},
      {"values (1, 'a'), (2, 'b')", Kind::Query, Kind::Values},
      {"(select 1) order by 1", Kind::Query, Kind::Parenthesized},
      {"table t", Kind::Query, Kind::Table},
      {"with a as (select 1) select * from a", Kind::Query, Kind::Select},
      {"insert into t select * from u", Kind::Insert, Kind::Raw},
      {"update t set a = 1 where b = (select 1)", Kind::Update, Kind::Raw},
      {"delete from t where a in (select a from u)", Kind::Delete, Kind::Raw},
      {"merge into t using s on t.id = s.id when matched then update set a = s.a", Kind::Merge, Kind::Raw},
      {"create or replace temporary table t as select 1", Kind::CreateTable, Kind::Raw},
      {"create view v as select 1", Kind::CreateView, Kind::Raw},
      {"set search_path = x", Kind::Statement, Kind::Raw},
  };
  for (const Case& c : cases) {
    auto tree = parse_statements(c.sql, ParserDialect::Generic);
    const Node& statement = only_statement(tree);
    EXPECT_EQ(statement.kind, c.statement) << c.sql;
    if (statement.kind == Kind::Query) {
      EXPECT_EQ(query_body(statement)->kind, c.body) << c.sql;
    }
  }
}

// Compares addresses, not texts: equal names with equal quoting are one node standing in several
// places. A node's address therefore doesn't tell where in the statement it was found.
TEST(Parser, RepeatedNamesShareTheirNodeAndKeepTheirQuoting) {
  auto tree = parse_statements("select t.id, \"id\", \"ID\" from t join u on t.id = u.id", ParserDialect::Postgres);
  const Node& select = *query_body(only_statement(tree));
  const Node& items = *select.at(k_select_items);
  ASSERT_EQ(items.count(), 3u);
  // The first item is the compound t.id, with t as child 0 and id as child 1. The other two items
  // are plain names without such a parent.
  const Node* first_id = items.at(0)->at(1);
  const Node* quoted_id = items.at(1);
  const Node* quoted_upper = items.at(2);
  EXPECT_FALSE(first_id->quoted());
  EXPECT_TRUE(quoted_id->quoted());
  // The two share their letters but differ in quoting, which is enough to need separate nodes;
  // otherwise one of them would print wrongly.
  EXPECT_NE(first_id, quoted_id);
  EXPECT_NE(quoted_id, quoted_upper);
  EXPECT_EQ(quoted_upper->text(), "ID");
  // `t.id = u.id`: both `id`s and the `t` of the condition are the nodes made before
  const Node& join = *select.at(k_select_from)->at(0)->at(1);
  const Node& condition = *join.at(1)->at(0);
  ASSERT_EQ(condition.kind, Kind::BinaryOp);
  EXPECT_EQ(condition.at(0)->at(1), first_id);
  EXPECT_EQ(condition.at(1)->at(1), first_id);
  EXPECT_EQ(condition.at(0)->at(0), items.at(0)->at(0));
  EXPECT_EQ(print_sql(only_statement(tree)), "SELECT t.id, \"id\", \"ID\" FROM t JOIN u ON t.id = u.id");
}

TEST(Parser, NodesKeepTheirTextOperatorsAndChildren) {
  // A node with children and a text, one with one operator, one with several, and trailing
  // empty slots left out.
  auto tree = parse_statements("select a is not null, -+b, x + y - z, cast(c as int) from t", ParserDialect::Generic);
  const Node& items = *query_body(only_statement(tree))->at(k_select_items);
  ASSERT_EQ(items.count(), 4u);
  // The negation is part of the node's text, so a reader must compare the whole "IS NOT NULL".
  // Asking for a child past the count gives null.
  EXPECT_EQ(items.at(0)->kind, Kind::Is);
  EXPECT_EQ(items.at(0)->text(), "IS NOT NULL");
  EXPECT_EQ(items.at(0)->count(), 1u);
  EXPECT_EQ(items.at(0)->at(1), nullptr);
  // Prefix operators in a row become one node, listed from the outside in: -+b holds "-" and then
  // "+" over the single operand b.
  const Node& unary = *items.at(1);
  ASSERT_EQ(unary.op_count(), 2u);
  EXPECT_EQ(unary.ops()[0], "-");
  EXPECT_EQ(unary.ops()[1], "+");
  EXPECT_TRUE(unary.text().empty());
  // Operator n stands between operands n and n + 1, so x + y - z has three operands and two
  // operators.
  const Node& chain = *items.at(2);
  ASSERT_EQ(chain.kind, Kind::BinaryOp);
  ASSERT_EQ(chain.op_count(), 2u);
  EXPECT_EQ(chain_op(chain, 0), "+");
  EXPECT_EQ(chain_op(chain, 1), "-");
  EXPECT_EQ(items.at(3)->kind, Kind::Cast);
  EXPECT_EQ(items.at(3)->count(), 2u);  // no FORMAT
  EXPECT_EQ(items.at(3)->at(2), nullptr);
  // The copy has its own slot array in the new arena, yet keeps the operators and prints the same.
  Arena arena;
  const Node* copy = copy_node(arena, chain);
  EXPECT_NE(copy->slots(), chain.slots());
  EXPECT_EQ(chain_op(*copy, 1), "-");
  EXPECT_EQ(print_sql(*copy), print_sql(chain));
}

// Read from left to right, the text gives four operands and three operators. INTERSECT binds
// tighter, so selects 4 and 5 form a nested operation that is the last operand.
TEST(Parser, SetOperationsAreOneListWithIntersectBindingTighter) {
  auto tree = parse_statements("select 1 union select 2 union all by name select 3 except select 4 intersect select 5",
                               ParserDialect::DuckDb);
  const Node& body = *query_body(only_statement(tree));
  ASSERT_EQ(body.kind, Kind::SetOperation);
  ASSERT_EQ(body.count(), 4u);
  EXPECT_EQ(body.at(3)->kind, Kind::SetOperation);  // select 4 intersect select 5
  // Entry n describes the operator between operands n and n + 1. A quantifier that wasn't written
  // is an empty string.
  const std::vector<std::pair<std::string_view, std::string_view>> want{{"UNION", ""}, {"UNION", "ALL BY NAME"}, {"EXCEPT", ""}};
  for (std::size_t index = 0; index < want.size(); ++index) {
    EXPECT_EQ(set_operator(body, index), want[index].first);
    EXPECT_EQ(set_quantifier(body, index), want[index].second);
  }
}

// Goes down from the loosest operator to the tightest: OR, AND, ||, then + and -, then *. The
// tighter part is the left operand each time, so at(0) leads to the next level.
TEST(Parser, OperatorsOfOneLevelAreOneList) {
  auto tree = parse_statements("select a + b - c * d * e || f and g or h", ParserDialect::Postgres);
  // An item without an alias is its expression alone.
  const Node& item = *query_body(only_statement(tree))->at(k_select_items)->at(0);
  ASSERT_EQ(item.kind, Kind::BinaryOp);  // ... or h
  ASSERT_EQ(item.op_count(), 1u);
  const Node& conjunction = *item.at(0);  // ... and g
  ASSERT_EQ(conjunction.kind, Kind::BinaryOp);
  EXPECT_EQ(conjunction.ops()[0], "AND");
  const Node& concat = *conjunction.at(0);  // (a + b - c*d*e) || f
  EXPECT_EQ(concat.ops()[0], "||");
  const Node& sum = *concat.at(0);
  // The sum has the operands a, b and c * d * e: operators of equal strength stay side by side
  // instead of nesting in pairs.
  ASSERT_EQ(sum.count(), 3u);
  EXPECT_EQ(sum.ops()[0], "+");
  EXPECT_EQ(sum.ops()[1], "-");
  EXPECT_EQ(sum.at(2)->count(), 3u);  // c * d * e

  // With an alias (AS or not), an item is a SelectItem of the expression and the alias.
  auto aliased = parse_statements("select a as x, b y, c, (a, b) z from t", ParserDialect::Postgres);
  const Node& items = *query_body(only_statement(aliased))->at(k_select_items);
  ASSERT_EQ(items.count(), 4u);
  EXPECT_EQ(items.at(0)->kind, Kind::SelectItem);
  EXPECT_EQ(items.at(1)->kind, Kind::SelectItem);
  EXPECT_EQ(items.at(2)->kind, Kind::Identifier);
  EXPECT_EQ(items.at(3)->kind, Kind::SelectItem);
  // The printer writes AS even where the text left it out, so b y comes back as b AS y.
  EXPECT_EQ(print_sql(only_statement(aliased)), "SELECT a AS x, b AS y, c, (a, b) AS z FROM t");
}

// Keywords the warehouses allow as names stay names.
TEST(Parser, KeywordsUsableAsNames) {
  struct Case {
    ParserDialect dialect;
    std::string_view sql;
    std::string_view printed;
  };
  // Each row puts words with a meaning in SQL where a column, a function or an alias stands. They
  // must come back as they were written, with only AS and the upper case of real keywords added.
  const Case cases[] = {
      {ParserDialect::Postgres, "select value, type, source, date, timestamp, first, last, rows, interval from t",
       "SELECT value, type, source, date, timestamp, first, last, rows, interval FROM t"},
      {ParserDialect::Snowflake, "select t.value, f.index, f.key from t, lateral flatten(input => t.v) f",
       "SELECT t.value, f.index, f.key FROM t, LATERAL flatten(input => t.v) AS f"},
      {ParserDialect::BigQuery, "select sum(x) total, count(*) as `count` from d.t group by date",
       "SELECT sum(x) AS total, count(*) AS `count` FROM d.t GROUP BY date"},
      {ParserDialect::Databricks, "select left(a, 2), right(b, 1), replace(c, 'x', 'y') from t",
       "SELECT left(a, 2), right(b, 1), replace(c, 'x', 'y') FROM t"},
  };
  for (const Case& c : cases) {
    auto tree = parse_statements(c.sql, c.dialect);
    ASSERT_TRUE(tree.has_value()) << c.sql << ": " << tree.error().message;
    EXPECT_EQ(print_sql(*tree->statements().front()), c.printed);
  }
}

// Under BigQuery a pipe parses after a leading FROM as well as after a full select, and
// query_uses_pipes reports both. Under Postgres the same text is already a parse error.
TEST(Parser, PipeOperatorsAreReadSoThatTheyCanBeRefused) {
  auto from_first = parse_statements("from t |> where x > 1 |> aggregate count(*)", ParserDialect::BigQuery);
  EXPECT_TRUE(query_uses_pipes(only_statement(from_first)));
  auto piped = parse_statements("select * from t |> where x > 1", ParserDialect::BigQuery);
  EXPECT_TRUE(query_uses_pipes(only_statement(piped)));
  EXPECT_FALSE(parse_statements("select * from t |> where x > 1", ParserDialect::Postgres).has_value());
}

// The same dash has two readings: in the select list a-b is a subtraction and prints with spaces,
// while after FROM my-project is a single BigQuery name and prints unchanged. Postgres has no such
// names and refuses the text.
TEST(Parser, DashedNamesOnlyInTablePosition) {
  auto tree = parse_statements("select a-b from my-project.data.t", ParserDialect::BigQuery);
  EXPECT_EQ(print_sql(only_statement(tree)), "SELECT a - b FROM my-project.data.t");
  EXPECT_FALSE(parse_statements("select 1 from my-project.data.t", ParserDialect::Postgres).has_value());
}

}  // namespace
}  // namespace nuv_provider_sqlparser::sql
