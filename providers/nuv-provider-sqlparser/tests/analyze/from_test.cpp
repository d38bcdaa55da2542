// FROM sources and joins: binding, join row inputs, join keys and the failures.

#include "analyze/lineage_text.hpp"

#include <gtest/gtest.h>

namespace nuv_provider_sqlparser::testing_support {
namespace {

const TableSchema k_tables{{"a", {"id", "x", "z"}},      {"b", {"id", "a_id", "y", "x"}}, {"c", {"id"}},
                           {"t", {"id", "parent_id"}},   {"db.sch.t", {"k"}},             {"d2", {"k", "x"}},
                           {"e", {"k"}}};

TEST(JoinKeys, EqualitiesOfUnchangedColumnsOfTwoRelations) {
  struct Case {
    std::string_view from;
    Texts keys;
  };
  const Case cases[] = {
      {"a join b on a.id = b.a_id and a.x = b.y", {"a.id=b.a_id,a.x=b.y"}},
      {"a join b on b.a_id = a.id", {"a.id=b.a_id"}},
      {"a join b on a.id = b.a_id and b.y = a.x", {"a.id=b.a_id,a.x=b.y"}},
      {"a join b on a.id = b.id or a.x = b.x", {}},
      {"a join b on a.id + 0 = b.id", {}},
      {"a join b on cast(a.id as int) = (b.id)", {"a.id=b.id"}},
      {"a join b on a.x > b.y", {}},
      {"t as p join t as q on p.id = q.parent_id", {}},
      {"a join b on a.id = b.id join c on b.id = c.id", {"a.id=b.id", "b.id=c.id"}},
      {"a join b on (a.id = b.id) and ((a.x = b.x) and a.z > 0)", {"a.id=b.id,a.x=b.x"}},
      {"a join b using (id)", {"a.id=b.id"}},
      {"nowhere join b using (id)", {}},
      {"a, b join c using (id)", {"b.id=c.id"}},
      {"(select upper(x) as k from d2) d join e using (k)", {}},
      {"a join (select id, y from b) s on s.id = a.id", {"a.id=b.id"}},
  };
  for (const Case& c : cases) {
    const QueryLineage lineage = analyze_sql("select 1 from " + std::string(c.from), k_tables);
    ASSERT_EQ(outcome(lineage), "traced") << c.from;
    EXPECT_EQ(keys_text(lineage.join_keys), c.keys) << c.from;
  }
}

TEST(JoinRows, OnAndUsingReadJoinRowInputs) {
  struct Case {
    std::string_view from;
    Texts rows;
  };
  const Case cases[] = {
      {"a join b on a.id = b.id or a.x = b.x", {"a.id join", "a.x join", "b.id join", "b.x join"}},
      {"a join b using (id)", {"a.id join", "b.id join"}},
      {"nowhere join b using (id)", {"b.id join"}},
      {"(select upper(x) as k from d2) d join e using (k)", {"d2.x join", "e.k join"}},
      {"a cross join b", {}},
      {"a join (b join c on b.id = c.id) on a.id = b.id", {"a.id join", "b.id join", "c.id join"}},
  };
  for (const Case& c : cases) {
    const QueryLineage lineage = analyze_sql("select 1 from " + std::string(c.from), k_tables);
    ASSERT_EQ(outcome(lineage), "traced") << c.from;
    EXPECT_EQ(inputs_text(lineage.row_inputs), c.rows) << c.from;
  }
}

TEST(FromSources, BindingAndNames) {
  struct Case {
    std::string_view sql;
    Texts names;
    std::vector<Texts> inputs;
  };
  const Case cases[] = {
      {"with c as (select 1 as a, 2 as b) select * from c as x(p)", {"p", "b"}, {{}, {}}},
      {"with c as (select 1 as a, 2 as b) select x.p, y.a from c as x(p), c as y", {"p", "a"}, {{}, {}}},
      {"with t as (select 1 as q) select k from db.sch.t", {"k"}, {{"db.sch.t.k identity"}}},
      {"with t as (select 1 as q) select q from t", {"q"}, {{}}},
      {"select id from (select id from c)", {"id"}, {{"c.id identity"}}},
      {"select a.id, b.y from (a join b on a.id = b.id) as j", {"id", "y"}, {{"a.id identity"}, {"b.y identity"}}},
      {"select s.x from a, lateral (select a.x) s", {"x"}, {{"a.x identity"}}},
      {"select p, q from a as r(p, q)", {"p", "q"}, {{"a.id identity"}, {"a.x identity"}}},
      {"select * from a semi join b on a.id = b.id", {"id", "x", "z", "id", "a_id", "y", "x"}, {}},
  };
  for (const Case& c : cases) {
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    ASSERT_EQ(outcome(lineage), "traced") << c.sql;
    EXPECT_EQ(names_of(lineage), c.names) << c.sql;
    for (std::size_t index = 0; index < c.inputs.size() && index < lineage.outputs.size(); ++index) {
      EXPECT_EQ(inputs_text(lineage.outputs[index].inputs), c.inputs[index]) << c.sql;
    }
  }
}

TEST(FromSources, RowTextsNameTablesCtesAndJoinKinds) {
  const auto digest = [](std::string_view sql) { return analyze_sql(sql, k_tables).row_digest; };
  EXPECT_NE(digest("select 1 from a join b on a.id = b.id"), digest("select 1 from a left join b on a.id = b.id"));
  EXPECT_EQ(digest("select 1 from a left join b on a.id = b.id"), digest("select 1 from a left outer join b on a.id = b.id"));
  EXPECT_EQ(digest("select 1 from a join b on a.id = b.id"), digest("select 1 from a inner join b on a.id = b.id"));
  EXPECT_EQ(digest("select 1 from a x join b y on x.id = y.id"), digest("select 1 from a join b on a.id = b.id"));
  EXPECT_NE(digest("select 1 from a join b using (id)"), digest("select 1 from a join b on a.id = b.id"));
}

TEST(FromSources, Failures) {
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  const Case cases[] = {
      {"select 1 from a natural join b", "NATURAL joins are not supported"},
      {"select 1 from a cross apply b", "unsupported join: a `CrossApply`"},
      {"select 1 from a outer apply b", "unsupported join: a `OuterApply`"},
      {"select 1 from a cross apply f(a.x)", "table function `f` is not supported"},
      {"select 1 from unnest(arr)", "unsupported FROM source: a `UNNEST`"},
      {"select 1 from my_fn(1)", "table function `my_fn` is not supported"},
      {"select 1 from table(my_fn(1))", "unsupported FROM source: a `TableFunction`"},
      {"select 1 from a pivot (sum(x) for z in (1, 2))", "unsupported FROM source: a `Pivot`"},
      {"select 1 from a as x(p, q, r, s)", "4 column names given for 3 columns"},
      {"select 1 from nowhere as x(p)", "columns of `nowhere` are renamed by position but are unknown"},
      {"select 1 from a join b on a.id = c.id join c on b.id = c.id", "`c.id` could not be resolved to a column"},
      {"select j.id from (a join b on a.id = b.id) as j", "`j.id` could not be resolved to a column"},
      {"select s.x from a, (select a.x) s", "`a.x` could not be resolved to a column"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(analyze_sql(c.sql, k_tables)), c.message) << c.sql;
}

TEST(FromSources, FoldingFollowsTheDialect) {
  const TableSchema upper{{"ORDERS", {"ID", "AMOUNT"}}};
  const QueryLineage snowflake = analyze_sql("select o.Amount from Orders o", upper, SqlDialect::Snowflake);
  ASSERT_EQ(outcome(snowflake), "traced");
  EXPECT_EQ(inputs_text(snowflake.outputs[0].inputs), Texts{"ORDERS.AMOUNT identity"});
  const TableSchema quoted{{"Orders", {"Amount"}}};
  const QueryLineage postgres = analyze_sql("select \"Amount\" from \"Orders\"", quoted, SqlDialect::Postgres);
  ASSERT_EQ(outcome(postgres), "traced");
  EXPECT_EQ(inputs_text(postgres.outputs[0].inputs), Texts{"Orders.Amount identity"});
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
