// Statements that are long rather than deep are walked in loops; real nesting is bounded by the
// parser, so a deep statement becomes an opaque "SQL did not parse" instead of a deep walk.

#include "analyze/lineage_text.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

namespace nuv_provider_sqlparser::testing_support {
namespace {

std::string union_of(std::size_t branches) {
  std::string sql;
  for (std::size_t index = 0; index < branches; ++index) {
    if (index > 0) sql += " union ";
    sql += "select a, b from t" + std::to_string(index % 50);
  }
  return sql;
}

std::string nested_derived(std::size_t depth) {
  std::string sql = "select a from t";
  for (std::size_t level = 0; level < depth; ++level) sql = "select a from (" + sql + ") d" + std::to_string(level);
  return sql;
}

TEST(LongStatements, ThousandsOfUnionBranches) {
  const QueryLineage lineage = analyze_sql(union_of(5000));
  ASSERT_EQ(outcome(lineage), "traced");
  ASSERT_EQ(lineage.outputs.size(), 2u);
  EXPECT_EQ(lineage.outputs[0].inputs.size(), 50u);
  EXPECT_EQ(lineage.relations_read.size(), 50u);
  EXPECT_EQ(lineage.row_inputs.size(), 100u);
}

// A FROM of thousands of joins looks each qualifier up by name; the first source of a name wins,
// in a scope of many sources as in a small one.
TEST(LongStatements, ThousandsOfJoinsResolveEachQualifier) {
  std::string sql = "select t0.id, t1999.v from t0";
  for (int index = 1; index < 2000; ++index) {
    sql += " join t" + std::to_string(index) + " on t" + std::to_string(index) + ".id = t" + std::to_string(index - 1) + ".id";
  }
  const QueryLineage lineage = analyze_sql(sql);
  ASSERT_EQ(outcome(lineage), "traced");
  ASSERT_EQ(lineage.outputs.size(), 2u);
  EXPECT_EQ(inputs_text(lineage.outputs[1].inputs), (Texts{"t1999.v identity"}));
  EXPECT_EQ(lineage.join_keys.size(), 1999u);

  std::string wide = "select a.x from t0 as a";
  for (int index = 1; index < 12; ++index) wide += ", t" + std::to_string(index);
  wide += ", t12 as a";
  const QueryLineage first = analyze_sql(wide);
  ASSERT_EQ(outcome(first), "traced");
  EXPECT_EQ(inputs_text(first.outputs[0].inputs), (Texts{"t0.x identity"}));
}

TEST(LongStatements, AHundredThousandTermConcatenation) {
  std::string sql = "select a";
  for (int term = 1; term < 100000; ++term) sql += term % 2 == 0 ? " || a" : " || 'x'";
  sql += " as joined from t";
  const QueryLineage lineage = analyze_sql(sql, TableSchema{{"t", {"a"}}});
  ASSERT_EQ(outcome(lineage), "traced");
  EXPECT_EQ(inputs_text(lineage.outputs[0].inputs), Texts{"t.a transformation"});
}

// Long runs of literals between columns (kept compactly by the parser) change no lineage: each
// statement is traced as its short form is.
TEST(LongStatements, LongRunsOfLiteralsKeepTheColumnsAroundThem) {
  auto statement = [](std::size_t run) {
    std::string literals;
    for (std::size_t index = 0; index < run; ++index) literals += " || 'x'";
    std::string sum;
    for (std::size_t index = 0; index < run; ++index) sum += index % 2 == 0 ? " + 1" : " - 2";
    return "select a" + literals + " || b" + literals + " as j, coalesce(1" + sum + ", c) as n, 1" + sum +
           " as k from t where d > 0" + sum + " group by 1" + sum;
  };
  const TableSchema schema{{"t", {"a", "b", "c", "d"}}};
  const QueryLineage short_form = analyze_sql(statement(2), schema);
  const QueryLineage long_form = analyze_sql(statement(500), schema);
  ASSERT_EQ(outcome(short_form), "traced");
  ASSERT_EQ(outcome(long_form), "traced");
  ASSERT_EQ(long_form.outputs.size(), 3u);
  EXPECT_EQ(inputs_text(long_form.outputs[0].inputs), (Texts{"t.a transformation", "t.b transformation"}));
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_EQ(inputs_text(long_form.outputs[index].inputs), inputs_text(short_form.outputs[index].inputs)) << index;
  }
  EXPECT_EQ(long_form.row_inputs.size(), short_form.row_inputs.size());
}

TEST(LongStatements, NestingBeyondTheLimitDoesNotParse) {
  EXPECT_EQ(outcome(analyze_sql(nested_derived(100))), "SQL did not parse");
  const QueryLineage twenty = analyze_sql(nested_derived(20), TableSchema{{"t", {"a"}}});
  ASSERT_EQ(outcome(twenty), "traced");
  EXPECT_EQ(inputs_text(twenty.outputs[0].inputs), Texts{"t.a identity"});
}

// The deepest statement the parser accepts is walked on a thread with a 1 MB stack.
TEST(LongStatements, DeepestAcceptedStatementOnASmallStack) {
  std::size_t depth = 20;
  while (depth < 60 && outcome(analyze_sql(nested_derived(depth + 1))) != "SQL did not parse") ++depth;
  struct Job {
    std::size_t depth;
    std::string result;
  } job{depth, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 1024 * 1024);
  pthread_t thread;
  const auto body = [](void* raw) -> void* {
    auto* work = static_cast<Job*>(raw);
    const TableSchema tables{{"t", {"a"}}};
    work->result = outcome(analyze_sql(nested_derived(work->depth), tables));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(job.result, "traced") << depth;
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
