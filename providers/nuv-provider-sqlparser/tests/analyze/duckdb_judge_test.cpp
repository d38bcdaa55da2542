// DuckDB judges the names the analyzer gives the constructs DuckDB has its own rules for: VALUES
// columns, SEMI and ANTI joins, COLUMNS(…), the alias columns of a parenthesised join, and the
// queries it refuses. The pinned DuckDB engine (testing/duckdb-check) prepares each query over
// empty tables and reports its result columns, or its error; the analysis must give the same
// names, or be opaque where DuckDB refuses the query.

#include "analyze/lineage_text.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_sqlparser::testing_support {
namespace {

namespace json = nuv_core::json;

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

std::optional<std::filesystem::path> checker() {
  const char* source = std::getenv("NUV_SOURCE_DIR");
  if (source == nullptr) return std::nullopt;
  const std::filesystem::path directory = std::filesystem::path(source) / "testing/duckdb-check";
  if (std::system("node --version > /dev/null 2>&1") != 0 ||
      !std::filesystem::exists(directory / "node_modules/@duckdb/node-api/package.json")) {
    return std::nullopt;
  }
  return directory / "describe.mjs";
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// DuckDB's answer per query: its column names, or its error (the first line of it).
struct Described {
  std::vector<std::string> columns;
  std::optional<std::string> error;
};

std::vector<Described> describe(const std::filesystem::path& script) {
  json::Writer request;
  request.begin_object().key("setup").string_array(k_duckdb_tables).key("queries").string_array(k_duckdb_queries).end_object();
  const auto input = std::filesystem::temp_directory_path() / ("nuv-duckdb-judge-" + std::to_string(::getpid()) + ".json");
  std::ofstream(input, std::ios::binary) << request.text();
  const std::string command = "node " + quoted_path(script) + " < " + quoted_path(input);
  std::string printed;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe != nullptr) {
    std::array<char, 4096> buffer{};
    std::size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) printed.append(buffer.data(), read);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  }
  std::filesystem::remove(input);
  std::vector<Described> answers;
  std::size_t start = 0;
  while (start < printed.size()) {
    const std::size_t end = printed.find('\n', start);
    auto line = json::parse(std::string_view(printed).substr(start, end - start));
    EXPECT_TRUE(line.has_value()) << printed;
    if (!line) break;
    Described answer;
    if (const json::Value* error = line->find("error")) {
      answer.error = error->as_string()->str();
    } else if (const json::Value* columns = line->find("columns")) {
      for (const json::Value& name : *columns->as_array()) answer.columns.push_back(name.as_string()->str());
    }
    answers.push_back(std::move(answer));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return answers;
}

TEST(DuckDbJudge, NamesAndRefusalsAgreeWithDuckDb) {
  const std::optional<std::filesystem::path> script = checker();
  if (!script) GTEST_SKIP() << "the DuckDB check is not installed (node, and `npm ci` in testing/duckdb-check)";
  const std::vector<Described> answers = describe(*script);
  ASSERT_EQ(answers.size(), std::size(k_duckdb_queries));
  const TableSchema schema{{"orders", {"id", "amount", "order_total", "customer_id"}}, {"customers", {"id", "name"}},
                           {"a", {"k", "x", "m"}}, {"b", {"k", "y", "m"}}};
  for (std::size_t index = 0; index < answers.size(); ++index) {
    const std::string_view query = k_duckdb_queries[index];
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

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
