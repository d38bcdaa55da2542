// Parses (or analyses) one generated statement of a given size and shape and prints its peak
// memory above what the process held before (the text included), the time and the outcome.
// `--table` runs every shape at 1, 8 and 16 MB, each in a process of its own, parsed and analysed.
//
//   sql_memory_bench [--shape NAME] [--bytes N] [--dialect NAME] [--analyze] [--table]

#include <nuv_provider_sqlparser/analyze.hpp>
#include <nuv_provider_sqlparser/analyzer.hpp>

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view k_help =
    "usage: sql_memory_bench [--shape NAME] [--bytes N] [--dialect NAME] [--analyze] [--table]\n"
    "Generates one statement of about N bytes (default 1000000) of a shape:\n"
    "  literals  `select 1+1+...`               columns  `select c0+c1+... from t`\n"
    "  concat    `select a || 'x' || ... from t`  list     `select c0, c1, ... from t`\n"
    "  and       `... where c0 = 0 and c1 = 1 and ...`     or  the same with OR\n"
    "  union     `select c0 from t union all select c1 from t ...`\n"
    "  in        `... where a in (0, 1, ...)`    case     `case when a = 0 then 'v0' when ... end`\n"
    "  args      `select coalesce(c0, c1, ...)`  values   `select * from (values (0, 'v0'), ...)`\n"
    "  joins     `from t0 join t1 on t0.id = t1.id join ...`\n"
    "  ctes      `with q0 as (select ...), q1 as (select ... from q0), ...`\n"
    "  nest      `select ((((1))))` (refused past the nesting limit)\n"
    "It parses the statement in the dialect (default generic) or, with --analyze, analyses it over\n"
    "tables of unknown columns, and prints the time, the outcome and the peak resident memory above\n"
    "the process's size just before (which holds the text), also as a multiple of the text.\n"
    "--table measures every shape at 1, 8 and 16 MB, parsed and analysed, each in a fresh process.\n";

// table runs these in order and main checks --shape against them. A new shape needs an entry here
// and a branch in generate, whose last branch builds the nested parentheses for any name it
// doesn't know.
constexpr std::array<std::string_view, 14> k_shapes{"literals", "columns", "concat", "list", "and", "or", "union",
                                                    "in", "case", "args", "values", "joins", "ctes", "nest"};

// Answers every lookup with no columns, so the analysis runs without a schema and its cost comes
// from the statement alone.
class NoTables final : public nuv_sdk::contracts::sql_lineage::SchemaLookup {
 public:
  std::optional<std::vector<std::string>> columns(const nuv_core::lineage::RelationName&) const override {
    return std::nullopt;
  }
};

// Most shapes append whole pieces until the text reaches the wanted size and then close the
// statement, so the result can run a little past bytes. Callers therefore work with the real
// length, which measure records.
std::string generate(std::string_view shape, std::size_t bytes) {
  std::string sql;
  // The spare 64 bytes leave room for the last piece and the closing text. Growing the string by
  // reallocation would hold two buffers for a moment and could raise the process's high-water mark
  // before the measured work starts.
  sql.reserve(bytes + 64);
  auto number = [](std::size_t value) { return std::to_string(value); };
  // "sum" is a second name for the same text. It isn't in k_shapes, so the table doesn't measure
  // this shape twice. With bytes at 10 the result is `select 1+1`.
  if (shape == "literals" || shape == "sum") {
    sql = "select 1";
    while (sql.size() < bytes) sql += "+1";
  } else if (shape == "columns") {
    sql = "select c0";
    for (std::size_t index = 1; sql.size() < bytes; ++index) sql += "+c" + number(index);
    sql += " from t";
  } else if (shape == "concat") {
    sql = "select a";
    while (sql.size() < bytes) sql += " || 'x'";
    sql += " from t";
  } else if (shape == "list") {
    sql = "select c0";
    for (std::size_t index = 1; sql.size() < bytes; ++index) sql += ", c" + number(index);
    sql += " from t";
  } else if (shape == "and" || shape == "or") {
    const std::string op = shape == "and" ? " and " : " or ";
    sql = "select a from t where c0 = 0";
    // Each term compares a different column with a different number, so the names and literals
    // don't repeat: c1 = 1, c2 = 2 and so on.
    for (std::size_t index = 1; sql.size() < bytes; ++index) sql += op + "c" + number(index) + " = " + number(index);
  } else if (shape == "union") {
    sql = "select c0 from t";
    for (std::size_t index = 1; sql.size() < bytes; ++index) sql += " union all select c" + number(index) + " from t";
  } else if (shape == "in") {
    sql = "select a from t where a in (0";
    for (std::size_t index = 1; sql.size() < bytes; ++index) sql += ", " + number(index);
    sql += ")";
  } else if (shape == "case") {
    sql = "select case";
    // Counting starts at 0 here because the opening text has no arm of its own; in the other
    // numbered shapes it already holds item 0.
    for (std::size_t index = 0; sql.size() < bytes; ++index) sql += " when a = " + number(index) + " then 'v" + number(index) + "'";
    sql += " end as v from t";
  } else if (shape == "args") {
    sql = "select coalesce(c0";
    for (std::size_t index = 1; sql.size() < bytes; ++index) sql += ", c" + number(index);
    sql += ") as v from t";
  } else if (shape == "values") {
    sql = "select * from (values (0, 'v0')";
    for (std::size_t index = 1; sql.size() < bytes; ++index) sql += ", (" + number(index) + ", 'v" + number(index) + "')";
    sql += ") as v (k, s)";
  } else if (shape == "joins") {
    sql = "select t0.id from t0";
    for (std::size_t index = 1; sql.size() < bytes; ++index) {
      // Each table joins to the one before it, as in `join t2 on t2.id = t1.id`, so the conditions
      // form a chain.
      sql += " join t" + number(index) + " on t" + number(index) + ".id = t" + number(index - 1) + ".id";
    }
  } else if (shape == "ctes") {
    sql = "with q0 as (select a from t)";
    // The index outlives the loop because the closing select reads from the last query defined.
    // After the loop it is one past that query, so index - 1 names it; if the loop never ran, that
    // is q0.
    std::size_t index = 1;
    for (; sql.size() < bytes; ++index) sql += ", q" + number(index) + " as (select a from q" + number(index - 1) + ")";
    sql += " select a from q" + number(index - 1);
  } else {
    sql = "select ";
    // Half the bytes go to each side: with bytes at 10 there are five opening and five closing
    // parentheses around the 1, 18 bytes with the leading `select `.
    const std::size_t depth = bytes / 2;
    sql.append(depth, '(');
    sql += "1";
    sql.append(depth, ')');
  }
  return sql;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), 0 when unreadable.
std::size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // The colon check above stops a field from matching a longer name that starts the same way.
      // The kernel gives the value in KiB after some blanks, which strtoull skips, so 2048 there
      // becomes 2,097,152 bytes.
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// In table a child process sends these fields to its parent as one line of text, in this order.
// The outcome goes last because it can contain spaces.
struct Measure {
  std::size_t text = 0;
  std::size_t before = 0;  // resident bytes with the text generated
  std::size_t peak = 0;    // the high-water mark after the parse or analysis
  double milliseconds = 0;
  std::string outcome;
};

// VmHWM covers the whole life of the process and is not reset here, so a second call in one
// process would also see the peak of the first. That is why table forks for each measure and main
// otherwise calls this once.
Measure measure(std::string_view shape, std::size_t bytes, nuv_provider_sqlparser::dialect::SqlDialect dialect, bool analyze) {
  Measure result;
  const std::string sql = generate(shape, bytes);
  result.text = sql.size();
  // Read after the text is generated, so the text counts in the baseline and not in the memory
  // charged to the parser.
  result.before = status_bytes("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  if (analyze) {
    const NoTables tables;
    auto lineage = nuv_provider_sqlparser::SqlparserAnalyzer(dialect).analyze(sql, tables);
    result.outcome = !lineage ? "error" : lineage->opaque ? "opaque: " + lineage->diagnostics.front() : "traced";
  } else {
    // As the analyzer parses: in place, the text outliving the tree.
    auto tree = nuv_provider_sqlparser::analyze::parse_statements(sql, dialect, {.borrow_text = true});
    result.outcome = tree ? "parsed" : "did not parse: " + tree.error().message;
  }
  // The tree or lineage was local to the block above and is already destroyed, so the time
  // includes freeing it. The peak is a high-water mark and is not lowered by that.
  result.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  result.peak = status_bytes("VmHWM");
  // Long messages are cut to 60 bytes plus the dots, which keeps table rows short and fits the
  // parent's 128-byte buffer.
  if (result.outcome.size() > 60) result.outcome = result.outcome.substr(0, 60) + "...";
  return result;
}

// The sizes are unsigned, so a peak below the baseline would wrap to a huge number; such a case
// counts as 0.
double above(const Measure& measured) {
  return measured.peak > measured.before ? static_cast<double>(measured.peak - measured.before) : 0.0;
}

// Each measure in a fresh process, so every peak is its own; the child writes one line back.
bool table(nuv_provider_sqlparser::dialect::SqlDialect dialect) {
  constexpr std::size_t k_sizes[] = {1'000'000, 8'000'000, 16'000'000};
  fmt::print("{:<9} {:>5} | {:>9} {:>6} {:>9} | {:>9} {:>6} {:>9} | {}\n", "shape", "MB", "parse MiB", "x text", "ms",
             "walk MiB", "x text", "ms", "analysis");
  bool parses_within = true;
  bool analyses_within = true;
  for (std::string_view shape : k_shapes) {
    for (const std::size_t bytes : k_sizes) {
      // Index 0 holds the parse and index 1 the analysis, matching the loop variable that the
      // child compares with 1.
      Measure measured[2];
      for (int analyze = 0; analyze < 2; ++analyze) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return false;
        // The child inherits a copy of any unwritten output. Emptying the buffer before the fork,
        // and leaving the child through _exit, which flushes nothing, keeps rows from being
        // printed twice.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) return false;
        if (child == 0) {
          close(pipe_ends[0]);
          const Measure result = measure(shape, bytes, dialect, analyze == 1);
          const std::string line = fmt::format("{} {} {} {:.1f} {}\n", result.text, result.before, result.peak,
                                               result.milliseconds, result.outcome);
          const ssize_t written = write(pipe_ends[1], line.data(), line.size());
          _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
        }
        // The parent must drop its own write end, or the read loop below would never see the end
        // of the data and would wait forever.
        close(pipe_ends[1]);
        std::string line;
        char buffer[256];
        // A read may return only part of the line, so pieces are joined until the child's end
        // closes. Reading comes before waitpid, so a child can't block on a full pipe while the
        // parent waits for it.
        for (ssize_t got = 0; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(got));
        close(pipe_ends[0]);
        int status = 0;
        waitpid(child, &status, 0);
        Measure& result = measured[analyze];
        char outcome[128] = {};
        // The four numbers are required, so an empty or broken line from a child that died counts
        // as failed. The last field takes the rest of the line, spaces included, up to 127
        // characters and the terminator.
        if (std::sscanf(line.c_str(), "%zu %zu %zu %lf %127[^\n]", &result.text, &result.before, &result.peak,
                        &result.milliseconds, outcome) < 4) {
          result.outcome = "failed";
        } else {
          result.outcome = outcome;
        }
      }
      // Both measures generate the same text, so the parse's length serves for both ratios.
      const double text = static_cast<double>(measured[0].text);
      constexpr double k_mib = 1024.0 * 1024.0;
      fmt::print("{:<9} {:>5} | {:>9.1f} {:>6.1f} {:>9.1f} | {:>9.1f} {:>6.1f} {:>9.1f} | {}\n", shape, bytes / 1'000'000,
                 above(measured[0]) / k_mib, above(measured[0]) / text, measured[0].milliseconds, above(measured[1]) / k_mib,
                 above(measured[1]) / text, measured[1].milliseconds, measured[1].outcome);
      // For a text of 1,000,000 bytes the limit is 10,000,000 + 4,194,304 = 14,194,304 bytes. The
      // fixed 4 MiB matters most at the smallest size. One row over the limit turns the verdict to
      // NO for the whole table.
      if (above(measured[0]) > 10 * text + 4 * k_mib) parses_within = false;
      if (above(measured[1]) > 10 * text + 4 * k_mib) analyses_within = false;
    }
  }
  fmt::print("every peak within 10x the text plus 4 MiB: parse {}, analysis {}\n", parses_within ? "yes" : "NO",
             analyses_within ? "yes" : "NO");
  // The verdict is only printed: a peak over the limit still returns true, and false means that a
  // pipe or fork failed.
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = "literals";
  std::string dialect_name = "generic";
  std::size_t bytes = 1'000'000;
  bool analyze = false;
  bool whole_table = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help" || argument == "-h") {
      fmt::print("{}", k_help);
      return 0;
    }
    // The options without a value are handled before the check that another argument follows, so
    // they can stand last on the command line.
    if (argument == "--analyze") {
      analyze = true;
      continue;
    }
    if (argument == "--table") {
      whole_table = true;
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
  const bool known_shape = shape == "sum" || std::find(k_shapes.begin(), k_shapes.end(), std::string_view(shape)) != k_shapes.end();
  if (!dialect || !known_shape) {
    fmt::print(stderr, "unknown dialect or shape\n{}", k_help);
    return 2;
  }
  // The table uses only the dialect; --shape, --bytes and --analyze have no effect on it, though
  // an unknown shape has already been refused above.
  if (whole_table) return table(*dialect) ? 0 : 1;
  const Measure measured = measure(shape, bytes, *dialect, analyze);
  fmt::print("{} bytes of {} ({}): {:.1f} ms, {}; peak {:.1f} MiB above the {:.1f} MiB before ({:.1f}x the text)\n",
             measured.text, shape, dialect->name(), measured.milliseconds, measured.outcome,
             above(measured) / (1024.0 * 1024.0), static_cast<double>(measured.before) / (1024.0 * 1024.0),
             above(measured) / static_cast<double>(measured.text));
  return 0;
}
