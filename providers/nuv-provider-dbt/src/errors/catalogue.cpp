/*
 * Turns a dbt error summary into either a recognised pattern, with symptom, category and sometimes
 * a hint, or an unrecognised error that has a category alone. Classification tries the ordered
 * pattern table first, then Python exception names, then broader clues from the error classes and
 * the start of the message. Matching uses lowercased copies, while exception names are read from
 * the original text because their capitals matter. The tables are constant and the methods keep no
 * state between calls, so the result depends only on the arguments.
 */
#include <nuv_provider_dbt/errors/catalogue.hpp>

#include "util/provider_info.hpp"
#include "util/trim.hpp"

#include <array>
#include <string>

namespace nuv_provider_dbt::error_catalogue {
namespace {

using nuv_core::failure::Category;
using nuv_core::failure::Symptom;
using nuv_sdk::contracts::run_events::ErrorSummary;

// One rule of the pattern table. Needles and class must be written in lower case, since they are
// compared with lowercased text. All non-empty needles have to occur, in whatever order, and a row
// with two empty needles matches on its class alone. Order settles overlaps: under "database
// error", the message 'column "a" of relation "b" does not exist' fits both the column and the
// relation row, and the column row comes first, so it is reported as a missing column.
struct PatternRow {
  std::string_view code;
  std::array<std::string_view, 2> needles;  // empty entries are unused
  std::string_view error_class;             // empty: any class
  Symptom symptom;
};

// Matching order matters: the first row that matches wins.
constexpr std::array<PatternRow, 53> k_patterns = {{
    {"dbt-undefined-macro", {"is undefined", "macro that does not exist"}, "", Symptom::UnknownMacro},
    {"dbt-missing-ref", {"depends on a node named", "which was not found"}, "", Symptom::MissingRef},
    {"dbt-packages-not-installed", {"specified in packages.yml, but only", "installed in"}, "", Symptom::PackagesMissing},
    {"dbt-packages-expected", {"based on packages specified in packages.yml, but found only", "installed in"}, "",
     Symptom::PackagesMissing},
    {"dbt-profile-not-found", {"could not find profile named", ""}, "", Symptom::ProfileNotFound},
    {"dbt-target-not-found", {"does not have a target named", ""}, "", Symptom::ProfileNotFound},
    {"dbt-template-unexpected", {"unexpected ", ""}, "compilation error", Symptom::TemplateSyntax},
    {"dbt-template-expected-token", {"expected token", ""}, "compilation error", Symptom::TemplateSyntax},
    {"dbt-template-unknown-tag", {"unknown tag", ""}, "compilation error", Symptom::TemplateSyntax},
    {"dbt-python-model", {"python model failed", ""}, "", Symptom::PythonException},
    {"dbt-test-failed", {"configured to fail if", ""}, "", Symptom::TestFailed},
    {"duckdb-values-list-column", {"does not have a column named", ""}, "binder error", Symptom::MissingColumn},
    {"duckdb-referenced-column", {"referenced column", "not found"}, "binder error", Symptom::MissingColumn},
    {"duckdb-table-missing", {"table with name", "does not exist"}, "catalog error", Symptom::MissingRelation},
    {"duckdb-view-missing", {"view with name", "does not exist"}, "catalog error", Symptom::MissingRelation},
    {"duckdb-schema-missing", {"schema with name", "does not exist"}, "catalog error", Symptom::MissingSchema},
    {"duckdb-function-missing", {"function with name", "does not exist"}, "catalog error", Symptom::MissingFunction},
    {"duckdb-conversion", {"", ""}, "conversion error", Symptom::TypeMismatch},
    {"duckdb-constraint", {"", ""}, "constraint error", Symptom::ConstraintViolation},
    {"duckdb-dependent-entries", {"because there are entries that depend on it", ""}, "dependency error",
     Symptom::DependentObjects},
    {"duckdb-write-conflict", {"conflict", ""}, "transactioncontext error", Symptom::LockConflict},
    {"duckdb-file-lock", {"could not set lock on file", ""}, "", Symptom::LockConflict},
    {"duckdb-permission", {"", ""}, "permission error", Symptom::PermissionDenied},
    {"duckdb-interrupted", {"", ""}, "interrupt error", Symptom::QueryTimeout},
    {"postgres-column-missing", {"column ", "does not exist"}, "database error", Symptom::MissingColumn},
    {"postgres-schema-missing", {"schema ", "does not exist"}, "database error", Symptom::MissingSchema},
    {"postgres-function-missing", {"function ", "does not exist"}, "database error", Symptom::MissingFunction},
    {"postgres-relation-missing", {"relation ", "does not exist"}, "database error", Symptom::MissingRelation},
    {"postgres-permission-denied", {"permission denied for", ""}, "database error", Symptom::PermissionDenied},
    {"postgres-statement-timeout", {"canceling statement due to statement timeout", ""}, "database error",
     Symptom::QueryTimeout},
    {"postgres-invalid-input", {"invalid input syntax for type", ""}, "database error", Symptom::TypeMismatch},
    {"postgres-password", {"password authentication failed", ""}, "database error", Symptom::CredentialsMissing},
    {"postgres-unique", {"violates unique constraint", ""}, "database error", Symptom::ConstraintViolation},
    {"postgres-not-null", {"violates not-null constraint", ""}, "database error", Symptom::ConstraintViolation},
    {"postgres-connect", {"could not connect to server", ""}, "database error", Symptom::WarehouseUnavailable},
    {"spark-unresolved-column", {"[unresolved_column", ""}, "", Symptom::MissingColumn},
    {"spark-table-or-view-not-found", {"[table_or_view_not_found]", ""}, "", Symptom::MissingRelation},
    {"spark-cast-invalid-input", {"[cast_invalid_input]", ""}, "", Symptom::TypeMismatch},
    {"spark-datatype-mismatch", {"[datatype_mismatch", ""}, "", Symptom::TypeMismatch},
    {"spark-check-constraint", {"[check_constraint_violation]", ""}, "", Symptom::ConstraintViolation},
    {"spark-not-null-constraint", {"[not_null_constraint_violation]", ""}, "", Symptom::ConstraintViolation},
    {"delta-not-null-constraint", {"[delta_not_null_constraint_violated]", ""}, "", Symptom::ConstraintViolation},
    {"delta-check-constraint", {"[delta_violate_constraint_with_values]", ""}, "", Symptom::ConstraintViolation},
    {"spark-schema-not-found", {"[schema_not_found]", ""}, "", Symptom::MissingSchema},
    {"spark-unresolved-routine", {"[unresolved_routine]", ""}, "", Symptom::MissingFunction},
    {"delta-concurrent-write", {"[delta_concurrent_", ""}, "", Symptom::LockConflict},
    {"databricks-cluster-start", {"error starting cluster", ""}, "", Symptom::WarehouseUnavailable},
    {"databricks-cluster-status", {"error getting status of cluster", ""}, "", Symptom::WarehouseUnavailable},
    {"databricks-connection", {"failed to create connection", ""}, "", Symptom::WarehouseUnavailable},
    {"databricks-command-timeout", {"command execution timed out", ""}, "", Symptom::QueryTimeout},
    {"databricks-python-timeout", {"python model run timed out", ""}, "", Symptom::QueryTimeout},
    {"databricks-oauth-required", {"is required when not using access token", ""}, "", Symptom::CredentialsMissing},
    {"databricks-client-id-required", {"is required to connect to databricks when", "is present"}, "",
     Symptom::CredentialsMissing},
}};

// Fallback from an error class to a category, for errors that no pattern row explains. The class
// is compared whole, so the text must be the complete lowercased class.
struct ClassCategory {
  std::string_view error_class;
  Category category;
};

constexpr std::array<ClassCategory, 19> k_error_classes = {{
    {"io error", Category::Database},
    {"python error", Category::PythonModel},
    {"binder error", Category::Database},
    {"parser error", Category::Database},
    {"parsing error", Category::Compilation},
    {"catalog error", Category::Database},
    {"database error", Category::Database},
    {"interrupt error", Category::Timeout},
    {"dependency error", Category::Dependency},
    {"conversion error", Category::Database},
    {"constraint error", Category::Database},
    {"permission error", Category::Permission},
    {"compilation error", Category::Compilation},
    {"transaction error", Category::Database},
    {"out of range error", Category::Database},
    {"invalid input error", Category::Database},
    {"serialization error", Category::Database},
    {"not implemented error", Category::Database},
    {"transactioncontext error", Category::Database},
}};

// Names that may be reported as the failing exception. They keep their capitals and are compared
// exactly, so they must be checked against original text, not a lowercased copy.
constexpr std::array<std::string_view, 33> k_python_exceptions = {
    "ArithmeticError",   "AssertionError",     "AttributeError",     "BufferError",        "ConnectionError",
    "EOFError",          "FileExistsError",    "FileNotFoundError",  "FloatingPointError", "ImportError",
    "IndexError",        "KeyError",           "LookupError",        "MemoryError",        "ModuleNotFoundError",
    "NameError",         "NotImplementedError", "OSError",           "OverflowError",      "PermissionError",
    "RecursionError",    "ReferenceError",     "RuntimeError",       "SyntaxError",        "SystemError",
    "TimeoutError",      "TypeError",          "UnboundLocalError",  "UnicodeDecodeError", "UnicodeEncodeError",
    "UnicodeError",      "ValueError",         "ZeroDivisionError",
};

// Compared with the original message, so capitals, the colon and the final space all count. The
// pattern row for Python models is looser: it accepts the phrase in any case and anywhere, so an
// error can be recognised there without yielding an exception name.
constexpr std::string_view k_python_prefix = "Python model failed: ";

// Gives the category of a recognised error from its symptom alone, so rows that share a symptom
// cannot disagree. The switch has no default, which lets a compiler warn when a new symptom is not
// listed; a value outside the cases ends as Unknown.
Category category_of(Symptom symptom) {
  switch (symptom) {
    case Symptom::MissingColumn:
    case Symptom::MissingRelation:
    case Symptom::MissingSchema:
    case Symptom::MissingFunction:
    case Symptom::TypeMismatch:
    case Symptom::ConstraintViolation:
    case Symptom::DependentObjects: return Category::Database;
    case Symptom::UnknownMacro:
    case Symptom::TemplateSyntax: return Category::Compilation;
    case Symptom::MissingRef:
    case Symptom::PackagesMissing: return Category::Dependency;
    case Symptom::PermissionDenied: return Category::Permission;
    case Symptom::QueryTimeout:
    case Symptom::LockConflict: return Category::Timeout;
    case Symptom::WarehouseUnavailable: return Category::Connection;
    case Symptom::ProfileNotFound:
    case Symptom::CredentialsMissing: return Category::Configuration;
    case Symptom::PythonException: return Category::PythonModel;
    case Symptom::TestFailed: return Category::TestFailure;
  }
  return Category::Unknown;
}

// Changes only the letters A to Z, whatever the locale. Bytes of multi-byte characters pass
// through untouched and the length stays the same.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& letter : lowered) {
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  }
  return lowered;
}

bool is_known_exception(std::string_view name) {
  return std::find(k_python_exceptions.begin(), k_python_exceptions.end(), name) != k_python_exceptions.end();
}

// Expects a class that is already lowercased. An absent class and one missing from the table both
// give nullopt, which lets the caller move on to its next clue.
std::optional<Category> class_category(const std::optional<std::string>& lowered_class) {
  if (!lowered_class) return std::nullopt;
  for (const ClassCategory& row : k_error_classes) {
    if (row.error_class == *lowered_class) return row.category;
  }
  return std::nullopt;
}

bool row_matches(const PatternRow& row, std::string_view message, const std::optional<std::string>& kind,
                 const std::optional<std::string>& outer_kind) {
  // Either class may satisfy the row, so a "database error" named only as the outer class still
  // reaches the rows for it. An empty optional compares unequal to any value, so an error with no
  // class at all fails each row that asks for one.
  if (!row.error_class.empty() && kind != row.error_class && outer_kind != row.error_class) return false;
  for (std::string_view needle : row.needles) {
    if (!needle.empty() && message.find(needle) == std::string_view::npos) return false;
  }
  return true;
}

// Fills in the category together with the symptom, so that the two agree. The node and the hint
// are added by later steps.
contract::PatternMatch new_match(std::string_view code, Symptom symptom) {
  contract::PatternMatch match;
  match.id = std::string(code);
  match.symptom = symptom;
  match.category = category_of(symptom);
  return match;
}

// Takes the name between the prefix and the next colon: "Python model failed: KeyError: 'id'"
// gives "KeyError". With no colon, find returns npos and substr keeps the whole rest. The result
// is a view, so it has to be used while the message is still alive.
std::optional<std::string_view> python_exception_named(std::string_view message) {
  if (!message.starts_with(k_python_prefix)) return std::nullopt;
  std::string_view rest = message.substr(k_python_prefix.size());
  std::string_view name = trim(rest.substr(0, rest.find(':')));
  // A name outside the list gives nullopt. The caller still reports a Python exception, only
  // without naming it.
  if (has_exception_shape(name) && is_known_exception(name)) return name;
  return std::nullopt;
}

// Without a command the suggestion consists of words alone.
contract::Suggestion suggestion(std::string_view words, std::optional<std::string_view> command) {
  nuv_core::failure::Text text;
  text.plain(words);
  contract::Suggestion made(std::move(text));
  if (command) made.with_command(*command, {});
  return made;
}

// Adds advice chosen by symptom, not by pattern code, so a new row with a known symptom gets the
// same advice with no further change. Symptoms without a case go back as they came.
contract::PatternMatch with_hint(contract::PatternMatch match) {
  switch (match.symptom) {
    case Symptom::UnknownMacro:
    case Symptom::PackagesMissing:
      return std::move(match).suggest(suggestion("Install the project's packages:", "dbt deps"));
    case Symptom::TemplateSyntax:
      return std::move(match).suggest(
          suggestion("Check the Jinja around the reported line: an unclosed bracket, quote or tag.", std::nullopt));
    case Symptom::WarehouseUnavailable:
    case Symptom::ProfileNotFound:
    case Symptom::CredentialsMissing:
      return std::move(match).suggest(suggestion("Check that dbt can connect with this profile:", "dbt debug"));
    case Symptom::TestFailed: {
      nuv_core::failure::Text text;
      text.plain("See the rows that fail: run the test again, keeping them in a table in the warehouse:");
      // The other hints carry a fixed command or none; this one hands over only the extra flag,
      // because what to run again depends on the failed test.
      return std::move(match).rerun_with(std::move(text), "--store-failures");
    }
    default:
      return match;
  }
}

}  // namespace

// The version is the same constant that catalogue() reports, so the two descriptions stay in step.
nuv_sdk::provider::ProviderInfo DbtErrorCatalogue::info() const {
  nuv_core::capability::CapabilitySet capabilities;
  capabilities.insert(nuv_core::capability::KnownCapability::ErrorExplain);
  return provider_info("dbt-error-catalogue", k_catalogue_version, std::move(capabilities));
}

contract::CatalogueInfo DbtErrorCatalogue::catalogue() const { return {"dbt", std::string(k_catalogue_version), "dbt"}; }

// Goes from the most specific evidence to the least and returns at the first success. Moving a
// step changes results wherever an error fits more than one.
contract::Classification DbtErrorCatalogue::classify(const ErrorSummary& summary) const {
  // Lowercased copies serve the two tables; the summary itself stays unchanged for the steps that
  // need the original capitals.
  std::string message = ascii_lower(summary.message);
  std::optional<std::string> kind = summary.kind ? std::optional(ascii_lower(*summary.kind)) : std::nullopt;
  std::optional<std::string> outer_kind = summary.outer_kind ? std::optional(ascii_lower(*summary.outer_kind)) : std::nullopt;

  for (const PatternRow& row : k_patterns) {
    if (!row_matches(row, message, kind, outer_kind)) continue;
    contract::PatternMatch match = new_match(row.code, row.symptom);
    // The original message is passed, since the lowercased copy would match neither the prefix nor
    // the listed names. When no name is found, about_node receives nullopt.
    if (row.symptom == Symptom::PythonException) match = std::move(match).about_node(python_exception_named(summary.message));
    return {contract::Recognised{with_hint(std::move(match))}};
  }
  // Here the class itself is an exception name, as with "KeyError". A class such as "Database
  // Error" contains a space, fails the shape test and goes on to the class table. A name like
  // "MyCustomError" has the right shape but is not listed, so it is recognised without being
  // named.
  if (summary.kind && has_exception_shape(*summary.kind)) {
    contract::PatternMatch match = new_match("python-exception", Symptom::PythonException);
    if (is_known_exception(*summary.kind)) match = std::move(match).about_node(*summary.kind);
    return {contract::Recognised{with_hint(std::move(match))}};
  }
  // The inner class is the closest description of the failure, so it is asked before the outer
  // one.
  if (std::optional<Category> category = class_category(kind)) return {contract::Unrecognised{*category}};
  // A leading bracket counts as a database error code, like the bracketed ones in the pattern
  // table. It outranks the outer class: with no known inner class, "[SOME_CODE] text" under an
  // outer "compilation error" becomes Database.
  if (summary.message.starts_with('[')) return {contract::Unrecognised{Category::Database}};
  if (std::optional<Category> category = class_category(outer_kind)) return {contract::Unrecognised{*category}};
  return {contract::Unrecognised{Category::Unknown}};
}

// Classifies as usual, then attaches the caller's node to a missing ref. For other symptoms the
// node is ignored, so a name set by classify, such as a Python exception, is not overwritten.
contract::Classification DbtErrorCatalogue::classify_project(const ErrorSummary& summary,
                                                             std::optional<std::string_view> missing_node) const {
  contract::Classification result = classify(summary);
  // get_if returns a pointer into result, so the change below is made in place and is part of what
  // is returned. It is null for an unrecognised error, which passes through unchanged.
  if (auto* recognised = std::get_if<contract::Recognised>(&result.value)) {
    if (recognised->match.symptom == Symptom::MissingRef) {
      recognised->match = std::move(recognised->match).about_node(missing_node);
    }
  }
  return result;
}

// Tests only the form of a name: a capital first, then ASCII letters and digits, ending in "Error"
// or "Exception". Dots, underscores and spaces are refused, so "module.KeyError" fails on both its
// first letter and its dot.
bool has_exception_shape(std::string_view text) {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (text.empty() || text.front() < 'A' || text.front() > 'Z') return false;
  for (char letter : text) {
    const bool alphanumeric = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z') || (letter >= '0' && letter <= '9');
    if (!alphanumeric) return false;
  }
  // The lengths demand something before the suffix: "Error" has 5 characters and "Exception" 9, so
  // neither word passes alone, while "KeyError" with 8 does.
  return (text.size() > 5 && text.ends_with("Error")) || (text.size() > 9 && text.ends_with("Exception"));
}

}  // namespace nuv_provider_dbt::error_catalogue
