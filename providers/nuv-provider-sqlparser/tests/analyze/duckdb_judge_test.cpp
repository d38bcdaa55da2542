// DuckDB judges the analyzer on DuckDB's own rules. The pinned engine (testing/duckdb-check, DuckDB
// 1.5.6 through its node package, `run.mjs`) prepares queries over empty tables and reports their
// result columns or their error: the analysis must give the same names, or be opaque
// where DuckDB refuses the query (VALUES columns, SEMI and ANTI joins, COLUMNS(…), the alias
// columns of a parenthesised join). It also runs queries over small tables, and what it
// answers on data is set beside what the analyzer says of the same query. Skipped where node or
// the package is missing.

#include "analyze/lineage_text.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_sqlparser::testing_support {
namespace {

namespace fs = std::filesystem;
namespace json = nuv_core::json;

// One query's answer: its column names and rows (every value as text, NULL as none; no rows for a
// query only prepared), or DuckDB's error.
struct Answer {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::optional<std::string> error;
};

// Column names in lower case: the lineage knows DuckDB's names folded so, as DuckDB compares them.
const std::string_view k_duckdb_tables[] = {
    "create table orders (id int, amount int, order_total int, customer_id int)",
    "create table customers (id int, name text)",
    "create table a (k int, x int, m int)",
    "create table b (k int, y int, m int)",
};

const std::string_view k_duckdb_queries[] = {
    // VALUES columns: col0, col1 …, renamed by the alias from the first
    "select * from (values (1, 2)) v",
    "select col1 from (values (1, 2)) v",
    "select * from (values (1, 2)) as v(a)",
    "select o.id, s.v from orders o cross join lateral (values (o.amount), (o.order_total)) as s(v)",
    "select * from (values ((select max(amount) from orders))) v(m)",
    // SEMI and ANTI joins give the left side's columns only
    "select * from orders o semi join customers c on o.customer_id = c.id",
    "select * from orders o anti join customers c on o.customer_id = c.id",
    "select id from orders o semi join customers c on o.customer_id = c.id",
    "select c.name from orders o semi join customers c on o.customer_id = c.id",
    "select c.* from orders o semi join customers c on o.customer_id = c.id",
    "select * from a semi join b using (m)",
    "select * from a anti join b using (k, m)",
    // COLUMNS(…)
    "select columns('am.*') from orders",
    "select columns('a') from orders",
    "select min(columns(*)) from orders",
    "select columns(*) from orders o join customers c on o.customer_id = c.id",
    "select columns('id') from orders o join customers c on o.customer_id = c.id",
    "select columns(['amount', 'id']) from orders",
    "select columns(['x']) from orders",
    "select columns('AM.*') from orders",
    "select columns('(?i)AM.*') from orders",
    "select columns('amount') + 1 from orders",
    "select columns('amount') + columns('id') from orders",
    "select max(columns('am.*')) + min(columns('am.*')) from orders",
    "select columns('a.*') as x from orders",
    "select columns(* exclude (amount)) from orders",
    "select columns(c.*) from orders o, customers c",
    "select columns(*) from a join b using (k)",
    "select id, columns('am.*') from orders group by all",
    "select id from orders where columns('am.*') > 0",
    "select count(columns(*)) from orders",
    // The alias of a parenthesised join is not read
    "select * from (a join b using (k)) as j(k1, x1)",
    "select j.k1 from (a join b using (k)) as j(k1, x1)",
    "select a.x from (a join b using (k)) as j(k1, x1)",
    // A count that is a subquery
    "select id from orders limit (select count(*) from customers)",
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class DuckDbJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("NUV_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "NUV_SOURCE_DIR is not set";
    checker_ = fs::path(source) / "testing/duckdb-check";
    if (!fs::exists("/usr/bin/node") || !fs::exists(checker_ / "node_modules/@duckdb/node-api/package.json")) {
      GTEST_SKIP() << "the DuckDB checker is not installed (node, and `npm ci` in testing/duckdb-check)";
    }
    dir_ = fs::temp_directory_path() / ("nuv-duckdb-judge-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // DuckDB's answers to the queries after the setup, which must run; with `prepare_only` each
  // query is prepared, never run, for the names of its result columns.
  std::vector<Answer> run(const std::vector<std::string>& setup, const std::vector<std::string>& queries,
                          bool prepare_only = false) {
    json::Writer request;
    request.begin_object().key("setup").string_array(setup).key("queries").string_array(queries);
    request.key("prepare_only").boolean(prepare_only).end_object();
    std::ofstream(dir_ / "request.json", std::ios::binary) << request.text();
    const std::string command = "/usr/bin/node '" + (checker_ / "run.mjs").string() + "' '" +
                                (dir_ / "request.json").string() + "' >'" + (dir_ / "answers.json").string() + "' 2>'" +
                                (dir_ / "errors.txt").string() + "'";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << file_text(dir_ / "errors.txt");
    auto parsed = json::parse(file_text(dir_ / "answers.json"));
    EXPECT_TRUE(parsed.has_value()) << file_text(dir_ / "answers.json");
    std::vector<Answer> answers;
    if (!parsed || parsed->as_array() == nullptr) return answers;
    for (const json::Value& item : *parsed->as_array()) {
      Answer answer;
      if (const json::Value* error = item.find("error")) {
        answer.error = error->as_string() != nullptr ? error->as_string()->str() : "?";
        answers.push_back(std::move(answer));
        continue;
      }
      if (const json::Value* columns = item.find("columns"); columns != nullptr && columns->as_array() != nullptr) {
        for (const json::Value& name : *columns->as_array()) {
          if (name.as_string() != nullptr) answer.columns.push_back(name.as_string()->str());
        }
      }
      if (const json::Value* rows = item.find("rows"); rows != nullptr && rows->as_array() != nullptr) {
        for (const json::Value& row : *rows->as_array()) {
          std::vector<std::optional<std::string>>& values = answer.rows.emplace_back();
          for (const json::Value& value : *row.as_array()) {
            values.push_back(value.as_string() != nullptr ? std::optional<std::string>(value.as_string()->str())
                                                          : std::nullopt);
          }
        }
      }
      answers.push_back(std::move(answer));
    }
    EXPECT_EQ(answers.size(), queries.size());
    return answers;
  }

  fs::path checker_;
  fs::path dir_;
};

TEST_F(DuckDbJudge, NamesAndRefusalsAgreeWithDuckDb) {
  const std::vector<std::string> tables(std::begin(k_duckdb_tables), std::end(k_duckdb_tables));
  const std::vector<std::string> queries(std::begin(k_duckdb_queries), std::end(k_duckdb_queries));
  const std::vector<Answer> answers = run(tables, queries, true);
  ASSERT_EQ(answers.size(), queries.size());
  const TableSchema schema{{"orders", {"id", "amount", "order_total", "customer_id"}}, {"customers", {"id", "name"}},
                           {"a", {"k", "x", "m"}}, {"b", {"k", "y", "m"}}};
  for (std::size_t index = 0; index < answers.size(); ++index) {
    const std::string_view query = queries[index];
    SCOPED_TRACE(query);
    const QueryLineage lineage = analyze_sql(query, schema, SqlDialect::DuckDb);
    if (answers[index].error) {
      EXPECT_TRUE(lineage.opaque) << "DuckDB refused it: " << *answers[index].error << "; ours: "
                                  << fmt::format("{}", fmt::join(names_of(lineage), ", "));
      continue;
    }
    EXPECT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(names_of(lineage), answers[index].columns);
  }
}

// t(k, x, s): two values of k, three rows, so grouping by k alone gives two groups.
const std::vector<std::string> k_duck_setup = {"create table t (k integer, x integer, s varchar)",
                                          "insert into t values (1, 1, 'a'), (1, 2, 'b'), (2, 3, 'c')"};
const TableSchema k_duck_tables{{"t", {"k", "x", "s"}}};

Texts sorted_texts(Texts texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// GROUP BY ALL groups by the items that hold no aggregate: DuckDB's row count says whether it
// grouped by k alone, and the analyzer's grouping rows must say the same.
TEST_F(DuckDbJudge, GroupByAllGroupsByTheItemsWithoutAnAggregate) {
  const std::vector<std::string> items = {
      "list(x)", "mode(x)", "quantile_cont(x, 0.5)", "quantile_disc(x, 0.5)", "product(x)", "histogram(x)",
      "arbitrary(x)", "entropy(x)", "fsum(x)", "geomean(x)", "json_group_array(x)", "approx_top_k(x, 2)",
      "arg_max(s, x)", "string_agg(s, ',')", "bool_and(x > 1)", "mode() within group (order by x)",
      "percentile_cont(0.5) within group (order by x)", "percentile_disc(0.5) within group (order by x desc)",
      "sum(x) + 1", "x + 1", "upper(s)", "coalesce(x, 0)"};
  std::vector<std::string> queries;
  for (const std::string& item : items) queries.push_back("select count(*) from (select k, " + item + " as v from t group by all)");
  const std::vector<Answer> answers = run(k_duck_setup, queries);
  ASSERT_EQ(answers.size(), items.size());
  for (std::size_t index = 0; index < items.size(); ++index) {
    SCOPED_TRACE(items[index]);
    ASSERT_FALSE(answers[index].error) << *answers[index].error;
    const bool by_k_alone = answers[index].rows == std::vector<std::vector<std::optional<std::string>>>{{"2"}};
    const QueryLineage lineage =
        analyze_sql("select k, " + items[index] + " as v from t group by all", k_duck_tables, SqlDialect::DuckDb);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(inputs_text(lineage.row_inputs) == Texts{"t.k group_by"}, by_k_alone);
  }
}

// Every function DuckDB's catalog lists as an aggregate is one wherever DuckDB calls it without
// OVER: its argument is an aggregation. The window functions the catalog lists beside them
// (row_number, lag …) DuckDB refuses without OVER ("Scalar Function with name … does not
// exist"), and they are no aggregates here.
TEST_F(DuckDbJudge, EveryAggregateOfDuckDbIsOne) {
  const std::vector<Answer> listed =
      run({}, {"select distinct function_name from duckdb_functions() where function_type = 'aggregate' order by 1"});
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_FALSE(listed[0].error) << *listed[0].error;
  std::vector<std::string> names;
  std::vector<std::string> queries;
  for (const auto& row : listed[0].rows) {
    names.push_back(*row.at(0));
    queries.push_back("select " + names.back() + "(x) from t");
  }
  ASSERT_GE(names.size(), 70u);
  const std::vector<Answer> calls = run(k_duck_setup, queries);
  ASSERT_EQ(calls.size(), names.size());
  std::size_t aggregates = 0;
  for (std::size_t index = 0; index < names.size(); ++index) {
    SCOPED_TRACE(names[index]);
    const bool window_only = calls[index].error && calls[index].error->find("Scalar Function with name") != std::string::npos;
    aggregates += window_only ? 0 : 1;
    const QueryLineage lineage = analyze_sql(queries[index], k_duck_tables, SqlDialect::DuckDb);
    ASSERT_EQ(outcome(lineage), "traced");
    ASSERT_EQ(lineage.outputs.size(), 1u);
    EXPECT_EQ(inputs_text(lineage.outputs[0].inputs), Texts{window_only ? "t.x transformation" : "t.x aggregation"});
  }
  EXPECT_GE(aggregates, 70u);
}

// DuckDB evaluates the part argument of its date functions (a text value), so a column in that
// place is read: the query binds only because the column is there, and the analyzer reads it.
TEST_F(DuckDbJudge, DatePartsThatDuckDbEvaluatesAreColumns) {
  const std::vector<std::string> setup = {
      "create table spine (d date, day varchar, month varchar)",
      "insert into spine values (date '2024-05-17', 'day', 'month'), (date '2024-06-03', 'year', 'year')"};
  const TableSchema tables{{"spine", {"d", "day", "month"}}};
  struct Case {
    std::string sql;
    Texts inputs;
  };
  const std::vector<Case> cases = {
      {"select date_trunc(month, d) as v from spine", {"spine.d transformation", "spine.month transformation"}},
      {"select date_part(day, d) as v from spine", {"spine.d transformation", "spine.day transformation"}},
      {"select date_diff(day, d, d + 40) as v from spine", {"spine.d transformation", "spine.day transformation"}},
      {"select date_trunc('month', d) as v from spine", {"spine.d transformation"}},
  };
  std::vector<std::string> queries;
  for (const Case& c : cases) queries.push_back(c.sql);
  const std::vector<Answer> answers = run(setup, queries);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].sql);
    ASSERT_FALSE(answers[index].error) << *answers[index].error;
    const QueryLineage lineage = analyze_sql(cases[index].sql, tables, SqlDialect::DuckDb);
    ASSERT_EQ(outcome(lineage), "traced");
    EXPECT_EQ(sorted_texts(inputs_text(lineage.outputs[0].inputs)), cases[index].inputs);
  }
  // Without such a column DuckDB refuses the word: it is no keyword there.
  const std::vector<Answer> without = run({"create table bare (d date)"}, {"select date_trunc(month, d) from bare"});
  ASSERT_EQ(without.size(), 1u);
  ASSERT_TRUE(without[0].error);
  EXPECT_NE(without[0].error->find("month"), std::string::npos) << *without[0].error;
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
