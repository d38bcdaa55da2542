#include <nuv_provider_sqlparser/sql/parser.hpp>
#include <nuv_provider_sqlparser/sql/printer.hpp>
#include <nuv_provider_sqlparser/sql/visit.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>

namespace nuv_provider_sqlparser::sql {
namespace {

std::string repeat_join(std::string_view item, std::string_view separator, std::size_t count) {
  std::string out;
  out.reserve(count * (item.size() + separator.size()));
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) out += separator;
    out += item;
  }
  return out;
}

std::string nested_parentheses(std::size_t depth) {
  return "select " + std::string(depth, '(') + "1" + std::string(depth, ')');
}

// Runs the work on a thread with a 1 MB stack, as the servers' pool threads have.
void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 1024 * 1024);
  pthread_t thread;
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Parses, prints, reparses, visits and copies the text, then frees the trees.
void parse_print_walk(const std::string& text, std::size_t expected_relations) {
  auto tree = parse_statements(text, ParserDialect::Generic);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  ASSERT_EQ(tree->statements().size(), 1u);
  const std::string printed = print_sql(*tree->statements().front());
  auto again = parse_statements(printed, ParserDialect::Generic);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(print_sql(*again->statements().front()), printed);
  std::size_t relations = 0;
  visit_relations(*tree->statements().front(), [&](const Node&) { ++relations; });
  EXPECT_EQ(relations, expected_relations);
  Arena arena;
  Node* copy = rewrite_copy(arena, *tree->statements().front(), [](Arena&, const Node&) { return nullptr; });
  EXPECT_EQ(print_sql(*copy), printed);
}

// Real nesting is limited to 50 levels; chains are lists and have no limit.
TEST(Nesting, ParenthesesBeyondTheLimitFailWithoutPosition) {
  EXPECT_TRUE(parse_statements(nested_parentheses(40), ParserDialect::Generic).has_value());
  auto deep = parse_statements(nested_parentheses(100000), ParserDialect::Generic);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "sql parser error: recursion limit exceeded");
  EXPECT_EQ(deep.error().message.find("Line: "), std::string::npos);
  // Subqueries, calls, CASE and derived tables count one level each.
  const std::string subqueries = repeat_join("select * from (", "", 60) + "select 1" + std::string(60, ')');
  EXPECT_FALSE(parse_statements(subqueries, ParserDialect::Generic).has_value());
  const std::string calls = "select " + repeat_join("f(", "", 60) + "1" + std::string(60, ')');
  EXPECT_FALSE(parse_statements(calls, ParserDialect::Generic).has_value());
  const std::string casts = "select x" + repeat_join("::int", "", 60);
  EXPECT_FALSE(parse_statements(casts, ParserDialect::Postgres).has_value());
}

// Nesting is refused where it passes the limit: the text after that point is never read, so a
// byte there that starts no token is not what the error names.
TEST(Nesting, DepthIsRefusedBeforeTheRestIsRead) {
  const std::string text = "select " + std::string(5000, '(') + "1" + std::string(5000, ')') + " from t where \x01";
  auto deep = parse_statements(text, ParserDialect::Generic);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "sql parser error: recursion limit exceeded");
  // Without the nesting the same byte is the positioned error it always was.
  auto flat = parse_statements("select 1 from t where \x01", ParserDialect::Generic);
  ASSERT_FALSE(flat.has_value());
  EXPECT_NE(flat.error().message.find("Line: 1, Column: 23"), std::string::npos) << flat.error().message;
}

TEST(Nesting, LongChainsParsePrintAndFree) {
  parse_print_walk("select " + repeat_join("a", " || ", 100000) + " from t", 1);
  parse_print_walk("select 1 from t where " + repeat_join("a = 1", " and ", 50000), 1);
  parse_print_walk(repeat_join("select a from t", " union all ", 5000), 5000);
  parse_print_walk("select " + repeat_join("-", " ", 100000) + "1", 0);
  parse_print_walk("select 1 from t where " + repeat_join("not", " ", 100000) + " x", 1);
}

// Tokens the parser has passed are freed, except where it may go back: calls read first as a
// special form and then again as a plain call, over arguments of many pages of tokens, and
// names held across a long body.
TEST(Nesting, LongSpansTheParserGoesBackOverParse) {
  const std::string sum = repeat_join("x", " + ", 20000);
  for (const std::string call : {"substring", "position", "overlay"}) {
    const std::string sql = "select " + call + "(" + sum + ", 2) from t";
    auto tree = parse_statements(sql, ParserDialect::Generic);
    ASSERT_TRUE(tree.has_value()) << call << ": " << tree.error().message;
    EXPECT_EQ(print_sql(*tree->statements().front()), "SELECT " + call + "(" + sum + ", 2) FROM t");
  }
  auto tree = parse_statements("with \"c\" as (select " + sum + " from t) select * from c", ParserDialect::Generic);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  EXPECT_EQ(print_sql(*tree->statements().front()), "WITH \"c\" AS (SELECT " + sum + " FROM t) SELECT * FROM c");
}

TEST(Nesting, ChainsAndNestingWorkOnAOneMegabyteStack) {
  on_small_stack([] {
    parse_print_walk(repeat_join("select a from t", " union ", 5000), 5000);
    parse_print_walk("select " + repeat_join("a", " || ", 100000), 0);
    parse_print_walk("select 1 where " + repeat_join("a = 1", " and ", 50000), 0);
    parse_print_walk(nested_parentheses(40), 0);
    parse_print_walk("select " + repeat_join("case when (select max(x) from (select f(", "", 12) + "1" +
                         repeat_join(") as x) as d) > 0 then 1 end", "", 12),
                     0);
    EXPECT_FALSE(parse_statements(nested_parentheses(100000), ParserDialect::Generic).has_value());
  });
}

}  // namespace
}  // namespace nuv_provider_sqlparser::sql
