/*
 * Pins how dbt's error text becomes an error summary, and how the output of a whole run becomes a
 * project failure that wraps such a summary. Loops walk tables of inputs and expected results, and
 * put the case's name or line into the failure trace. An absent result is written std::nullopt and
 * compared as such, so giving nothing for text without an error is part of the contract. Both
 * result types have a printer, the failure's calling the summary's, so that a mismatch shows
 * readable values.
 */
#include <nuv_provider_dbt/events/error_summary.hpp>

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <ostream>

namespace nuv_sdk::contracts::run_events {
// Failures show the summary as its JSON form.
inline void PrintTo(const ErrorSummary& summary, std::ostream* out) {
  // GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
  // of ErrorSummary to be picked up.
  nuv_core::json::Writer writer;
  write_json(writer, summary);
  *out << writer.text();
}
}  // namespace nuv_sdk::contracts::run_events

namespace nuv_provider_dbt::events {

inline void PrintTo(const ProjectFailure& failure, std::ostream* out) {
  // An empty string prints as a pair of quotes and an absent one as none, so a failed comparison
  // tells the two apart.
  auto shown = [](const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : std::string("none"); };
  nuv_sdk::contracts::run_events::PrintTo(failure.summary, out);
  *out << " node " << shown(failure.node) << " type " << shown(failure.resource_type) << " path "
       << shown(failure.path) << " missing " << shown(failure.missing_node);
}

namespace {

// Has to stay above the case tables, whose rows copy it through summary() during their own
// initialisation. Objects like these are initialised in order of definition within a source file,
// so further down it would be read before it is constructed.
const std::string k_at(k_details_at);

ErrorSummary summary(std::optional<std::string> kind, std::optional<std::string> outer_kind, std::string message,
                     std::optional<std::uint32_t> line) {
  // Each expected summary carries the same k_at, so a result with another value there fails its
  // case whatever else matches.
  return ErrorSummary{std::move(kind), std::move(outer_kind), std::move(message), k_at, line};
}

struct SummaryCase {
  std::string_view name;
  std::string_view message;
  // std::nullopt means no summary at all, which is not equal to a summary whose optional fields
  // are absent.
  std::optional<ErrorSummary> want;
};

const SummaryCase k_summary_cases[] = {
    {"empty", "", std::nullopt},
    {"white space only", " \n\t \r\n", std::nullopt},
    {"only line markers", "LINE 3: select x\n  LINE 4: from y", std::nullopt},
    {"database error with a marker",
     "Database Error in model orders (models/orders.sql)\n  column x does not exist\n  LINE 3: select x",
     summary("Database Error", std::nullopt, "column x does not exist", 3)},
    {"marker 0 is no line", "Database Error in model orders (models/orders.sql)\n  boom\n  LINE 0: select x",
     summary("Database Error", std::nullopt, "boom", std::nullopt)},
    {"an overflowing marker is passed over for the next",
     "LINE 99999999999: a\nDatabase Error in model orders (models/orders.sql)\nboom\nLINE 12: b",
     summary("Database Error", std::nullopt, "boom", 12)},
    {"a marker line before the header is skipped as first line",
     "LINE 2: x\nCompilation Error in model a (models/a.sql)\n  'oops' is undefined",
     summary("Compilation Error", std::nullopt, "[value removed] is undefined", 2)},
    {"no header: the first line with its own kind", "Runtime Error: something broke\nmore text",
     summary("Runtime Error", std::nullopt, "Runtime Error: something broke", std::nullopt)},
    {"no header and no kind", "something broke", summary(std::nullopt, std::nullopt, "something broke", std::nullopt)},
    {"a header alone", "Compilation Error in model stg_orders (models/staging/stg_orders.sql)",
     summary("Compilation Error", std::nullopt, "Compilation Error", std::nullopt)},
    {"the second line has a kind of its own: the header's is the outer kind",
     "Runtime Error in test not_null_a (models/schema.yml)\n  IntegrityError: NOT NULL constraint failed",
     summary("IntegrityError", "Runtime Error", "IntegrityError: NOT NULL constraint failed", std::nullopt)},
    {"python model",
     "Python Error in model p (models/p.py)\n  Python model failed:\n  Traceback (most recent call last):\n"
     "    File \"x.py\", line 99, in run\n    File \"models/p.py\", line 7, in model\n  ValueError: bad",
     summary("Python Error", std::nullopt, "Python model failed: ValueError: bad", 7)},
    {"python model whose frame number doesn't read goes on upwards",
     "Python Error in model p (models/p.py)\nPython model failed:\nFile \"models/p.py\", line +5, in model\n"
     "File \"models/p.py\", line x, in model\nLINE 4: y",
     summary("Python Error", std::nullopt, "Python model failed:", 5)},
    {"python model without frame takes the marker",
     "Python Error in model p (models/p.py)\nPython model failed:\nsomething else\nLINE 4: y",
     summary("Python Error", std::nullopt, "Python model failed:", 4)},
};

TEST(ErrorSummary, OfOneMessage) {
  for (const SummaryCase& c : k_summary_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_summary(c.message), c.want);
  }
}

TEST(ErrorSummary, HeaderForm) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> kind;
  };
  // A header is a known kind, ` in `, one type word, a name and a parenthesised path that ends the
  // line. The path may be empty or hold spaces. Trailing text, a missing parenthesis, a doubled
  // space, a hyphen in the type word or a colon after the kind each make it no header.
  const Case cases[] = {
      {"Compilation Error in model stg_orders (models/staging/stg_orders.sql)", "Compilation Error"},
      {"Database Error in snapshot s_1 (snapshots/my file.sql)", "Database Error"},
      {"Runtime Error in módel_ü n (x)", "Runtime Error"},  // a type word of Unicode letters
      {"Parsing Error in model a ()", "Parsing Error"},
      {"Dependency Error in model a (x) trailing", std::nullopt},
      {"Database Error in model a", std::nullopt},
      {"Database Error in model-x a (x)", std::nullopt},
      {"Database Error in  a (x)", std::nullopt},
      {"Database Error in model a x)", std::nullopt},
      {"Database Error in model a (", std::nullopt},
      {"Database Error: in model a (x)", std::nullopt},
      {"Other Error in model a (x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(error_header_kind(c.line), c.kind);
  }
}

struct FailureCase {
  std::string_view name;
  std::string_view output;
  std::optional<ProjectFailure> want;
};

// Lines before the error are passed over, and a full header supplies node, type and path. A bare
// kind line leaves those three absent but still yields a summary and the missing node, provided a
// message follows it. The name 'b' survives in missing_node although the message shows [value
// removed], so it has to be read from the text before quoted values are taken out.
const FailureCase k_failure_cases[] = {
    {"empty", "", std::nullopt},
    {"no error", "12:00:01  Running with dbt=1.8.2\n12:00:02  Done.", std::nullopt},
    {"a header in the third line",
     "12:00:01  Running with dbt=1.8.2\n12:00:02  1 of 3 START sql table model main.orders\n"
     "  Database Error in model orders (models/marts/orders.sql)\n  no such column: x\n  LINE 3: select x\n",
     ProjectFailure{summary("no such column", "Database Error", "no such column: x", 3), "orders", "model",
                    "models/marts/orders.sql", std::nullopt}},
    {"a missing node",
     "Compilation Error in model a (models/a.sql)\n"
     "  Model 'model.shop.a' (models/a.sql) depends on a node named 'b' which was not found",
     ProjectFailure{summary("Compilation Error", std::nullopt,
                            "Model [value removed] (models/a.sql) depends on a node named [value removed] which was not found",
                            std::nullopt),
                    "a", "model", "models/a.sql", "b"}},
    {"a bare kind line and its message",
     "Encountered an error:\nCompilation Error\n  Model 'model.shop.a' depends on a node named 'b' which was not found",
     ProjectFailure{summary("Compilation Error", std::nullopt,
                            "Model [value removed] depends on a node named [value removed] which was not found", std::nullopt),
                    std::nullopt, std::nullopt, std::nullopt, "b"}},
    {"a bare kind line at the very end", "Encountered an error:\nRuntime Error\n", std::nullopt},
};

TEST(ProjectFailure, OfTheWholeOutput) {
  for (const FailureCase& c : k_failure_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project_failure(c.output), c.want);
  }
}

TEST(ProjectFailure, MissingNodeNeedsAPlainNameAndNotFound) {
  struct Case {
    std::string_view line;
    std::optional<std::string> missing;
  };
  // The name may hold a dot, digits and `_`, as in pkg.b_2, but no space. The closing quote and
  // `which was not found` have to follow it, so a disabled node isn't reported as missing.
  const Case cases[] = {
      {"Model 'a' depends on a node named 'b' which was not found", "b"},
      {"Model 'a' depends on a node named 'my b' which was not found", std::nullopt},
      {"Model 'a' depends on a node named 'b' which is disabled", std::nullopt},
      {"Model 'a' depends on a node named 'b", std::nullopt},
      {"Model 'a' depends on a node named 'pkg.b_2' which was not found", "pkg.b_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    // The fixed header makes each input a failure in its own right, so an absent missing_node
    // comes from the line under test and not from a failed parse.
    auto failure = project_failure("Compilation Error in model a (models/a.sql)\n" + std::string(c.line));
    // Guards the dereference below. It returns from the whole test, so later cases don't run after
    // a failure here.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->missing_node, c.missing);
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::events
