// Parses one generated statement of a given size and shape, so that the parser's peak memory can
// be read from outside (`/usr/bin/time -v`, "Maximum resident set size"), and prints the time and
// the outcome. The text itself is counted once in the figure.
//
//   sql_memory_bench [--shape sum|concat|list|nest] [--bytes N] [--dialect NAME] [--analyze]

#include <nuv_provider_sqlparser/analyze.hpp>
#include <nuv_provider_sqlparser/analyzer.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view k_help =
    "usage: sql_memory_bench [--shape sum|concat|list|nest] [--bytes N] [--dialect NAME] [--analyze]\n"
    "Generates one statement of about N bytes (default 1000000): `select 1+1+...` (sum), a chain of\n"
    "`a || 'x' || ...` (concat), a select list of N/8 columns (list) or nested parentheses (nest),\n"
    "parses it in the dialect (default generic) or, with --analyze, analyses it, and prints the time\n"
    "and the outcome. Run it under /usr/bin/time -v for the peak memory.\n";

class NoTables final : public nuv_sdk::contracts::sql_lineage::SchemaLookup {
 public:
  std::optional<std::vector<std::string>> columns(const nuv_core::lineage::RelationName&) const override {
    return std::nullopt;
  }
};

std::string generate(std::string_view shape, std::size_t bytes) {
  std::string sql;
  sql.reserve(bytes + 64);
  if (shape == "sum") {
    sql = "select 1";
    while (sql.size() < bytes) sql += "+1";
  } else if (shape == "concat") {
    sql = "select a";
    while (sql.size() < bytes) sql += " || 'x'";
    sql += " from t";
  } else if (shape == "list") {
    sql = "select c0";
    for (std::size_t column = 1; sql.size() < bytes; ++column) sql += ", c" + std::to_string(column);
    sql += " from t";
  } else {
    sql = "select ";
    const std::size_t depth = bytes / 2;
    sql.append(depth, '(');
    sql += "1";
    sql.append(depth, ')');
  }
  return sql;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = "sum";
  std::string dialect_name = "generic";
  std::size_t bytes = 1'000'000;
  bool analyze = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help" || argument == "-h") {
      fmt::print("{}", k_help);
      return 0;
    }
    if (argument == "--analyze") {
      analyze = true;
      continue;
    }
    if (index + 1 >= argc) {
      fmt::print(stderr, "{} needs a value\n{}", argument, k_help);
      return 2;
    }
    const std::string value = argv[++index];
    if (argument == "--shape") shape = value;
    else if (argument == "--bytes") bytes = std::strtoull(value.c_str(), nullptr, 10);
    else if (argument == "--dialect") dialect_name = value;
    else {
      fmt::print(stderr, "unknown option {}\n{}", argument, k_help);
      return 2;
    }
  }
  const auto dialect = nuv_provider_sqlparser::dialect::SqlDialect::from_name(dialect_name);
  if (!dialect || (shape != "sum" && shape != "concat" && shape != "list" && shape != "nest")) {
    fmt::print(stderr, "unknown dialect or shape\n{}", k_help);
    return 2;
  }
  const std::string sql = generate(shape, bytes);
  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  if (analyze) {
    const NoTables tables;
    auto lineage = nuv_provider_sqlparser::SqlparserAnalyzer(*dialect).analyze(sql, tables);
    outcome = !lineage ? "error" : lineage->opaque ? "opaque: " + lineage->diagnostics.front() : "traced";
  } else {
    auto tree = nuv_provider_sqlparser::analyze::parse_statements(sql, *dialect);
    outcome = tree ? "parsed" : "did not parse: " + tree.error().message;
  }
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} bytes of {} ({}): {:.1f} ms, {}\n", sql.size(), shape, dialect->name(), elapsed,
             outcome.size() > 120 ? outcome.substr(0, 120) + "..." : outcome);
  return 0;
}
