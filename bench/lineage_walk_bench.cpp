// Times the column walk over statements that are long rather than deep: a union of thousands of
// branches and a concatenation of a hundred thousand terms. Each is analysed whole (parse, walk,
// digests, result), best of N runs.
//
//   lineage_walk_bench [--branches N] [--terms N] [--repeat N]

#include <nuv_provider_sqlparser/analyzer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view k_help =
    "usage: lineage_walk_bench [--branches N] [--terms N] [--repeat N]\n"
    "Analyses a UNION of N branches (default 5000) over 50 known tables and a SELECT of one\n"
    "expression concatenating N terms (default 100000) with ||, each --repeat times (default 5),\n"
    "and prints the best time of each.\n";

// Reports the same three columns for whatever relation is asked, which covers every column the two
// generated statements use and keeps the lookup cost alike for all tables.
class Tables final : public nuv_sdk::contracts::sql_lineage::SchemaLookup {
 public:
  std::optional<std::vector<std::string>> columns(const nuv_core::lineage::RelationName&) const override {
    return std::vector<std::string>{"a", "b", "c"};
  }
};

// Table names repeat after 50 branches, so branch 50 reads t0 again; the statement grows while the
// set of tables stays small.
std::string union_sql(std::size_t branches) {
  std::string sql;
  for (std::size_t index = 0; index < branches; ++index) {
    if (index > 0) sql += " union ";
    sql += "select a, b + 1 as b, c from t" + std::to_string(index % 50) + " where c > 0";
  }
  return sql;
}

// `terms` includes the leading `a`. Four terms give `select a || 'x' || b || 'x' as joined from
// t`.
std::string concat_sql(std::size_t terms) {
  std::string sql = "select a";
  for (std::size_t term = 1; term < terms; ++term) sql += term % 2 == 0 ? " || b" : " || 'x'";
  return sql + " as joined from t";
}

// The analyzer and the schema are made once, outside the timed part. `repeat` must be at least 1,
// or the result stays 0 and `traced` keeps its old value.
double best_ms(const std::string& sql, int repeat, bool& traced) {
  const nuv_provider_sqlparser::SqlparserAnalyzer analyzer(nuv_provider_sqlparser::dialect::SqlDialect::Generic);
  const Tables tables;
  double best = 0;
  for (int round = 0; round < repeat; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto lineage = analyzer.analyze(sql, tables);
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Set in every round, so the caller sees the outcome of the last. A failed analysis and an
    // opaque result both count as not traced; the time is recorded either way.
    traced = lineage && !lineage->opaque;
    if (round == 0 || elapsed < best) best = elapsed;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t branches = 5000;
  std::size_t terms = 100000;
  int repeat = 5;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help" || argument == "-h") {
      fmt::print("{}", k_help);
      return 0;
    }
    if (index + 1 >= argc) {
      fmt::print(stderr, "lineage_walk_bench: {} needs a value\n{}", argument, k_help);
      return 2;
    }
    // Text without leading digits converts to 0, so the check below turns it away along with zero
    // and negative numbers.
    const long value = std::strtol(argv[++index], nullptr, 10);
    if (value < 1) {
      fmt::print(stderr, "lineage_walk_bench: {} needs a positive number\n", argument);
      return 2;
    }
    if (argument == "--branches") branches = static_cast<std::size_t>(value);
    else if (argument == "--terms") terms = static_cast<std::size_t>(value);
    else if (argument == "--repeat") repeat = static_cast<int>(value);
    else {
      fmt::print(stderr, "lineage_walk_bench: unknown option {}\n{}", argument, k_help);
      return 2;
    }
  }
  // Shared by both measurements, so each result has to be printed before the next call overwrites
  // it.
  bool traced = false;
  const double union_ms = best_ms(union_sql(branches), repeat, traced);
  fmt::print("union of {} branches: {:.1f} ms{}\n", branches, union_ms, traced ? "" : " (not traced)");
  const double concat_ms = best_ms(concat_sql(terms), repeat, traced);
  fmt::print("|| chain of {} terms: {:.1f} ms{}\n", terms, concat_ms, traced ? "" : " (not traced)");
  return 0;
}
