// FROM sources and joins: binding, join row inputs, join keys and the failures.

#include "analyze/lineage_text.hpp"

#include <gtest/gtest.h>

namespace nuv_provider_sqlparser::testing_support {
namespace {

// Lookups go by exact relation text, so `t` and `db.sch.t` are separate entries, and a relation
// missing here, such as `nowhere`, has unknown columns. Column order counts: `*` and positional
// alias lists such as `r(p, q)` follow it.
const TableSchema k_tables{{"a", {"id", "x", "z"}},      {"b", {"id", "a_id", "y", "x"}}, {"c", {"id"}},
                           {"t", {"id", "parent_id"}},   {"db.sch.t", {"k"}},             {"d2", {"k", "x"}},
                           {"e", {"k"}}};

// A join key holds column pairs from equalities that must all be true. Casts and parentheses
// around a column are seen through, while arithmetic, `upper`, `or` and comparisons such as `>`
// give no pair.
TEST(JoinKeys, EqualitiesOfUnchangedColumnsOfTwoRelations) {
  struct Case {
    std::string_view from;
    // One text per key, with its pairs joined by commas: two equalities under `and` make one
    // entry, two separate joins make two.
    Texts keys;
  };
  // `b.a_id = a.id` gives the same text as `a.id = b.a_id`, so the written order of an equality
  // does not matter. The self-join of `t` gives no key because both sides are one relation. In `a,
  // b join c using (id)` the join binds tighter than the comma, so `id` pairs b with c and leaves
  // a out.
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
    // Several rows expect no keys, which a refused query could also satisfy, so the outcome is
    // asserted before the keys are compared.
    ASSERT_EQ(outcome(lineage), "traced") << c.from;
    EXPECT_EQ(keys_text(lineage.join_keys), c.keys) << c.from;
  }
}

// Row inputs are wider than join keys: a condition decides which rows survive even when it yields
// no key. The `or` row lists four columns here and no key in the test above.
TEST(JoinRows, OnAndUsingReadJoinRowInputs) {
  struct Case {
    std::string_view from;
    Texts rows;
  };
  // Inputs are written in the order of their set, and a column read twice appears once: `b.id`
  // stands in both conditions of the nested join but has one entry. An unknown relation adds
  // nothing, and a computed column is traced to its source, so `k` from `upper(x)` counts as
  // `d2.x`.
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
    // One list per output column, in select order; an empty inner list means the output reads no
    // column, as with the literals of a CTE.
    std::vector<Texts> inputs;
  };
  // An alias list may be shorter than the columns: `x(p)` over a, b gives p, b. A qualified
  // `db.sch.t` passes by a CTE called `t`, while a bare `t` finds it. The sources inside `(a join
  // b ...) as j` stay reachable as a and b, and `lateral` lets the subquery see the `a` before it.
  const Case cases[] = {
      {"with c as (select 1 as a, 2 as b) select * from c as x(p)", {"p", "b"}, {{}, {}}},
      {"with c as (select 1 as a, 2 as b) select x.p, y.a from c as x(p), c as y", {"p", "a"}, {{}, {}}},
      {"with t as (select 1 as q) select k from db.sch.t", {"k"}, {{"db.sch.t.k identity"}}},
      {"with t as (select 1 as q) select q from t", {"q"}, {{}}},
      {"select id from (select id from c)", {"id"}, {{"c.id identity"}}},
      {"select a.id, b.y from (a join b on a.id = b.id) as j", {"id", "y"}, {{"a.id identity"}, {"b.y identity"}}},
      {"select s.x from a, lateral (select a.x) s", {"x"}, {{"a.x identity"}}},
      {"select p, q from a as r(p, q)", {"p", "q"}, {{"a.id identity"}, {"a.x identity"}}},
      {"select * from a semi join b on a.id = b.id", {"id", "x", "z"}, {}},
  };
  for (const Case& c : cases) {
    const QueryLineage lineage = analyze_sql(c.sql, k_tables);
    ASSERT_EQ(outcome(lineage), "traced") << c.sql;
    EXPECT_EQ(names_of(lineage), c.names) << c.sql;
    // The double bound lets a row leave out inputs it does not care about, as the semi join row
    // does, and keeps the index inside the outputs when a count is wrong; the names comparison
    // reports that case.
    for (std::size_t index = 0; index < c.inputs.size() && index < lineage.outputs.size(); ++index) {
      EXPECT_EQ(inputs_text(lineage.outputs[index].inputs), c.inputs[index]) << c.sql;
    }
  }
}

// A SEMI or ANTI join gives the rows of one side only: its condition reads the other side, and
// nothing after the join does. DuckDB 1.5.6 beside each row (SEMI and ANTI; it has no LEFT SEMI
// or LEFT ANTI), Spark's LeftExistence joins for the rest (USING keys first, as for other joins).
TEST(FromSources, SemiAndAntiJoinsGiveOneSide) {
  // `id` is in both orders and customers, so a bare `id` resolves only if customers is hidden. `m`
  // comes last in a, which makes the position of a USING column visible: k, x, m in DuckDB against
  // m, k, x in Spark.
  const TableSchema tables{{"orders", {"id", "amount", "customer_id"}}, {"customers", {"id", "name"}},
                           {"a", {"k", "x", "m"}}, {"b", {"k", "y", "m"}}};
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    std::string_view outcome;
    Texts names;
    Texts rows;
  };
  // The condition reads both tables, so the hidden side still appears among the row inputs. The
  // texts carry table names, not the aliases o and c.
  const Texts on_rows{"customers.id join", "orders.customer_id join"};
  // Rows that fail expect empty names and row inputs along with the message, so a refusal must not
  // leave a partial result. A hidden source gives one message for a column and another for `c.*`.
  const Case cases[] = {
      // DuckDB: id, amount, customer_id
      {SqlDialect::DuckDb, "select * from orders o semi join customers c on o.customer_id = c.id", "traced",
       {"id", "amount", "customer_id"}, on_rows},
      {SqlDialect::DuckDb, "select * from orders o anti join customers c on o.customer_id = c.id", "traced",
       {"id", "amount", "customer_id"}, on_rows},
      {SqlDialect::Spark, "select * from orders o left semi join customers c on o.customer_id = c.id", "traced",
       {"id", "amount", "customer_id"}, on_rows},
      {SqlDialect::Databricks, "select * from orders o left anti join customers c on o.customer_id = c.id", "traced",
       {"id", "amount", "customer_id"}, on_rows},
      // DuckDB: id (the one of orders, no longer ambiguous)
      {SqlDialect::DuckDb, "select id from orders o semi join customers c on o.customer_id = c.id", "traced", {"id"}, on_rows},
      // DuckDB: Referenced table "c" not found! / Referenced column "name" not found in FROM clause!
      {SqlDialect::DuckDb, "select c.name from orders o semi join customers c on o.customer_id = c.id",
       "`c.name` could not be resolved to a column", {}, {}},
      {SqlDialect::DuckDb, "select name from orders o semi join customers c on o.customer_id = c.id",
       "`name` could not be resolved to a column", {}, {}},
      {SqlDialect::DuckDb, "select c.* from orders o semi join customers c on o.customer_id = c.id",
       "`c.*` names no source in scope", {}, {}},
      // DuckDB: k, x, m
      {SqlDialect::DuckDb, "select * from a semi join b using (m)", "traced", {"k", "x", "m"}, {"a.m join", "b.m join"}},
      {SqlDialect::Spark, "select * from a left semi join b using (m)", "traced", {"m", "k", "x"}, {"a.m join", "b.m join"}},
      // A later join sees the kept side only.
      {SqlDialect::DuckDb, "select * from a semi join b using (m) join orders on orders.id = a.k", "traced",
       {"k", "x", "m", "id", "amount", "customer_id"}, {"a.k join", "a.m join", "b.m join", "orders.id join"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const QueryLineage lineage = analyze_sql(c.sql, tables, c.dialect);
    EXPECT_EQ(outcome(lineage), c.outcome);
    EXPECT_EQ(names_of(lineage), c.names);
    EXPECT_EQ(inputs_text(lineage.row_inputs), c.rows);
  }
  // The merged `m` comes from a alone here, whereas an ordinary join's USING column carries the
  // inputs of both sides. The join key still pairs a.m with b.m.
  const QueryLineage semi = analyze_sql("select * from a semi join b using (m)", tables, SqlDialect::DuckDb);
  // Asserted because the next check reads index 2, the `m` column.
  ASSERT_EQ(semi.outputs.size(), 3u);
  EXPECT_EQ(inputs_text(semi.outputs[2].inputs), Texts{"a.m identity"});
  Texts wildcards;
  // The `*` expands the kept side only, so b must not be listed as a wildcard relation.
  for (const auto& relation : semi.wildcard_relations) wildcards.push_back(nuv_core::lineage::to_string(relation));
  EXPECT_EQ(wildcards, Texts{"a"});
  EXPECT_EQ(keys_text(semi.join_keys), Texts{"a.m=b.m"});
  // Many sources: a hidden one leaves the index of names too.
  std::string wide = "select t0.k";
  std::string from = " from a as t0";
  // Adds t1 to t11 beside t0, twelve copies of a in all, so the semi-joined b becomes the
  // thirteenth source.
  for (int index = 1; index < 12; ++index) from += " join a as t" + std::to_string(index) + " on t0.k = t" + std::to_string(index) + ".k";
  const std::string hidden = wide + from + " semi join b as t12 on t12.k = t0.k";
  // Only b has `y`, so `t12.y` could resolve through nothing but the hidden source.
  EXPECT_EQ(outcome(analyze_sql(hidden + " where t12.y > 0", tables, SqlDialect::DuckDb)),
            "`t12.y` could not be resolved to a column");
  // A later join may take the alias of the hidden source: this `t12` is a visible b, so `t12.y`
  // resolves.
  EXPECT_EQ(outcome(analyze_sql(hidden + " join b as t12 on t12.k = t0.k where t12.y > 0", tables, SqlDialect::DuckDb)), "traced");
}

// `(a JOIN b USING (k)) AS j(k1, x1)`: PostgreSQL 15 beside each row; DuckDB 1.5.6 reads neither
// the alias nor its columns (its `*` gives k, x, m, y, m and `j.k1` is "Referenced table "j"
// not found!"); Spark's SubqueryAlias over the join wants a name for every column.
TEST(FromSources, AliasColumnsOfAParenthesisedJoin) {
  // Joined on `k`, the two tables give 3 + 3 - 1 = 5 columns: k, x, m, y, m. The second `m` stays
  // because only `k` is merged, and the column counts in the messages below rest on this 5.
  const TableSchema tables{{"a", {"k", "x", "m"}}, {"b", {"k", "y", "m"}}};
  struct Case {
    SqlDialect dialect;
    std::string_view sql;
    std::string_view outcome;
    Texts names;
    std::vector<Texts> inputs;
  };
  // A USING column of an ordinary join takes identity inputs from both sides.
  const Texts k{"a.k identity", "b.k identity"};
  // The same SQL has different results by dialect. With two names for five columns, Postgres
  // renames the first two and keeps m, y, m, DuckDB ignores the list, Spark refuses the count and
  // Snowflake refuses the form. Where the alias takes effect in Postgres it hides a and b, so
  // `a.x` fails there but resolves in DuckDB.
  const Case cases[] = {
      // PostgreSQL: k1, x1, m, y, m
      {SqlDialect::Postgres, "select * from (a join b using (k)) as j(k1, x1)", "traced", {"k1", "x1", "m", "y", "m"},
       {k, {"a.x identity"}, {"a.m identity"}, {"b.y identity"}, {"b.m identity"}}},
      // PostgreSQL: k1; used a.k, b.k
      {SqlDialect::Postgres, "select j.k1 from (a join b using (k)) as j(k1, x1)", "traced", {"k1"}, {k}},
      {SqlDialect::Redshift, "select j.k1 from (a join b using (k)) as j(k1, x1)", "traced", {"k1"}, {k}},
      {SqlDialect::Generic, "select x1 from (a join b using (k)) as j(k1, x1)", "traced", {"x1"}, {{"a.x identity"}}},
      // PostgreSQL: invalid reference to FROM-clause entry for table "a"
      {SqlDialect::Postgres, "select a.x from (a join b using (k)) as j(k1, x1)", "`a.x` could not be resolved to a column", {}, {}},
      // PostgreSQL: join expression "j" has 5 columns available but 6 columns specified
      {SqlDialect::Postgres, "select * from (a join b using (k)) as j(k1, x1, m1, y1, m2, z)", "6 column names given for 5 columns",
       {}, {}},
      {SqlDialect::Postgres, "select j.x1 from (nowhere join b using (k)) as j(k1, x1)",
       "columns of `nowhere` are renamed by position but are unknown", {}, {}},
      {SqlDialect::DuckDb, "select * from (a join b using (k)) as j(k1, x1)", "traced", {"k", "x", "m", "y", "m"},
       {k, {"a.x identity"}, {"a.m identity"}, {"b.y identity"}, {"b.m identity"}}},
      {SqlDialect::DuckDb, "select a.x from (a join b using (k)) as j(k1, x1)", "traced", {"x"}, {{"a.x identity"}}},
      {SqlDialect::Spark, "select * from (a join b using (k)) as j(k1, x1, m1, y1, m2)", "traced", {"k1", "x1", "m1", "y1", "m2"},
       {k, {"a.x identity"}, {"a.m identity"}, {"b.y identity"}, {"b.m identity"}}},
      {SqlDialect::Spark, "select * from (a join b using (k)) as j(k1, x1)", "2 column names given for 5 columns", {}, {}},
      {SqlDialect::Snowflake, "select * from (a join b using (k)) as j(k1, x1)",
       "columns renamed by the alias of a parenthesised join are not supported in snowflake", {}, {}},
  };
  for (const Case& c : cases) {
    // The dialect is part of the trace because the SQL text alone does not identify a row.
    SCOPED_TRACE(std::string(c.dialect.name()) + ": " + std::string(c.sql));
    const QueryLineage lineage = analyze_sql(c.sql, tables, c.dialect);
    EXPECT_EQ(outcome(lineage), c.outcome);
    EXPECT_EQ(names_of(lineage), c.names);
    for (std::size_t index = 0; index < c.inputs.size() && index < lineage.outputs.size(); ++index) {
      EXPECT_EQ(inputs_text(lineage.outputs[index].inputs), c.inputs[index]);
    }
  }
  // The join's rows and a derived table inside it still count.
  const QueryLineage derived = analyze_sql("select j.k1 from (a join (select k, y from b where y > 0) d using (k)) as j(k1)", tables,
                                           SqlDialect::Postgres);
  ASSERT_EQ(outcome(derived), "traced");
  // `b.y` is not selected through j, yet the filter inside d decides which rows reach the join, so
  // it counts as a row input.
  EXPECT_EQ(inputs_text(derived.row_inputs), (Texts{"a.k join", "b.k join", "b.y filter"}));
  EXPECT_EQ(derived.relations_read.size(), 2u);
  // The two queries differ only in the literal, 0 against 1, and read the same columns, so the
  // digest has to cover the text of the predicate and not just its inputs.
  EXPECT_NE(derived.row_digest, analyze_sql("select j.k1 from (a join (select k, y from b where y > 1) d using (k)) as j(k1)",
                                            tables, SqlDialect::Postgres)
                                    .row_digest);
}

TEST(FromSources, RowTextsNameTablesCtesAndJoinKinds) {
  // Digests are only compared with each other, never with a fixed value, so the test does not
  // depend on how they are computed.
  const auto digest = [](std::string_view sql) { return analyze_sql(sql, k_tables).row_digest; };
  // The join kind enters the digest, but spellings of one kind do not: `left outer` equals `left`,
  // and `inner` equals a plain join.
  EXPECT_NE(digest("select 1 from a join b on a.id = b.id"), digest("select 1 from a left join b on a.id = b.id"));
  EXPECT_EQ(digest("select 1 from a left join b on a.id = b.id"), digest("select 1 from a left outer join b on a.id = b.id"));
  EXPECT_EQ(digest("select 1 from a join b on a.id = b.id"), digest("select 1 from a inner join b on a.id = b.id"));
  // Aliases are replaced by their tables, so x and y in place of a and b leave the digest
  // unchanged.
  EXPECT_EQ(digest("select 1 from a x join b y on x.id = y.id"), digest("select 1 from a join b on a.id = b.id"));
  // USING and the matching ON equality keep separate digests, although both give the key
  // a.id=b.id.
  EXPECT_NE(digest("select 1 from a join b using (id)"), digest("select 1 from a join b on a.id = b.id"));
}

TEST(FromSources, Failures) {
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  // Scope grows from left to right: the first ON cannot use `c.id` because c is joined after it. A
  // derived table without `lateral` cannot see the `a` beside it, and an alias on a parenthesised
  // join without a column list does not qualify its columns.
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
  // The schema lookup does no folding, so this matches only if the analyzer turns the unquoted
  // `Orders` and `Amount` into upper case first.
  const TableSchema upper{{"ORDERS", {"ID", "AMOUNT"}}};
  const QueryLineage snowflake = analyze_sql("select o.Amount from Orders o", upper, SqlDialect::Snowflake);
  ASSERT_EQ(outcome(snowflake), "traced");
  EXPECT_EQ(inputs_text(snowflake.outputs[0].inputs), Texts{"ORDERS.AMOUNT identity"});
  // Quoted names must keep their case: folding to Postgres's lower case would look for `orders`
  // and miss this entry.
  const TableSchema quoted{{"Orders", {"Amount"}}};
  const QueryLineage postgres = analyze_sql("select \"Amount\" from \"Orders\"", quoted, SqlDialect::Postgres);
  ASSERT_EQ(outcome(postgres), "traced");
  EXPECT_EQ(inputs_text(postgres.outputs[0].inputs), Texts{"Orders.Amount identity"});
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
